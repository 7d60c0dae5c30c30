// One SIP line: the call on it, from INVITE to hang-up, with its RTP socket,
// jitter buffer and digit detectors. Lives on the SIP thread.
#pragma once

#include "LibreHeaders.h"
#include "MediaOffer.h"
#include "RoomMixer.h"
#include "SequenceTracker.h"
#include "SipHeaders.h"
#include "SipLineEvents.h"
#include "SipSettings.h"
#include "SipStats.h"
#include "SrtpSession.h"

#include <memory>

namespace TarvikSip {

// A ringing line rings as a Brazilian line does, 1 s on and 4 s off: the
// call's incomingCall is its first ring, then one ringing() every 5 s. A
// second ring at once would reach a console that has just answered the
// first, and its second pickup would fail.
constexpr int RingCadenceMs = 5000;

class RtpPortPool;

// What every line shares: the engine's settings, stack and board.
struct LineContext
{
    const SipSettings &settings;
    SipLineEvents &events;
    RtpPortPool &rtpPorts;
    struct sip *stack = nullptr;
    struct sipsess_sock *sessions = nullptr;
};

class SipLine
{
public:
    SipLine(int port, LineContext &context);
    ~SipLine();

    SipLine(const SipLine &) = delete;
    SipLine &operator=(const SipLine &) = delete;

    CallState state() const { return callState; }
    // The call on the line since its offer was taken; None while idle.
    TarvikBoard::LineCallId call() const { return lineCall; }
    bool hasMedia() const { return callState == CallState::Answered || callState == CallState::Up; }

    // Takes the SDP offer of an INVITE for this idle line, or says why not.
    Refusal takeOffer(const struct sip_msg *msg, const std::string &peer);
    // Rings the call whose offer was taken: 180 Ringing and the ring cadence.
    // The board has rung by now: a failure ends the call as failed.
    // requested is the caller's Session-Expires, already found long enough.
    void ring(const struct sip_msg *msg, const std::optional<SessionInterval> &requested);
    void answer();
    // Ends the call: BYE once answered, finalStatus while ringing.
    void release(uint16_t finalStatus);
    // Ends the call as failed, telling the board why.
    void fail(const std::string &reason);

    // The 20 ms clock: the next received frame (null when none is ready),
    // then what the line is to hear.
    const AudioFrame *takeFrame();
    void sendFrame(const AudioFrame &frame);

    LineStats stats() const;

private:
    static bool onRtpDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static bool onRtcpDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static bool onRtpSending(int *err, struct sa *destination, struct mbuf *packet, void *arg);
    static void onRtp(const struct sa *source, const struct rtp_header *header, struct mbuf *packet, void *arg);
    static int onOffer(struct mbuf **answer, const struct sip_msg *msg, void *arg);
    static int onAnswer(const struct sip_msg *msg, void *arg);
    static void onEstablished(const struct sip_msg *msg, void *arg);
    static void onInfo(struct sip *sip, const struct sip_msg *msg, void *arg);
    static void onClosed(int err, const struct sip_msg *msg, void *arg);
    static void onRingTimer(void *arg);
    static void onSessionExpired(void *arg);
    static void onRefreshDue(void *arg);
    static void onInbandDigit(char digit, void *arg);

    bool guardMedia();
    // True when a datagram is STUN (a caller's connectivity check), counted apart.
    bool dropsStun(struct mbuf *packet);
    // True when a datagram from source is not the caller's, counted as discarded.
    bool dropsStranger(const struct sa &source, const struct sa &expected);
    // True when an SRTP packet fails its check (forged, altered, replayed),
    // counted as discarded and rejected; else it is opened in place.
    bool dropsForged(struct mbuf *packet);
    // The SRTP contexts a checked choice needs, made before anything
    // changes: null when the caller's key and suite are those in use (or it
    // sent none). Our key stays while the suite does. Refused (500) when no
    // key of ours can be made.
    Refusal prepareSrtp(const MediaChoice &checked, std::unique_ptr<SrtpSession> &next) const;
    // A checked offer (or answer) goes into the line's description, which
    // then names the chosen codec alone and our key, when there is one.
    void apply(struct mbuf *description, bool isOffer, const MediaChoice &checked, std::unique_ptr<SrtpSession> next);
    void applyKeys(const std::optional<SdesKey> &callerKey, std::unique_ptr<SrtpSession> next);
    int reoffer(struct mbuf **answer, const struct sip_msg *msg);
    int offerOurs(struct mbuf **answer, const struct sip_msg *msg);
    // Follows where libre sends our requests in the dialog, as msg (the
    // INVITE when starts, else a request or answer inside it) moves it.
    void noteRoute(const struct sip_msg *msg, bool starts);
    void startSessionTimer();
    std::string answerHeaders() const;
    void receiveAudio(const struct rtp_header &header, struct mbuf *packet);
    void echoAudio(const struct rtp_header &header, struct mbuf *packet);
    void receiveTelephoneEvent(const struct rtp_header &header, struct mbuf *packet);
    void reportDigit(char digit, bool outOfBand);
    // Starts counting a new stream: the old one's losses stay counted.
    void restartSequence();
    void freeCall();

    const int port;
    LineContext &context;
    CallState callState = CallState::Idle;
    TarvikBoard::LineCallId lineCall = TarvikBoard::LineCallId::None;
    std::string peer;

    struct sipsess *session = nullptr;
    struct sdp_session *sdp = nullptr;
    struct sdp_media *media = nullptr;
    struct sa localAddress;
    struct rtp_sock *rtp = nullptr;
    struct udp_helper *rtpGuard = nullptr;
    struct udp_helper *rtcpGuard = nullptr;
    uint16_t rtpPort = 0;
    struct jbuf *jitter = nullptr;
    struct telev *telephoneEvents = nullptr;
    struct dtmf_dec *inbandDigits = nullptr;
    struct mbuf *outgoing = nullptr;
    std::unique_ptr<SrtpSession> srtp; // while the media is encrypted
    struct tmr ringTimer;
    struct tmr sessionTimer;

    MediaChoice negotiated;
    std::optional<SessionInterval> sessionInterval;
    bool callerSupportsTimer = false;
    bool recordRouted = false; // our requests go to the INVITE's Record-Route
    bool routeIsTls = false; // and over TLS: our key may go with them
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
