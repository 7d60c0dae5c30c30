// A SIP status we answer a request with, and why, in Portuguese, for the
// operator: "endereço de mídia 192.0.2.2 fora de sip.allow".
#pragma once

#include <cstdint>
#include <string>

namespace TarvikSip {

struct Refusal
{
    uint16_t status = 0; // 0: not refused
    std::string reason;

    explicit operator bool() const { return status != 0; }
};

} // namespace TarvikSip
