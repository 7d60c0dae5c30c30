#include "IpNetwork.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace TarvikSip {

namespace {

constexpr std::array<uint8_t, 12> V4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int addressBits(const IpAddress &address)
{
    return address.v6 ? 128 : 32;
}

bool bitsMatch(const IpAddress &a, const IpAddress &b, int bits)
{
    for (int i = 0; i < bits / 8; ++i) {
        if (a.bytes[i] != b.bytes[i])
            return false;
    }
    // Without a partial byte the comparison is done; going on with 128 bits would read bytes[16],
    // past the end of an IPv6 address.
    if (bits % 8 == 0)
        return true;
    // For a /12 one whole byte is compared, then the top 4 bits of the next under 0xF0: 172.16 to
    // 172.31 match.
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
    return (a.bytes[bits / 8] & mask) == (b.bytes[bits / 8] & mask);
}

void clearHostBits(IpAddress &address, int prefixLength)
{
    for (int bit = prefixLength; bit < addressBits(address); ++bit)
        address.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
}

} // namespace

IpAddress IpAddress::unmapped() const
{
    if (!v6 || !std::equal(V4MappedPrefix.begin(), V4MappedPrefix.end(), bytes.begin()))
        return *this;
    IpAddress v4;
    std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
    return v4;
}

std::string IpAddress::text() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IpAddress> parseIpAddress(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string terminated(text);
    IpAddress address;
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1)
        return address;
    address.v6 = true;
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1)
        return address;
    return std::nullopt;
}

bool IpNetwork::contains(const IpAddress &address) const
{
    const IpAddress candidate = address.unmapped();
    return candidate.v6 == base.v6 && bitsMatch(candidate, base, prefixLength);
}

std::string IpNetwork::text() const
{
    return base.text() + "/" + std::to_string(prefixLength);
}

std::optional<IpNetwork> parseIpNetwork(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const std::optional<IpAddress> address = parseIpAddress(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    // Without a slash the full length stays: a network of one address.
    IpNetwork network{*address, addressBits(*address)};
    if (slash != std::string_view::npos) {
        const std::string_view prefix = text.substr(slash + 1);
        const char *end = prefix.data() + prefix.size();
        const auto [stop, error] = std::from_chars(prefix.data(), end, network.prefixLength);
        // The whole prefix must be a number in range: "8x" stops early, "33" is too long for IPv4,
        // and from_chars would take "-1".
        if (prefix.empty() || error != std::errc() || stop != end || network.prefixLength < 0 ||
            network.prefixLength > addressBits(*address))
            return std::nullopt;
    }
    clearHostBits(network.base, network.prefixLength);
    return network;
}

bool isPrivateAddress(const IpAddress &address)
{
    static const std::array Ranges = {
        *parseIpNetwork("10.0.0.0/8"),     *parseIpNetwork("172.16.0.0/12"), *parseIpNetwork("192.168.0.0/16"),
        *parseIpNetwork("100.64.0.0/10"),  *parseIpNetwork("127.0.0.0/8"),   *parseIpNetwork("169.254.0.0/16"),
        *parseIpNetwork("fc00::/7"),       *parseIpNetwork("fe80::/10"),     *parseIpNetwork("::1/128"),
    };
    const IpAddress plain = address.unmapped();
    return std::any_of(Ranges.begin(), Ranges.end(), [&](const IpNetwork &range) { return range.contains(plain); });
}

} // namespace TarvikSip
