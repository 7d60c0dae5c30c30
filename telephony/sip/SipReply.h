// A request refused by the SIP thread: the answer to the caller, and the
// reason to the board's trace, which the caller never sees.
#pragma once

#include "LibreHeaders.h"
#include "Refusal.h"

#include <string>

namespace TarvikSip {

class SipLineEvents;

// Answers msg with refusal's status (and extraHeaders, each ending in CRLF)
// in a server transaction, and tells events what peer was refused and why.
void refuseRequest(struct sip *stack, SipLineEvents &events, const struct sip_msg *msg, const std::string &peer,
                   const Refusal &refusal, const char *extraHeaders = "");

} // namespace TarvikSip
