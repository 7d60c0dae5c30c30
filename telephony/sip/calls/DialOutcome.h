// What the console sees of a call out that ended before it was answered: the
// E1 state its port reports (OnE1StateChange) and why, in Portuguese, for the
// call trace and the call record. Plain data in and out.
//
// An E1/R2 line tells a seized line's fate by backward signals, and the
// console already reads them as E1 states; a SIP answer maps onto the one
// an operator would read the same way:
//   - a number that does not exist (404, 484, 604, 410) is Unavailable:
//     dialling it again will not help;
//   - the network failing (500, 503, 408, any other 5xx, no answer to the
//     INVITE, a dead transport) is Congestion: it may work later;
//   - the called party not taking the call (486 busy, 600, 603 declined, 480,
//     our own sip.dial_timeout, any other final answer) is NotCompleted.
// The INVITE sent is the seizure (Seizure) and a 180/183 the number received
// and ringing (NumberReceived); a call that was up and ends is EndOfCall.
#pragma once

#include <cstdint>
#include <string>

namespace TarvikSip {

struct DialFailure
{
    std::int16_t e1State = 0;
    std::string reason;
    uint16_t status = 0; // the far end's final answer; 0 when none came
    bool operator==(const DialFailure &) const = default;
};

// A final answer (300 and above) that ends our INVITE.
DialFailure refusedDial(uint16_t status);
// No final answer: libre's error (ETIMEDOUT when nobody answered the INVITE).
DialFailure unreachedDial(int err);
// Nobody answered within sip.dial_timeout.
DialFailure unansweredDial(uint32_t seconds);
// The far end answered, but not with media we can use (its answer is in why).
DialFailure unusableAnswer(const std::string &why);
// Something on our side stopped the call being placed: no media port, no
// registration to send it through...
DialFailure unplacedDial(const std::string &why);

} // namespace TarvikSip
