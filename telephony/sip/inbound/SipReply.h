// Answers to requests from the SIP thread: refusals, with the reason to the
// board's trace, which the caller never sees; and answers kept in no server
// transaction.
//
// RFC 3261 lets a UAS answer any request but an INVITE statelessly (8.2.7):
// a refused INVITE keeps its transaction (17.2.1: the answer is resent until
// the ACK, which the transaction absorbs, as it does the INVITE's
// retransmissions); every other refusal, and an OPTIONS out of any dialog,
// keeps nothing. A transaction lives 32 s (64*T1) after its answer, so a
// flood of such requests would otherwise hold tens of thousands of them.
#pragma once

#include "LibreHeaders.h"
#include "Refusal.h"

#include <cstdint>
#include <string>

namespace TarvikSip {

class SipLineEvents;

// Answers msg with refusal's status (and extraHeaders, each ending in CRLF)
// and tells events what peer was refused and why: in a server transaction
// for an INVITE, statelessly (answerStatelessly) for any other request.
void refuseRequest(struct sip *stack, SipLineEvents &events, const struct sip_msg *msg, const std::string &peer,
                   const Refusal &refusal, const char *extraHeaders = "");

// Answers msg with status, reason and headers (each ending in CRLF), no body,
// and keeps no transaction: a retransmission of msg reaches the lines again,
// and is answered alike. An answer that gives the To a tag gives it one made
// from the request (RFC 3261 8.2.7), the same for each of its
// retransmissions. libre's error, or 0.
int answerStatelessly(struct sip *stack, const struct sip_msg *msg, uint16_t status, const char *reason,
                      const std::string &headers = {});

// The To tag a stateless answer to msg carries: a keyed hash (HMAC-SHA1,
// with a key drawn once per process) of what tells its transaction apart
// (top Via's branch and sent-by, Call-ID, From tag, CSeq, request URI).
uint64_t statelessTag(const struct sip_msg *msg);

} // namespace TarvikSip
