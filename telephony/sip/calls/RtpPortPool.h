// The RTP port pairs of sip.rtp_ports: each call binds the first free pair,
// an even port for RTP and the odd one after it for RTCP.
#pragma once

#include "Refusal.h"
#include "SipSettings.h"

#include <set>

struct rtp_sock;
struct rtp_header;
struct mbuf;
struct sa;

namespace TarvikSip {

class RtpPortPool
{
public:
    explicit RtpPortPool(const PortRange &range);

    using ReceiveHandler = void(const struct sa *, const struct rtp_header *, struct mbuf *, void *);
    // Binds a pair on ip: its RTP port, or 0, and failure() says why.
    uint16_t bind(struct rtp_sock **socket, const struct sa &ip, ReceiveHandler *handler, void *arg);
    void release(uint16_t rtpPort);
    // Why the last bind() failed: every pair taken, or the error that
    // stopped it (no descriptor left...).
    Refusal failure() const;
    int freePairs() const { return int(freePorts.size()); }

private:
    PortRange range;
    std::set<uint16_t> freePorts;
    int lastError = 0;
};

} // namespace TarvikSip
