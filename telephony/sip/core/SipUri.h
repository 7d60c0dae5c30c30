// The SIP addresses the configuration names: a registrar, an outbound proxy.
#pragma once

#include "Result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace TarvikSip {

enum class Transport { Udp, Tcp, Tls };

// "udp", "tcp", "tls".
const char *transportName(Transport transport);
// 5060, or 5061 for TLS.
uint16_t defaultPort(Transport transport);

// sip:[USER@]HOST[:PORT][;transport=udp|tcp|tls]
struct SipUri
{
    std::string user; // may be empty
    std::string host; // a name, an IPv4 address, or an IPv6 address without brackets
    uint16_t port = 0; // 0: the transport's default
    Transport transport = Transport::Udp;
    // ;transport= was written: a name is then looked up by SRV for that
    // transport alone, without NAPTR.
    bool transportGiven = false;

    bool hostIsIpv6() const;
    // 5060, or 5061 for TLS, unless a port is given.
    uint16_t portOrDefault() const;
    // host[:port], IPv6 in brackets.
    std::string hostPort() const;
    // The URI as libre takes it: sip:user@host:port;transport=tls.
    std::string text() const;
    // user@host: the key of the password in sip.secrets.
    std::string account() const;
};

// what names the key in reasons ("card.1.register").
TarvikBoard::Result<SipUri> parseSipUri(std::string_view text, const char *what);

} // namespace TarvikSip
