/*
 * Sorts a parsed request into one action by a chain of tests where the first that applies wins:
 * sender, body length, required extensions, then method. verdictOn runs the first two and hands
 * the rest to answerOf, which ACK and CANCEL skip. The functions only read the message and build a
 * value; sending the answer is left to whoever acts on the verdict.
 */
#include "RequestVerdict.h"

#include "PlText.h"
#include "SipHeaders.h"

#include <utility>

namespace TarvikSip {

namespace {

using Action = RequestVerdict::Action;

// Every Require header's tags we lack, or empty.
std::string unsupportedRequirements(const struct sip_msg *msg)
{
    std::string unsupported;
    sip_msg_hdr_apply(
        msg, true, SIP_HDR_REQUIRE,
        [](const struct sip_hdr *header, const struct sip_msg *, void *arg) {
            auto *found = static_cast<std::string *>(arg);
            const std::string tags = unsupportedOptions(viewOf(header->val));
            if (!tags.empty())
                *found += (found->empty() ? "" : ", ") + tags;
            // False keeps libre walking: true would end the search at the first Require header,
            // and tags in later ones would be missed.
            return false;
        },
        &unsupported);
    return unsupported;
}

RequestVerdict withAction(Action action)
{
    RequestVerdict verdict;
    verdict.action = action;
    return verdict;
}

RequestVerdict refused(Refusal refusal, std::string extraHeaders = {})
{
    RequestVerdict verdict = withAction(Action::Refuse);
    verdict.refusal = std::move(refusal);
    verdict.extraHeaders = std::move(extraHeaders);
    return verdict;
}

// Of a whole request from sip.allow, other than ACK and CANCEL.
RequestVerdict answerOf(const struct sip_msg *msg)
{
    // Tested before the method, so an OPTIONS requiring something we lack gets 420, not 200.
    if (const std::string unsupported = unsupportedRequirements(msg); !unsupported.empty())
        return refused({420, "extensão exigida não suportada: " + unsupported},
                       "Unsupported: " + unsupported + "\r\n");
    if (isMethod(msg, "OPTIONS"))
        return withAction(pl_isset(&msg->to.tag) ? Action::AnswerInDialog : Action::AnswerStatelessly);
    return {};
}

} // namespace

bool isMethod(const struct sip_msg *msg, const char *method)
{
    return pl_strcmp(&msg->met, method) == 0;
}

bool startsACall(const struct sip_msg *msg)
{
    return isMethod(msg, "INVITE") && !pl_isset(&msg->to.tag);
}

RequestVerdict verdictOn(const struct sip_msg *msg, bool senderAllowed)
{
    const bool ack = isMethod(msg, "ACK");
    if (!senderAllowed)
        return withAction(ack ? Action::Stop : Action::RefuseStranger);
    // On UDP the datagram holds the whole message: a body shorter than its
    // Content-Length is cut, and bytes past it are not the body.
    std::optional<uint32_t> bodyBytes;
    if (pl_isset(&msg->clen)) {
        const uint32_t declared = pl_u32(&msg->clen);
        const std::size_t received = mbuf_get_left(msg->mb);
        // With 150 declared and 120 received the request stops here; with 100 declared and 120
        // received it goes on and bodyBytes becomes 100. Equal lengths pass.
        if (declared > received)
            return ack ? withAction(Action::Stop)
                       : refused({400,
                                  "Content-Length " + std::to_string(declared) + " maior que o corpo recebido (" +
                                      std::to_string(received) + " bytes)"});
        bodyBytes = declared;
    }
    RequestVerdict verdict = ack || isMethod(msg, "CANCEL") ? RequestVerdict() : answerOf(msg);
    // Set last because answerOf builds a verdict of its own; it stays empty when the request has
    // no Content-Length.
    verdict.bodyBytes = bodyBytes;
    return verdict;
}

} // namespace TarvikSip
