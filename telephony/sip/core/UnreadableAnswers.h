// Datagrams on the SIP socket that libre cannot read: cut at its receive
// buffer, or not decodable as SIP. libre drops them without a word, so an
// answer lost this way would look like no answer at all; a registration
// whose request timed out asks here whether its registrar did answer.
// Lives on the SIP thread.
#pragma once

#include "LibreHeaders.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace TarvikSip {

class UnreadableAnswers
{
public:
    // libre 1.1.0 reads each UDP datagram into a buffer of this size
    // (UDP_RXSZ_DEFAULT) and silently cuts what is longer.
    static constexpr std::size_t LibreReceiveBytes = 8192;
    // The last ones kept: enough for the registrars, and a flood of them
    // costs nothing.
    static constexpr std::size_t Kept = 32;

    // The datagram filled libre's buffer: it was cut, whatever it decodes to.
    static bool cut(const struct mbuf *packet);

    // A datagram that was dropped: cut, or decodeError from sip_msg_decode.
    void note(const struct sa &source, const struct mbuf *packet, int decodeError);
    // Why the last datagram from address (host and port) since the moment given (in
    // tmr_jiffies) could not be read, in Portuguese; empty if none came.
    std::string fromSince(const struct sa &address, uint64_t since) const;

private:
    struct Dropped
    {
        struct sa source;
        uint64_t at;
        bool cut;
        int decodeError;
    };
    std::deque<Dropped> dropped;
};

} // namespace TarvikSip
