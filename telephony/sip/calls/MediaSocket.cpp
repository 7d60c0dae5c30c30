#include "MediaSocket.h"

#include "RtpPortPool.h"
#include "StunMessage.h"

#include <cerrno>

namespace TarvikSip {

MediaSocket::MediaSocket(RtpPortPool &pool, LineStats &counters)
    : pool(pool)
    , counters(counters)
{ }

MediaSocket::~MediaSocket()
{
    // A socket frees the guards registered on it: they go first, and the
    // pair goes back to the pool once its sockets are closed.
    rtpGuard.reset();
    rtcpGuard.reset();
    rtp.reset();
    if (rtpPort)
        pool.release(rtpPort);
}

Refusal MediaSocket::open(const struct sa &local, PacketHandler handler, void *arg)
{
    onPacket = handler;
    onPacketArg = arg;
    rtpPort = pool.bind(out(rtp), local, onRtp, this);
    if (rtpPort == 0)
        return pool.failure();
    if (!guard())
        return {500, "falta memória para a chamada"};
    return {};
}

bool MediaSocket::guard()
{
    auto *rtpSocket = static_cast<struct udp_sock *>(rtp_sock(rtp.get()));
    auto *rtcpSocket = static_cast<struct udp_sock *>(rtcp_sock(rtp.get()));
    if (udp_register_helper(out(rtpGuard), rtpSocket, 0, onRtpSending, onRtpDatagram, this) != 0)
        return false;
    return !rtcpSocket || udp_register_helper(out(rtcpGuard), rtcpSocket, 0, nullptr, onRtcpDatagram, this) == 0;
}

void MediaSocket::expectCaller(const struct sa &rtpSource, const struct sa &rtcpSource)
{
    callerRtp = rtpSource;
    callerRtcp = rtcpSource;
}

void MediaSocket::openRouterMapping(const struct sa &rtpDestination, const struct sa &rtcpDestination)
{
    const LibreHandle<struct mbuf> empty(mbuf_alloc(1));
    if (!empty)
        return;
    if (sa_isset(&rtpDestination, SA_ALL))
        (void)udp_send(static_cast<struct udp_sock *>(rtp_sock(rtp.get())), &rtpDestination, empty.get());
    if (auto *rtcpSocket = static_cast<struct udp_sock *>(rtcp_sock(rtp.get()));
        rtcpSocket && sa_isset(&rtcpDestination, SA_ALL))
        (void)udp_send(rtcpSocket, &rtcpDestination, empty.get());
}

// Media is taken only from where the caller said it sends: anything else,
// from any address or port, is counted and dropped before libre sees it.
bool MediaSocket::dropsStranger(const struct sa &source, const struct sa &expected)
{
    if (admitting && sa_cmp(&source, &expected, SA_ALL))
        return false;
    counters.discard(Discard::Stranger);
    return true;
}

// Only the caller's packets are opened: a stranger's cost no decryption.
bool MediaSocket::dropsForged(struct mbuf *packet)
{
    if (!srtp)
        return false;
    if (const std::optional<std::size_t> opened = srtp->unprotect(mbuf_buf(packet), mbuf_get_left(packet))) {
        packet->end = packet->pos + *opened;
        return false;
    }
    counters.discard(Discard::Srtp);
    return true;
}

// Neither RTP nor SRTP, from whomever it comes: counted as what it is.
bool MediaSocket::dropsStun(struct mbuf *packet)
{
    if (!isStunMessage(mbuf_buf(packet), mbuf_get_left(packet)))
        return false;
    ++counters.stunRequests;
    return true;
}

bool MediaSocket::onRtpDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *socket = static_cast<MediaSocket *>(arg);
    if (socket->dropsStun(packet) || socket->dropsStranger(*source, socket->callerRtp) || socket->dropsForged(packet))
        return true;
    socket->lastHeardMs = tmr_jiffies();
    return false;
}

// We read no RTCP, and libre would take the caller's SRTCP for bad RTCP.
// Still, it shows the caller is there: SRTCP, not opened, counts once it
// passes the stranger guard.
bool MediaSocket::onRtcpDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *socket = static_cast<MediaSocket *>(arg);
    if (socket->dropsStun(packet) || socket->dropsStranger(*source, socket->callerRtcp))
        return true;
    socket->lastHeardMs = tmr_jiffies();
    return socket->srtp != nullptr;
}

// What leaves the RTP socket, encrypted in place while the media is. A
// packet that cannot be is not sent at all, rather than sent in the clear.
bool MediaSocket::onRtpSending(int *err, struct sa *, struct mbuf *packet, void *arg)
{
    auto *socket = static_cast<MediaSocket *>(arg);
    // An empty datagram only opens a router's mapping: nothing to protect.
    if (!socket->srtp || mbuf_get_left(packet) == 0)
        return false;
    const std::size_t room = packet->end + SrtpSession::MaxTrailerBytes;
    std::optional<std::size_t> sealed;
    if (packet->size >= room || mbuf_resize(packet, room) == 0)
        sealed = socket->srtp->protect(mbuf_buf(packet), mbuf_get_left(packet));
    if (sealed) {
        packet->end = packet->pos + *sealed;
        return false;
    }
    *err = EPROTO;
    return true;
}

void MediaSocket::onRtp(const struct sa *, const struct rtp_header *header, struct mbuf *packet, void *arg)
{
    auto *socket = static_cast<MediaSocket *>(arg);
    socket->onPacket(socket->onPacketArg, *header, packet);
}

} // namespace TarvikSip
