#include "OptionsAnswer.h"

#include "PlText.h"

#include <algorithm>
#include <vector>

namespace TarvikSip {

namespace {

bool anyIdle(const std::vector<int> &called, const HuntPorts &ports)
{
    if (!called.empty())
        return std::any_of(called.begin(), called.end(), [&](int port) { return isIdle(ports, port); });
    for (std::size_t port = 1; port < ports.lines.size(); ++port) {
        if (isIdle(ports, int(port)))
            return true;
    }
    return false;
}

} // namespace

OptionsAnswer optionsAnswer(const struct sip_msg *msg, const HuntPorts &ports)
{
    if (ports.stopped)
        return {503, OptionsAnswer::StoppingRetrySeconds};
    if (!anyIdle(portsCalled(viewOf(msg->uri.user), ports), ports))
        return {503, OptionsAnswer::BusyRetrySeconds};
    return {};
}

} // namespace TarvikSip
