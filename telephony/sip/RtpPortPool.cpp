#include "RtpPortPool.h"

#include "LibreHeaders.h"

#include <netinet/in.h>

namespace TarvikSip {

RtpPortPool::RtpPortPool(const PortRange &range)
{
    for (int port = range.first + range.first % 2; port + 1 <= range.last; port += 2)
        freePorts.insert(static_cast<uint16_t>(port));
}

uint16_t RtpPortPool::bind(struct rtp_sock **socket, const struct sa &ip, ReceiveHandler *handler, void *arg)
{
    // A range of one even port makes libre bind exactly that pair. A port
    // some other program holds is skipped and stays free for later calls.
    // The RTCP port is bound either way; libre's RTCP session is left out:
    // we send no reports, and its bookkeeping would lock and look up a
    // member for every packet, and print a line for every unknown sender.
    for (uint16_t port : freePorts) {
        if (rtp_listen(socket, IPPROTO_UDP, &ip, port, static_cast<uint16_t>(port + 1), false, handler, nullptr, arg) ==
            0) {
            freePorts.erase(port);
            return port;
        }
    }
    return 0;
}

void RtpPortPool::release(uint16_t rtpPort)
{
    freePorts.insert(rtpPort);
}

} // namespace TarvikSip
