// Refusals of strangers, traced without letting a flood write the trace: the
// first refusal of an address goes out at once, later ones within a minute
// are counted and written as one line when that minute is over. A stranger
// may forge any source address, so the addresses kept are bounded; past that
// bound the rest share one entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace TarvikSip {

class SipLineEvents;

class RefusalTrace
{
public:
    static constexpr uint64_t WindowMs = 60'000;
    static constexpr std::size_t MaxAddresses = 256;

    explicit RefusalTrace(SipLineEvents &events);

    // A refusal of request ("INVITE 1@host", "conexão TLS") from address.
    void refused(const std::string &address, const std::string &request, int status, const std::string &reason,
                 uint64_t nowMs);
    // Writes the count of every address whose minute is over, and forgets
    // those that have been quiet for a whole minute.
    void flush(uint64_t nowMs);
    std::size_t addressCount() const { return byAddress.size(); }

private:
    struct Pending
    {
        uint64_t windowStartMs = 0; // when the last line was written
        uint64_t count = 0; // refusals since that line
        std::string request;
        int status = 0;
        std::string reason;
    };

    void write(const std::string &address, Pending &pending, uint64_t nowMs);

    SipLineEvents &events;
    std::map<std::string, Pending> byAddress;
};

} // namespace TarvikSip
