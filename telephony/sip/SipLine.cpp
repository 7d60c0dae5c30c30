#include "SipLine.h"

#include "CallerText.h"
#include "RtpPortPool.h"
#include "SipAddress.h"
#include "StunMessage.h"
#include "TlsPath.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>

namespace TarvikSip {

namespace {

// Frames the jitter buffer holds back, and holds at most: 20 ms of slack
// against jitter, never more than 100 ms of delay.
constexpr uint32_t JitterMinFrames = 1;
constexpr uint32_t JitterMaxFrames = 5;
// RFC 4028: a session not refreshed ends this long before it would expire.
constexpr uint32_t MaxExpiryMarginSeconds = 32;

uint8_t encodeSample(Codec codec, int16_t sample)
{
    // The G.711 tables index by magnitude: -32768 has none in 16 bits.
    const int16_t bounded = std::max<int16_t>(sample, -32767);
    return codec == Codec::Pcma ? g711_pcm2alaw(bounded) : g711_pcm2ulaw(bounded);
}

int16_t decodeSample(int payloadType, uint8_t byte)
{
    return payloadType == payloadTypeOf(Codec::Pcma) ? g711_alaw2pcm(byte) : g711_ulaw2pcm(byte);
}

// Counted across every start of the lines, so that a command posted before
// a restart cannot name a call of the next run.
TarvikBoard::LineCallId newLineCall()
{
    static std::atomic<uint64_t> lastCall{0};
    return TarvikBoard::LineCallId(++lastCall);
}

} // namespace

SipLine::SipLine(int port, LineContext &context)
    : port(port)
    , context(context)
{
    tmr_init(&ringTimer);
    tmr_init(&sessionTimer);
    counters.port = port;
}

SipLine::~SipLine()
{
    freeCall();
}

Refusal SipLine::takeOffer(const struct sip_msg *msg, const std::string &caller)
{
    if (!msg_ctype_cmp(&msg->ctyp, "application", "sdp") || mbuf_get_left(msg->mb) == 0)
        return {488, "o INVITE não traz oferta SDP"};
    // The address the INVITE reached; a wildcard one is narrowed to the
    // address that routes to the caller.
    if (!localAddressToward(msg->dst, msg->src, localAddress))
        return {503, "nenhum endereço local chega ao chamador"};
    sa_set_port(&localAddress, 0);
    // Checked before a port is bound or anything is kept.
    const OfferCheck checked = checkOffer(context.settings, localAddress, 0, msg->mb, firstClearHop(msg));
    if (checked.refusal)
        return checked.refusal;
    std::unique_ptr<SrtpSession> keys;
    if (Refusal refused = prepareSrtp(checked.choice, keys))
        return refused;
    rtpPort = context.rtpPorts.bind(&rtp, localAddress, onRtp, this);
    if (rtpPort == 0)
        return context.rtpPorts.failure();

    int err = describeLine(&sdp, &media, localAddress, rtpPort, context.settings.codecs);
    if (!err)
        err = jbuf_alloc(&jitter, JitterMinFrames, JitterMaxFrames);
    if (!err)
        err = telev_alloc(&telephoneEvents, PtimeMs);
    if (!err)
        err = dtmf_dec_alloc(&inbandDigits, 8000, 1, onInbandDigit, this);
    outgoing = err ? nullptr : mbuf_alloc(RTP_HEADER_SIZE + SamplesPerFrame + SrtpSession::MaxTrailerBytes);
    if (err || !outgoing || !guardMedia()) {
        freeCall();
        return {500, "falta memória para a chamada"};
    }
    counters = LineStats{};
    counters.port = port;
    sequence = SequenceTracker();
    apply(msg->mb, true, checked.choice, std::move(keys));
    peer = caller;
    lineCall = newLineCall();
    inbandEnabled = true;
    eventReported = false;
    played = false;
    lastSsrc = 0;
    buffered = 0;
    return {};
}

bool SipLine::guardMedia()
{
    auto *rtpSocket = static_cast<struct udp_sock *>(rtp_sock(rtp));
    auto *rtcpSocket = static_cast<struct udp_sock *>(rtcp_sock(rtp));
    return udp_register_helper(&rtpGuard, rtpSocket, 0, onRtpSending, onRtpDatagram, this) == 0 &&
        (!rtcpSocket || udp_register_helper(&rtcpGuard, rtcpSocket, 0, nullptr, onRtcpDatagram, this) == 0);
}

Refusal SipLine::prepareSrtp(const MediaChoice &checked, std::unique_ptr<SrtpSession> &next) const
{
    const std::optional<SdesKey> &theirs = checked.callerKey;
    if (!theirs || (srtp && srtp->suite() == theirs->suite && srtp->theirKey() == theirs->key))
        return {};
    // New contexts count packets from zero again: under our old key that
    // would repeat its key stream, so they always get a new key of ours.
    std::optional<MasterKey> ours = randomMasterKey();
    if (!ours)
        return {500,
                "o gerador de números aleatórios (OpenSSL) falhou: a chamada não teria chave SRTP segura; "
                "verifique a fonte de entropia do sistema"};
    next = SrtpSession::create(theirs->suite, *ours, theirs->key);
    OPENSSL_cleanse(ours->data(), ours->size());
    if (!next)
        return {500, "falta memória para o SRTP"};
    return {};
}

void SipLine::apply(struct mbuf *description, bool isOffer, const MediaChoice &checked,
                    std::unique_ptr<SrtpSession> next)
{
    offerOnly(media, checked.codec, context.settings.codecs);
    applyKeys(checked.callerKey, std::move(next));
    const size_t position = description->pos;
    sdp_decode(sdp, description, isOffer);
    description->pos = position;
    const MediaChoice previous = negotiated;
    negotiated = applyChoice(media, context.settings);
    if (!sa_cmp(&previous.rtp, &negotiated.rtp, SA_ALL) || previous.held != negotiated.held)
        restartSequence();
}

// Our answer names the caller's tag and suite with our own key.
void SipLine::applyKeys(const std::optional<SdesKey> &callerKey, std::unique_ptr<SrtpSession> next)
{
    if (!callerKey) {
        srtp.reset();
        sdp_media_del_lattr(media, "crypto");
        return;
    }
    if (next)
        srtp = std::move(next);
    const SdesKey ours{callerKey->tag, srtp->suite(), srtp->ourKey()};
    sdp_media_set_lattr(media, true, "crypto", "%s", cryptoAttribute(ours).c_str());
}

void SipLine::restartSequence()
{
    counters.framesLost += sequence.lost();
    sequence = SequenceTracker();
    if (jitter)
        jbuf_flush(jitter);
    buffered = 0;
    lastSsrc = 0;
}

void SipLine::ring(const struct sip_msg *msg, const std::optional<SessionInterval> &requested)
{
    sessionInterval = requested;
    callerSupportsTimer = sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, SupportedOptions) ||
        sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, SupportedOptions);
    // Without the caller's support for timers, we refresh (RFC 4028).
    if (sessionInterval && !callerSupportsTimer)
        sessionInterval->refresherIsUs = true;
    noteRoute(msg, true);

    const std::string contactUser = std::to_string(port);
    const int err = sipsess_accept(&session, context.sessions, msg, 180, "Ringing", contactUser.c_str(),
                                   "application/sdp", nullptr, nullptr, nullptr, false, onOffer, onAnswer,
                                   onEstablished, onInfo, nullptr, onClosed, this, "Allow: %s\r\n", AllowedMethods);
    if (err) {
        sip_treply(nullptr, context.stack, msg, 500, reasonPhrase(500));
        fail("não foi possível aceitar o diálogo (" + errorText(err) + ")");
        return;
    }
    callState = CallState::Ringing;
    // incomingCall was the first ring: ringing() only repeats it.
    tmr_start(&ringTimer, RingCadenceMs, onRingTimer, this);
}

std::string SipLine::answerHeaders() const
{
    std::string headers = std::string("Allow: ") + AllowedMethods + "\r\nSupported: " + SupportedOptions + "\r\n";
    if (sessionInterval) {
        headers += "Session-Expires: " + std::to_string(sessionInterval->seconds) +
            (sessionInterval->refresherIsUs ? ";refresher=uas" : ";refresher=uac") + "\r\n";
        if (callerSupportsTimer)
            headers += std::string("Require: ") + SupportedOptions + "\r\n";
    }
    return headers;
}

void SipLine::answer()
{
    if (callState != CallState::Ringing)
        return;
    struct mbuf *description = nullptr;
    int err = sdp_encode(&description, sdp, false);
    if (!err)
        err = sipsess_answer(session, 200, "OK", description, "%s", answerHeaders().c_str());
    mem_deref(description);
    if (err) {
        sipsess_reject(session, 500, reasonPhrase(500), nullptr);
        fail("não foi possível enviar o 200 OK (" + errorText(err) + ")");
        return;
    }
    tmr_cancel(&ringTimer);
    callState = CallState::Answered;
    firstSent = true;
    timestamp = rand_u32();
    startSessionTimer();
}

void SipLine::startSessionTimer()
{
    if (!sessionInterval) {
        tmr_cancel(&sessionTimer);
        return;
    }
    const uint64_t seconds = sessionInterval->seconds;
    if (sessionInterval->refresherIsUs)
        tmr_start(&sessionTimer, seconds * 1000 / 2, onRefreshDue, this);
    else
        tmr_start(&sessionTimer, (seconds - std::min<uint64_t>(MaxExpiryMarginSeconds, seconds / 3)) * 1000,
                  onSessionExpired, this);
}

void SipLine::onRefreshDue(void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    // Our offer carries our key: never over a clear hop.
    if (line->srtp && !line->routeIsTls) {
        line->fail("a renovação da sessão iria ao chamador sem TLS e levaria a chave SRTP: chamada encerrada; "
                   "o chamador deve pedir transport=tls no Contact (ou o proxy no Record-Route)");
        return;
    }
    struct mbuf *offer = nullptr;
    if (sdp_encode(&offer, line->sdp, true) == 0)
        sipsess_modify(line->session, offer);
    mem_deref(offer);
    line->startSessionTimer();
}

void SipLine::onSessionExpired(void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    const std::string seconds = std::to_string(line->sessionInterval->seconds);
    line->fail("o chamador não renovou a sessão em " + seconds + " s (Session-Expires)");
}

void SipLine::release(uint16_t finalStatus)
{
    if (callState == CallState::Ringing)
        sipsess_reject(session, finalStatus, reasonPhrase(finalStatus), nullptr);
    freeCall();
}

void SipLine::fail(const std::string &reason)
{
    freeCall();
    context.events.callFailed(port, peer, reason);
}

void SipLine::freeCall()
{
    tmr_cancel(&ringTimer);
    tmr_cancel(&sessionTimer);
    // Dropping an answered session makes libre send its BYE.
    session = static_cast<struct sipsess *>(mem_deref(session));
    // The guards go before their sockets, which would free them too.
    rtpGuard = static_cast<struct udp_helper *>(mem_deref(rtpGuard));
    rtcpGuard = static_cast<struct udp_helper *>(mem_deref(rtcpGuard));
    rtp = static_cast<struct rtp_sock *>(mem_deref(rtp));
    if (rtpPort) {
        context.rtpPorts.release(rtpPort);
        rtpPort = 0;
    }
    media = nullptr;
    sdp = static_cast<struct sdp_session *>(mem_deref(sdp));
    jitter = static_cast<struct jbuf *>(mem_deref(jitter));
    telephoneEvents = static_cast<struct telev *>(mem_deref(telephoneEvents));
    inbandDigits = static_cast<struct dtmf_dec *>(mem_deref(inbandDigits));
    outgoing = static_cast<struct mbuf *>(mem_deref(outgoing));
    srtp.reset();
    negotiated = MediaChoice{};
    callState = CallState::Idle;
    lineCall = TarvikBoard::LineCallId::None;
}

const AudioFrame *SipLine::takeFrame()
{
    if (!hasMedia())
        return nullptr;
    struct rtp_header header;
    void *packet = nullptr;
    const int err = jbuf_get(jitter, &header, &packet);
    if (err && err != EAGAIN) {
        counters.underruns += played && negotiated.hears();
        buffered = std::min(buffered, int(JitterMinFrames));
        return nullptr;
    }
    buffered = std::max(buffered - 1, 0);
    played = true;
    const auto *audio = static_cast<struct mbuf *>(packet);
    const uint8_t *bytes = mbuf_buf(audio);
    for (int i = 0; i < SamplesPerFrame; ++i)
        decoded[i] = decodeSample(header.pt, bytes[i]);
    mem_deref(packet);
    if (inbandEnabled)
        dtmf_dec_probe(inbandDigits, decoded.data(), SamplesPerFrame);
    return &decoded;
}

void SipLine::sendFrame(const AudioFrame &frame)
{
    if (!hasMedia() || !negotiated.sends())
        return;
    std::array<uint8_t, SamplesPerFrame> payload;
    for (int i = 0; i < SamplesPerFrame; ++i)
        payload[i] = encodeSample(negotiated.codec, frame[i]);
    outgoing->pos = RTP_HEADER_SIZE;
    outgoing->end = RTP_HEADER_SIZE;
    mbuf_write_mem(outgoing, payload.data(), payload.size());
    outgoing->pos = RTP_HEADER_SIZE;
    if (rtp_send(rtp, &negotiated.rtp, false, firstSent, static_cast<uint8_t>(payloadTypeOf(negotiated.codec)),
                 timestamp, outgoing) == 0)
        ++counters.framesSent;
    firstSent = false;
    timestamp += SamplesPerFrame;
}

LineStats SipLine::stats() const
{
    LineStats line = counters;
    line.framesLost = counters.framesLost + sequence.lost();
    line.state = callState;
    line.call = lineCall;
    line.peer = callState == CallState::Idle ? std::string() : peer;
    if (hasMedia()) {
        line.codec = codecName(negotiated.codec);
        line.media = addressText(negotiated.rtp, true);
        line.direction = sdp_dir_name(negotiated.direction);
        line.encryption = srtp ? suiteName(srtp->suite()) : "";
    }
    return line;
}

// Media is taken only from where the caller said it sends: anything else,
// from any address or port, is counted and dropped before libre sees it.
bool SipLine::dropsStranger(const struct sa &source, const struct sa &expected)
{
    if (hasMedia() && sa_cmp(&source, &expected, SA_ALL))
        return false;
    ++counters.framesDiscarded;
    return true;
}

// Only the caller's packets are opened: a stranger's cost no decryption.
bool SipLine::dropsForged(struct mbuf *packet)
{
    if (!srtp)
        return false;
    if (const std::optional<std::size_t> opened = srtp->unprotect(mbuf_buf(packet), mbuf_get_left(packet))) {
        packet->end = packet->pos + *opened;
        return false;
    }
    ++counters.framesDiscarded;
    ++counters.srtpRejected;
    return true;
}

// Neither RTP nor SRTP, from whomever it comes: counted as what it is.
bool SipLine::dropsStun(struct mbuf *packet)
{
    if (!isStunMessage(mbuf_buf(packet), mbuf_get_left(packet)))
        return false;
    ++counters.stunRequests;
    return true;
}

bool SipLine::onRtpDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    return line->dropsStun(packet) || line->dropsStranger(*source, line->negotiated.rtp) || line->dropsForged(packet);
}

// We read no RTCP, and libre would take the caller's SRTCP for bad RTCP.
bool SipLine::onRtcpDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    return line->dropsStun(packet) || line->dropsStranger(*source, line->negotiated.rtcp) || line->srtp != nullptr;
}

// What leaves the RTP socket, encrypted in place while the media is. A
// packet that cannot be is not sent at all, rather than sent in the clear.
bool SipLine::onRtpSending(int *err, struct sa *, struct mbuf *packet, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    if (!line->srtp)
        return false;
    const std::size_t room = packet->end + SrtpSession::MaxTrailerBytes;
    std::optional<std::size_t> sealed;
    if (packet->size >= room || mbuf_resize(packet, room) == 0)
        sealed = line->srtp->protect(mbuf_buf(packet), mbuf_get_left(packet));
    if (sealed) {
        packet->end = packet->pos + *sealed;
        return false;
    }
    *err = EPROTO;
    return true;
}

void SipLine::onRtp(const struct sa *, const struct rtp_header *header, struct mbuf *packet, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    if (!line->hasMedia())
        return;
    if (header->pt == line->negotiated.eventPayloadType) {
        line->receiveTelephoneEvent(*header, packet);
        return;
    }
    const bool ourCodec = std::any_of(line->context.settings.codecs.begin(), line->context.settings.codecs.end(),
                                      [&](Codec codec) { return payloadTypeOf(codec) == header->pt; });
    if (!ourCodec || mbuf_get_left(packet) != SamplesPerFrame || !line->negotiated.hears()) {
        ++line->counters.framesDiscarded;
        return;
    }
    if (line->context.settings.echoMedia)
        line->echoAudio(*header, packet);
    else
        line->receiveAudio(*header, packet);
}

void SipLine::echoAudio(const struct rtp_header &header, struct mbuf *packet)
{
    ++counters.framesReceived;
    if (!negotiated.sends())
        return;
    // The payload stays where it is: rtp_send writes our header in front of it.
    if (rtp_send(rtp, &negotiated.rtp, false, header.m, header.pt, header.ts, packet) == 0)
        ++counters.framesSent;
}

void SipLine::receiveAudio(const struct rtp_header &header, struct mbuf *packet)
{
    if (lastSsrc && header.ssrc != lastSsrc) {
        jbuf_flush(jitter);
        counters.framesDiscarded += static_cast<uint64_t>(buffered);
        buffered = 0;
        // A new stream starts its own count; the old one's losses stay.
        counters.framesLost += sequence.lost();
        sequence = SequenceTracker();
    }
    lastSsrc = header.ssrc;
    const SequenceTracker::Arrival arrival = sequence.note(header.seq);
    if (arrival == SequenceTracker::Arrival::Duplicate || arrival == SequenceTracker::Arrival::TooOld) {
        ++counters.framesDiscarded;
        return;
    }
    const int err = jbuf_put(jitter, &header, packet);
    if (err == ETIMEDOUT) {
        ++counters.framesLate;
    } else if (err) {
        ++counters.framesDiscarded;
    } else {
        ++counters.framesReceived;
        // A full buffer makes room by dropping its oldest frame.
        if (buffered == int(JitterMaxFrames))
            ++counters.framesDiscarded;
        else
            ++buffered;
    }
}

void SipLine::receiveTelephoneEvent(const struct rtp_header &header, struct mbuf *packet)
{
    ++counters.telephoneEvents;
    // Events share the audio's sequence numbers: noted, they leave no gap
    // that would count as lost audio.
    if (header.ssrc == lastSsrc)
        sequence.note(header.seq);
    int event = 0;
    bool end = false;
    // telev_recv reports an event's start once and its end once, however
    // many packets repeat them.
    if (telev_recv(telephoneEvents, packet, &event, &end) != 0)
        return;
    const int digit = telev_code2digit(event);
    if (digit < 0)
        return;
    if (!end) {
        reportDigit(static_cast<char>(digit), true);
        eventReported = true;
    } else {
        // An end without a start: the start packets were lost.
        if (!eventReported)
            reportDigit(static_cast<char>(digit), true);
        eventReported = false;
    }
}

void SipLine::reportDigit(char digit, bool outOfBand)
{
    if (outOfBand)
        inbandEnabled = false;
    context.events.digit(port, digit);
}

int SipLine::onOffer(struct mbuf **answer, const struct sip_msg *msg, void *arg)
{
    return static_cast<SipLine *>(arg)->reoffer(answer, msg);
}

// A re-INVITE: checked in full before any of it is applied, so that a
// refused one leaves address, port, codec and direction as they were.
int SipLine::reoffer(struct mbuf **answer, const struct sip_msg *msg)
{
    // Without an offer the caller wants ours, and answers in its ACK.
    if (mbuf_get_left(msg->mb) == 0)
        return offerOurs(answer, msg);
    const OfferCheck checked = checkOffer(context.settings, localAddress, rtpPort, msg->mb, firstClearHop(msg));
    if (checked.refusal) {
        context.events.refused(requestText(msg), peer, checked.refusal.status, checked.refusal.reason);
        return EPROTO;
    }
    std::unique_ptr<SrtpSession> keys;
    if (const Refusal refused = prepareSrtp(checked.choice, keys)) {
        // libre answers 488 to whatever the offer handler refuses.
        context.events.refused(requestText(msg), peer, 488, refused.reason);
        return ENOMEM;
    }
    apply(msg->mb, true, checked.choice, std::move(keys));
    noteRoute(msg, false);
    // A re-INVITE refreshes the session (RFC 4028), perhaps with a new interval.
    if (const std::string expires = headerValue(msg, SIP_HDR_SESSION_EXPIRES); !expires.empty() && sessionInterval)
        sessionInterval = sessionIntervalOf(expires).value_or(*sessionInterval);
    startSessionTimer();
    return sdp_encode(answer, sdp, false);
}

// Our offer goes back the way the re-INVITE came; with our key in it, only
// over TLS on every hop. Else the call ends rather than publish the key.
int SipLine::offerOurs(struct mbuf **answer, const struct sip_msg *msg)
{
    if (const std::string clearHop = srtp ? firstClearHop(msg) : std::string(); !clearHop.empty()) {
        fail("re-INVITE sem oferta por um trecho sem TLS (" + clearHop +
             "): a resposta levaria a chave SRTP; chamada encerrada, use TLS em todos os trechos");
        return EPROTO;
    }
    noteRoute(msg, false);
    return sdp_encode(answer, sdp, true);
}

// libre sends a dialog's requests to the INVITE's top Record-Route, fixed
// for the call, else to the caller's latest Contact.
void SipLine::noteRoute(const struct sip_msg *msg, bool starts)
{
    const struct sip_hdr *route = sip_msg_hdr(msg, SIP_HDR_RECORD_ROUTE);
    if (starts)
        recordRouted = route != nullptr;
    else if (recordRouted)
        return;
    if (const struct sip_hdr *target = recordRouted ? route : sip_msg_hdr(msg, SIP_HDR_CONTACT))
        routeIsTls = sendsOverTls(target->val, context.settings);
}

int SipLine::onAnswer(const struct sip_msg *msg, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    if (mbuf_get_left(msg->mb) == 0)
        return 0;
    const OfferCheck checked = checkOffer(line->context.settings, line->localAddress, line->rtpPort, msg->mb,
                                          firstClearHop(msg));
    if (checked.refusal)
        return EPROTO;
    std::unique_ptr<SrtpSession> keys;
    if (line->prepareSrtp(checked.choice, keys))
        return ENOMEM;
    line->apply(msg->mb, false, checked.choice, std::move(keys));
    line->noteRoute(msg, false);
    return 0;
}

void SipLine::onEstablished(const struct sip_msg *, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    line->callState = CallState::Up;
    line->context.events.callUp(line->port);
}

void SipLine::onInfo(struct sip *sip, const struct sip_msg *msg, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    const bool relay = msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay");
    if (!relay && !msg_ctype_cmp(&msg->ctyp, "application", "dtmf")) {
        sip_reply(sip, msg, 415, reasonPhrase(415));
        line->context.events.refused(requestText(msg), line->peer, 415,
                                     "INFO com corpo " + contentTypeText(msg) +
                                         ": só application/dtmf-relay e application/dtmf levam dígitos");
        return;
    }
    const std::string_view body(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    const std::optional<char> digit = digitOfInfo(body, relay);
    sip_reply(sip, msg, 200, "OK");
    if (digit)
        line->reportDigit(*digit, true);
}

void SipLine::onClosed(int err, const struct sip_msg *, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    // BYE and CANCEL close with ECONNRESET: the caller hung up.
    if (err == 0 || err == ECONNRESET) {
        line->freeCall();
        line->context.events.farEndHungUp(line->port);
        return;
    }
    const bool unacknowledged = err == ETIMEDOUT && line->callState == CallState::Answered;
    line->fail(unacknowledged ? "o chamador não confirmou o 200 OK (nenhum ACK em 32 s)"
                              : "a chamada caiu: " + errorText(err));
}

void SipLine::onRingTimer(void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    line->context.events.ringing(line->port);
    tmr_start(&line->ringTimer, RingCadenceMs, onRingTimer, line);
}

void SipLine::onInbandDigit(char digit, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    if (line->inbandEnabled)
        line->reportDigit(digit, false);
}

} // namespace TarvikSip
