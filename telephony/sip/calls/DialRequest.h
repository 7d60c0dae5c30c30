// A call out as the engine hands it to an idle line: where it goes, the way
// there, the addresses our SDP and Contact name, and how challenges are
// answered; and what the line tells of it until it is answered.
#pragma once

#include "DialOutcome.h"
#include "DialTarget.h"
#include "LibreHeaders.h"
#include "SipUri.h"

#include <cstdint>
#include <string>

namespace TarvikSip {

struct DialRequest
{
    DialTarget target;
    std::string route; // a loose route the INVITE goes through; empty: the request URI's host
    Transport transport = Transport::Udp; // the INVITE's first hop: only TLS may carry our SRTP key
    struct sa local
    {
    }; // where the media is bound
    struct sa advertised
    {
    }; // what our SDP names, the public address behind a NAT
    std::string from; // our From URI
    std::string contactUser; // as sipsess_connect takes it: a user, or a whole URI
    // 401/407: the card's account, lent by the engine for the call's life; null: none answered.
    sip_auth_h *auth = nullptr;
    void *authArg = nullptr;
};

// The board's side of a call out, on the SIP thread. Once answered, the call
// is told as any other: SipLineEvents::callUp, farEndHungUp, callFailed.
class DialEvents
{
public:
    virtual ~DialEvents() = default;
    // The far end's progress before it answers: TarvikLib::E1State::Seizure
    // when the INVITE goes, NumberReceived at its first 180/183.
    virtual void dialProgress(int port, std::int16_t e1State) = 0;
    // The attempt ended unanswered: the line is idle.
    virtual void dialFailed(int port, const DialFailure &failure) = 0;
};

} // namespace TarvikSip
