// Where a call out of a SIP port goes, decided from plain data before
// anything is sent: the destination as the operator wrote it, checked whole,
// and the card's dialling settings. A number goes to the card's registrar
// with card.N.dial_prefix before it; a sip:/sips: URI goes as written. The
// destination only says where the INVITE goes: no headers, no quoting, no
// second address can ride in it.
#pragma once

#include "Result.h"
#include "SipSettings.h"

#include <optional>
#include <string>
#include <string_view>

namespace TarvikSip {

struct DialTarget
{
    std::string requestUri;
    std::string fromUser; // card.N.caller_id, else the registered user, else the port
    std::string fromDomain; // the registrar's host[:port]; empty: our own address
    bool throughRegistration = false; // a number, sent through the card's registration
    Transport transport = Transport::Udp; // the request URI's
};

// The longest destination taken: far above any number or URI an operator types.
constexpr std::size_t MaxDestinationBytes = 256;

// registrar: the card's card.N.register, when it has one.
TarvikBoard::Result<DialTarget> dialTarget(std::string_view destination, const CardDialing &dialing,
                                           const std::optional<SipUri> &registrar, int port);

} // namespace TarvikSip
