// How a SIP card's registration stands, as the board and the state show it.
#pragma once

#include <cstdint>
#include <string>

namespace TarvikSip {

// The server a registration is using: one target of its registrar's (or
// outbound proxy's) name, as DNS gave it.
struct ServerInUse
{
    std::string name; // the host name (an SRV target, or the URI's host)
    std::string address; // the address tried, without port
    uint16_t port = 0;
    std::string transport; // "udp", "tcp", "tls"
};

// A SIP card's registration at its registrar: its trunk's link.
struct RegistrationStatus
{
    int card = 0;
    std::string account; // user@domain, as sip.secrets names it
    std::string registrar; // the card.N.register URI
    bool registered = false;
    std::string reason; // why not registered, in Portuguese; empty while registered
    uint32_t expiresSeconds = 0; // what the registrar granted
    uint64_t failures = 0; // since the last success
    ServerInUse server; // empty name while no server has accepted the card
    // ADDRESS:PORT the server sees us at (sip.public_address, or learnt from
    // its received/rport); empty while not known.
    std::string publicAddress;
};

} // namespace TarvikSip
