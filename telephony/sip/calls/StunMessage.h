// STUN (RFC 5389) on a media port: callers that check connectivity (ICE)
// send Binding Requests to the port their RTP goes to. The lines answer
// none; they only tell them from RTP, whose first two bits are its version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TarvikSip {

// A 20-byte STUN header at least: the first two bits zero and the magic
// cookie 0x2112A442 at offset 4.
bool isStunMessage(const uint8_t *datagram, std::size_t length);

} // namespace TarvikSip
