// What every SIP line shares: the engine's settings, stack and board.
#pragma once

#include "LibreHeaders.h"
#include "SipLineEvents.h"
#include "SipSettings.h"

namespace TarvikSip {

class RtpPortPool;

struct LineContext
{
    const SipSettings &settings;
    SipLineEvents &events;
    RtpPortPool &rtpPorts;
    struct sip *stack = nullptr;
    struct sipsess_sock *sessions = nullptr;
};

} // namespace TarvikSip
