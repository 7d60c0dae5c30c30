// What the screen does with a request that reached the stack, decided from
// the request and whether its sender is in sip.allow, before anything is
// answered or counted. A stranger gets 403, but for its ACK (of our 403),
// which stops here; a body shorter than its Content-Length gets 400 (an ACK
// stops); ACK and CANCEL go on whatever they Require; a Require we lack gets
// 420; OPTIONS is answered here, statelessly out of any dialog (RFC 3261
// 8.2.7). The rest goes on to the stack.
#pragma once

#include "LibreHeaders.h"
#include "Refusal.h"

#include <cstdint>
#include <optional>
#include <string>

namespace TarvikSip {

struct RequestVerdict
{
    enum class Action {
        Pass, // on to the stack
        Stop, // here, unanswered
        RefuseStranger, // 403, statelessly
        Refuse, // refusal, with extraHeaders
        AnswerInDialog, // 200 to an OPTIONS, in its transaction
        AnswerStatelessly, // an OPTIONS out of any dialog: 200, or 503 when no line is free (optionsAnswer)
    };

    Action action = Action::Pass;
    Refusal refusal;
    std::string extraHeaders; // each ending in CRLF
    // The body's length, as Content-Length gives it: the bytes past it in
    // the datagram are none of the body.
    std::optional<uint32_t> bodyBytes;
};

RequestVerdict verdictOn(const struct sip_msg *msg, bool senderAllowed);

bool isMethod(const struct sip_msg *msg, const char *method);
// An INVITE out of any dialog: a call, which a refusal ends.
bool startsACall(const struct sip_msg *msg);

} // namespace TarvikSip
