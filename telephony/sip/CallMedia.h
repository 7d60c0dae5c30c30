// The media of one call: its RTP and RTCP sockets from the port pool, with
// the guards in front of them (strangers, STUN, SRTP), the line's SDP
// description and the choice checked into it, the jitter buffer, G.711 both
// ways, the digits (RFC 4733 events, in-band tones, and the INFO digits the
// dialog hands on) and the audio counters. Lives on the SIP thread.
#pragma once

#include "LibreHandle.h"
#include "LineContext.h"
#include "MediaOffer.h"
#include "RoomMixer.h"
#include "SequenceTracker.h"
#include "SipStats.h"
#include "SrtpSession.h"

#include <memory>

namespace TarvikSip {

class CallMedia
{
public:
    // The media of a call that reached local: nothing is bound until open().
    // local: where the media is bound; advertised: the address our SDP
    // names, the public one when the caller sees us behind a NAT.
    CallMedia(int port, LineContext &context, const struct sa &local, const struct sa &advertised);
    ~CallMedia();

    CallMedia(const CallMedia &) = delete;
    CallMedia &operator=(const CallMedia &) = delete;

    // Binds a port pair and makes the description, the jitter buffer and
    // the digit detectors; refused when the pool or memory runs out.
    Refusal open();
    // Audio flows from the answer on: until then every packet is dropped.
    void start();
    // An empty datagram from each of our media ports to the caller's, sent
    // before the caller knows where to send: a router in front of us then
    // maps our ports as our SDP names them. Had the caller's first packet
    // come first, the router would have kept its entry, taken our port for
    // it and mapped our packets from another, which the caller drops.
    void openRouterMapping();

    // A caller's description (an offer, or the answer to ours), checked
    // against this stream before any of it is applied.
    OfferCheck check(struct mbuf *description, const std::string &clearHop) const;
    // The SRTP contexts a checked choice needs, made before anything
    // changes: null when the caller's key and suite are those in use (or it
    // sent none). Our key stays while the suite does. Refused (500) when no
    // key of ours can be made.
    Refusal prepareSrtp(const MediaChoice &checked, std::unique_ptr<SrtpSession> &next) const;
    // A checked offer (or answer) goes into the line's description, which
    // then names the chosen codec alone and our key, when there is one.
    void apply(struct mbuf *description, bool isOffer, const MediaChoice &checked, std::unique_ptr<SrtpSession> next);
    // The line's description, as an offer of ours or as our answer.
    int encode(struct mbuf **description, bool isOffer) const;
    bool encrypted() const { return srtp != nullptr; }

    // One digit of the caller's; one sent out of band (RFC 4733, INFO)
    // silences in-band detection for the rest of the call.
    void reportDigit(char digit, bool outOfBand);

    // The 20 ms clock: the next received frame (null when none is ready),
    // then what the caller is to hear.
    const AudioFrame *takeFrame();
    void sendFrame(const AudioFrame &frame);

    // The audio counters, and while audio flows the codec, address,
    // direction and encryption.
    LineStats stats() const;
    // The counters alone: what stays on show once the call has ended.
    LineStats counts() const;

private:
    static bool onRtpDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static bool onRtcpDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static bool onRtpSending(int *err, struct sa *destination, struct mbuf *packet, void *arg);
    static void onRtp(const struct sa *source, const struct rtp_header *header, struct mbuf *packet, void *arg);
    static void onInbandDigit(char digit, void *arg);

    bool guard();
    // True when a datagram is STUN (a caller's connectivity check), counted apart.
    bool dropsStun(struct mbuf *packet);
    // True when a datagram from source is not the caller's, counted as discarded.
    bool dropsStranger(const struct sa &source, const struct sa &expected);
    // True when an SRTP packet fails its check (forged, altered, replayed),
    // counted as discarded and rejected; else it is opened in place.
    bool dropsForged(struct mbuf *packet);
    void applyKeys(const std::optional<SdesKey> &callerKey, std::unique_ptr<SrtpSession> next);
    void receiveAudio(const struct rtp_header &header, struct mbuf *packet);
    void echoAudio(const struct rtp_header &header, struct mbuf *packet);
    void receiveTelephoneEvent(const struct rtp_header &header, struct mbuf *packet);
    // Starts counting a new stream: the old one's losses stay counted.
    void restartSequence();

    const int port;
    LineContext &context;
    const struct sa localAddress;
    const struct sa advertisedAddress;
    bool flowing = false;

    // Released in ~CallMedia, in an order that matters.
    LibreHandle<struct rtp_sock> rtp;
    LibreHandle<struct udp_helper> rtpGuard;
    LibreHandle<struct udp_helper> rtcpGuard;
    uint16_t rtpPort = 0;

    LibreHandle<struct sdp_session> sdp;
    struct sdp_media *sdpMedia = nullptr; // sdp's only media, which it owns
    LibreHandle<struct jbuf> jitter;
    LibreHandle<struct telev> telephoneEvents;
    LibreHandle<struct dtmf_dec> inbandDigits;
    LibreHandle<struct mbuf> outgoing;
    std::unique_ptr<SrtpSession> srtp; // while the media is encrypted

    MediaChoice negotiated;
    bool inbandEnabled = true;
    bool eventReported = false; // a telephone event's start was reported
    bool firstSent = true;
    bool played = false; // a frame was played since the call began
    uint32_t timestamp = 0;
    uint32_t lastSsrc = 0;
    int buffered = 0;
    AudioFrame decoded{};

    SequenceTracker sequence;
    LineStats counters;
};

} // namespace TarvikSip
