/*
 * Answers two questions about a SIP message's path: which hop it came by was not TLS, and whether
 * our own requests to a target will go by TLS. Anything that cannot be parsed counts as not TLS,
 * so doubt never passes for privacy.
 */
#include "TlsPath.h"

#include "CallerText.h"
#include "LibreHeaders.h"
#include "PlText.h"
#include "SipAddress.h"

#include <algorithm>
#include <string_view>

namespace TarvikSip {

namespace {

// "SIP/2.0/UDP HOST:PORT;...": the transport as the hop wrote it, which
// names one libre does not know too.
std::string hopText(const struct pl &value, const struct sip_via &via)
{
    // For "SIP/2.0/UDP host:5060" the cut at the blank leaves "SIP/2.0/UDP", and dropping 8
    // characters leaves "UDP". Without a slash, npos + 1 wraps to 0 and nothing is dropped.
    std::string_view protocol = viewOf(value);
    protocol = protocol.substr(0, protocol.find_first_of(" \t"));
    protocol.remove_prefix(std::min(protocol.rfind('/') + 1, protocol.size()));
    return shownWord(protocol) + " de " + shownWord(viewOf(via.sentby));
}

// Returning true ends libre's walk over the headers, so the first hop noted is the one kept.
bool noteClearHop(const struct sip_hdr *header, const struct sip_msg *, void *arg)
{
    auto *clearHop = static_cast<std::string *>(arg);
    struct sip_via via;
    if (sip_via_decode(&via, &header->val) != 0) {
        *clearHop = "Via ilegível";
        return true;
    }
    if (via.tp == SIP_TRANSP_TLS)
        return false;
    *clearHop = hopText(header->val, via);
    return true;
}

} // namespace

std::string firstClearHop(const struct sip_msg *msg)
{
    if (msg->tp != SIP_TRANSP_TLS)
        return std::string(sip_transp_name(msg->tp)) + " de " + addressText(msg->src, true);
    std::string clearHop;
    // Walks forward from the topmost Via, which the nearest hop added.
    sip_msg_hdr_apply(msg, true, SIP_HDR_VIA, noteClearHop, &clearHop);
    return clearHop;
}

bool sendsOverTls(const struct pl &target, const SipSettings &settings)
{
    struct sip_addr address;
    if (sip_addr_decode(&address, &target) != 0)
        return false;
    struct pl transport;
    if (msg_param_decode(&address.uri.params, "transport", &transport) == 0)
        return pl_strcasecmp(&transport, "tls") == 0;
    // libre then takes the first transport it has, in the order UDP, TCP, TLS.
    return settings.listensOn(Transport::Tls) && !settings.listensOn(Transport::Udp) &&
        !settings.listensOn(Transport::Tcp);
}

} // namespace TarvikSip
