/*
 * Turns parts of a parsed SIP message, libre's error numbers and our statuses into text. What the
 * sender wrote goes through shownWord or shownPeer before it is shown, except in headerValue,
 * which returns the value as it came.
 */
#include "SipMessageText.h"

#include "CallerText.h"
#include "PlText.h"

namespace TarvikSip {

std::string requestText(const struct sip_msg *msg)
{
    return shownWord(viewOf(msg->met)) + " " +
        shownPeer(viewOf(msg->uri.user), viewOf(msg->uri.host));
}

std::string callerOf(const struct sip_msg *msg)
{
    return shownPeer(viewOf(msg->from.uri.user), viewOf(msg->from.uri.host));
}

std::string contentTypeText(const struct sip_msg *msg)
{
    if (!pl_isset(&msg->ctyp.type))
        return "sem tipo";
    return shownWord(viewOf(msg->ctyp.type)) + "/" + shownWord(viewOf(msg->ctyp.subtype));
}

std::string headerValue(const struct sip_msg *msg, enum sip_hdrid id)
{
    // A missing header and one with an empty value look the same to the caller.
    const struct sip_hdr *header = sip_msg_hdr(msg, id);
    return header ? textOf(header->val) : std::string();
}

std::string errorText(int err)
{
    // The text may lie in this buffer, so it is returned as a string of its own.
    char buffer[128];
    return str_error(err, buffer, sizeof buffer);
}

const char *reasonPhrase(uint16_t status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 415:
        return "Unsupported Media Type";
    case 420:
        return "Bad Extension";
    case 422:
        return "Session Interval Too Small";
    case 480:
        return "Temporarily Unavailable";
    case 486:
        return "Busy Here";
    case 488:
        return "Not Acceptable Here";
    case 500:
        return "Server Internal Error";
    case 503:
        return "Service Unavailable";
    case 603:
        return "Decline";
    default:
        // Statuses not listed get a phrase by class: 481 is "Request Failed", 504 "Server Error",
        // 606 "Global Failure". Anything below 400 would also read "Request Failed", so this
        // serves refusals only.
        return status < 500 ? "Request Failed" : status < 600 ? "Server Error" : "Global Failure";
    }
}

} // namespace TarvikSip
