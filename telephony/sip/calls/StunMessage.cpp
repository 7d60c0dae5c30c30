/*
 * Tells a STUN datagram from RTP by its fixed header alone; nothing past the cookie is looked at.
 */
#include "StunMessage.h"

namespace TarvikSip {

namespace {

constexpr std::size_t HeaderBytes = 20;
constexpr std::size_t CookieOffset = 4;
constexpr uint32_t MagicCookie = 0x2112A442;
constexpr uint8_t FirstTwoBits = 0xC0;

} // namespace

bool isStunMessage(const uint8_t *datagram, std::size_t length)
{
    // The length is tested first, which keeps the reads of bytes 0 and 4 to 7 inside the datagram.
    if (length < HeaderBytes || (datagram[0] & FirstTwoBits) != 0)
        return false;
    const uint32_t cookie = uint32_t(datagram[CookieOffset]) << 24 | uint32_t(datagram[CookieOffset + 1]) << 16 |
        uint32_t(datagram[CookieOffset + 2]) << 8 | datagram[CookieOffset + 3];
    return cookie == MagicCookie;
}

} // namespace TarvikSip
