// What an OPTIONS out of any dialog answers, for a balancer in front of the
// board (Kamailio's dispatcher probes each board so and sends calls only to
// those that answer 200): 200 while a line the request-URI names is free,
// 503 with Retry-After when every one of them is busy or the driver is
// stopping. The user names lines as an INVITE's does (portsCalled); one that
// names none, as a probe's usually has no user, stands for every SIP line of
// the board. Plain data in and out, as huntTargets.
#pragma once

#include "HuntTargets.h"
#include "LibreHeaders.h"

#include <cstdint>

namespace TarvikSip {

struct OptionsAnswer
{
    // A call may end at any moment and free its line: a balancer that
    // honours Retry-After comes back after about one probe of its own
    // (dispatcher's ds_ping_interval is usually 10 to 30 s), never minutes
    // later while the line sits idle.
    static constexpr uint32_t BusyRetrySeconds = 10;
    // A stopping driver ends its calls and its listeners within seconds and
    // is back only when the operator starts it again, minutes later if at
    // all: no balancer should try it again sooner.
    static constexpr uint32_t StoppingRetrySeconds = 300;

    uint16_t status = 200; // 200 or 503
    uint32_t retryAfterSeconds = 0; // of a 503
};

OptionsAnswer optionsAnswer(const struct sip_msg *msg, const HuntPorts &ports);

} // namespace TarvikSip
