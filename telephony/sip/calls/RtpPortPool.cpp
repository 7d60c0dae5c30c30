#include "RtpPortPool.h"

#include "LibreHeaders.h"
#include "SipMessageText.h"

#include <netinet/in.h>

#include <cerrno>

namespace TarvikSip {

RtpPortPool::RtpPortPool(const PortRange &range)
    : range(range)
{
    for (int port = range.first + range.first % 2; port + 1 <= range.last; port += 2)
        freePorts.insert(static_cast<uint16_t>(port));
}

uint16_t RtpPortPool::bind(struct rtp_sock **socket, const struct sa &ip, ReceiveHandler *handler, void *arg)
{
    // A range of one even port makes libre bind exactly that pair. A port
    // some other program holds is skipped and stays free for later calls;
    // any other error (no descriptor left) would fail every pair alike.
    // The RTCP port is bound either way; libre's RTCP session is left out:
    // we send no reports, and its bookkeeping would lock and look up a
    // member for every packet, and print a line for every unknown sender.
    lastError = 0;
    for (uint16_t port : freePorts) {
        const int err = rtp_listen(socket, IPPROTO_UDP, &ip, port, static_cast<uint16_t>(port + 1), false, handler,
                                   nullptr, arg);
        if (err == 0) {
            freePorts.erase(port);
            return port;
        }
        if (err != EADDRINUSE) {
            lastError = err;
            return 0;
        }
    }
    return 0;
}

void RtpPortPool::release(uint16_t rtpPort)
{
    freePorts.insert(rtpPort);
}

Refusal RtpPortPool::failure() const
{
    if (lastError)
        return {503, "não foi possível abrir um par de portas RTP: " + errorText(lastError)};
    return {503, "nenhum par de portas RTP livre em sip.rtp_ports (" + range.text() + ")"};
}

} // namespace TarvikSip
