// IP addresses and networks in CIDR, for the list of peers that may call.
// Plain bytes, so that a test needs no socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TarvikSip {

struct IpAddress
{
    bool v6 = false;
    // IPv4 in the first 4 bytes, network order.
    std::array<uint8_t, 16> bytes{};

    // An IPv4 address carried in IPv6 (::ffff:a.b.c.d) as plain IPv4, so that
    // a socket bound to [::] sees IPv4 callers as the allow list names them.
    IpAddress unmapped() const;
    std::string text() const;
    bool operator==(const IpAddress &) const = default;
};

// Dotted IPv4 or IPv6 text, without brackets.
std::optional<IpAddress> parseIpAddress(std::string_view text);

struct IpNetwork
{
    IpAddress base; // host bits cleared
    int prefixLength = 0;

    bool contains(const IpAddress &address) const;
    std::string text() const;
};

// "ADDRESS/PREFIX", or a bare address for that one host. Host bits in the
// address are cleared: 192.168.1.7/16 is 192.168.0.0/16.
std::optional<IpNetwork> parseIpNetwork(std::string_view text);

// Private, shared, loopback and link-local ranges: addresses no router
// between us and a peer translates.
bool isPrivateAddress(const IpAddress &address);

} // namespace TarvikSip
