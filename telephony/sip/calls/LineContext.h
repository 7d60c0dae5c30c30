// What every SIP line shares: the engine's settings, stack and board.
#pragma once

#include "LibreHeaders.h"
#include "SipLineEvents.h"
#include "SipSettings.h"

#include <functional>
#include <optional>

namespace TarvikSip {

class RtpPortPool;

struct LineContext
{
    const SipSettings &settings;
    SipLineEvents &events;
    RtpPortPool &rtpPorts;
    struct sip *stack = nullptr;
    struct sipsess_sock *sessions = nullptr;
    // The address of ours (with the SIP port) that the sender of a request
    // must see in our Contact and SDP, when it is not the local one the
    // request reached: a NAT stands between.
    std::function<std::optional<struct sa>(const struct sip_msg *msg)> publicAddressFor;
};

} // namespace TarvikSip
