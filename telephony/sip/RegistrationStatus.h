// How a SIP card's registration stands, as the board and the state show it.
#pragma once

#include <cstdint>
#include <string>

namespace TarvikSip {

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
};

} // namespace TarvikSip
