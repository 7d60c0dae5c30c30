/*
 * Refuses a SIP request with a status and an empty body, then reports the refusal and its reason
 * to the board's events.
 */
#include "SipReply.h"

#include "SipAddress.h"
#include "SipLineEvents.h"

namespace TarvikSip {

void refuseRequest(struct sip *stack, SipLineEvents &events, const struct sip_msg *msg, const std::string &peer,
                   const Refusal &refusal, const char *extraHeaders)
{
    // Content-Length follows extraHeaders directly, so each header passed there must end with its
    // own CRLF.
    sip_treplyf(nullptr, nullptr, stack, msg, false, refusal.status, reasonPhrase(refusal.status),
                "%sContent-Length: 0\r\n\r\n", extraHeaders);
    events.refused(requestText(msg), peer, refusal.status, refusal.reason);
}

} // namespace TarvikSip
