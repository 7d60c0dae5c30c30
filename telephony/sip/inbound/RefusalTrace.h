// Refusals of strangers, traced without letting a flood write the trace: the
// first refusal of an address goes out at once, later ones within a minute
// are counted and written as one line when that minute is over. A stranger
// may forge any source address, so the addresses kept are bounded; past that
// bound the rest share one entry.
#pragma once

#include "MinuteTally.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace TarvikSip {

class SipLineEvents;

class RefusalTrace
{
public:
    static constexpr uint64_t WindowMs = MinuteTally::WindowMs;
    static constexpr std::size_t MaxAddresses = 256;

    explicit RefusalTrace(SipLineEvents &events);

    // A refusal of request ("INVITE 1@host", "conexão TLS") from address.
    void refused(const std::string &address, const std::string &request, int status, const std::string &reason,
                 uint64_t nowMs);
    // Writes the count of every address whose minute is over, and forgets
    // those that have been quiet for a whole minute.
    void flush(uint64_t nowMs);
    std::size_t addressCount() const { return tally.keyCount(); }

private:
    struct Refused
    {
        std::string request;
        int status = 0;
        std::string reason;
    };

    void write(const MinuteTally::Line &line, const Refused &refused);

    SipLineEvents &events;
    MinuteTally tally; // by address
    std::map<std::string, Refused> lastRefused; // by the tally's addresses: what their next line says
};

} // namespace TarvikSip
