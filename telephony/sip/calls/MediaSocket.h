// The RTP and RTCP sockets of one call, a pair bound from the port pool, and
// the guards in front of them: STUN (a caller's connectivity checks) counted
// and dropped, any packet but the caller's counted and dropped, and while the
// media is encrypted the caller's SRTP checked and opened before libre reads
// it and ours protected as it leaves. Lives on the SIP thread.
#pragma once

#include "LibreHandle.h"
#include "Refusal.h"
#include "SipStats.h"
#include "SrtpSession.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace TarvikSip {

class RtpPortPool;

class MediaSocket
{
public:
    // An RTP packet that passed the guards, its payload left in packet.
    using PacketHandler = void (*)(void *arg, const struct rtp_header &header, struct mbuf *packet);

    // What the guards drop is counted in counters, which must outlive the socket.
    MediaSocket(RtpPortPool &pool, LineStats &counters);
    ~MediaSocket();

    MediaSocket(const MediaSocket &) = delete;
    MediaSocket &operator=(const MediaSocket &) = delete;

    // Binds a pair on local and guards it; refused when the pool or memory runs out.
    Refusal open(const struct sa &local, PacketHandler onPacket, void *arg);
    // The RTP port bound, the RTCP one is the next; 0 until open().
    uint16_t port() const { return rtpPort; }

    // Where the caller sends RTP and RTCP from. Its packets pass from
    // admit() on; until then every packet is a stranger's.
    void expectCaller(const struct sa &rtp, const struct sa &rtcp);
    void admit() { admitting = true; }

    // The call's SRTP contexts from now on; null: the media goes in the clear.
    void encrypt(std::unique_ptr<SrtpSession> session) { srtp = std::move(session); }
    const SrtpSession *encryption() const { return srtp.get(); }

    // When (tmr_jiffies) the caller's latest RTP or RTCP passed the guards
    // (STUN does not count); 0 before the first.
    uint64_t heardAt() const { return lastHeardMs; }

    // An RTP packet to destination, its payload in packet from its position on.
    int send(const struct sa &destination, bool marker, uint8_t payloadType, uint32_t timestamp, struct mbuf *packet)
    {
        return rtp_send(rtp.get(), &destination, false, marker, payloadType, timestamp, packet);
    }
    // An empty datagram from each of our ports to the caller's, so that a
    // router in front of us maps them as our SDP names them.
    void openRouterMapping(const struct sa &rtp, const struct sa &rtcp);

private:
    static bool onRtpDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static bool onRtcpDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static bool onRtpSending(int *err, struct sa *destination, struct mbuf *packet, void *arg);
    static void onRtp(const struct sa *source, const struct rtp_header *header, struct mbuf *packet, void *arg);

    bool guard();
    // True when a datagram is STUN, counted apart.
    bool dropsStun(struct mbuf *packet);
    // True when a datagram from source is not the caller's, counted as discarded.
    bool dropsStranger(const struct sa &source, const struct sa &expected);
    // True when an SRTP packet fails its check (forged, altered, replayed),
    // counted as discarded and rejected; else it is opened in place.
    bool dropsForged(struct mbuf *packet);

    RtpPortPool &pool;
    LineStats &counters;
    PacketHandler onPacket = nullptr;
    void *onPacketArg = nullptr;
    struct sa callerRtp
    {
    };
    struct sa callerRtcp
    {
    };
    bool admitting = false;
    uint64_t lastHeardMs = 0;
    std::unique_ptr<SrtpSession> srtp; // while the media is encrypted

    // Released in ~MediaSocket, in an order that matters.
    LibreHandle<struct rtp_sock> rtp;
    LibreHandle<struct udp_helper> rtpGuard;
    LibreHandle<struct udp_helper> rtcpGuard;
    uint16_t rtpPort = 0;
};

} // namespace TarvikSip
