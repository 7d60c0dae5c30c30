#include "SipLine.h"

#include "CallerText.h"
#include "RtpPortPool.h"
#include "SipAddress.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace TarvikSip {

namespace {

// Frames the jitter buffer holds back, and holds at most: 20 ms of slack
// against jitter, never more than 100 ms of delay.
constexpr uint32_t JitterMinFrames = 1;
constexpr uint32_t JitterMaxFrames = 5;
constexpr uint32_t PtimeMs = 20;
constexpr int PcmaPayloadType = 8;
constexpr int PcmuPayloadType = 0;
constexpr const char *OurEventPayloadType = "101";
constexpr const char *AllowHeader = "Allow: INVITE, ACK, BYE, CANCEL, INFO\r\n";

const char *staticPayloadType(Codec codec)
{
    return codec == Codec::Pcma ? "8" : "0";
}

int payloadTypeOf(Codec codec)
{
    return codec == Codec::Pcma ? PcmaPayloadType : PcmuPayloadType;
}

uint8_t encodeSample(Codec codec, int16_t sample)
{
    // The G.711 tables index by magnitude: -32768 has none in 16 bits.
    const int16_t bounded = std::max<int16_t>(sample, -32767);
    return codec == Codec::Pcma ? g711_pcm2alaw(bounded) : g711_pcm2ulaw(bounded);
}

int16_t decodeSample(int payloadType, uint8_t byte)
{
    return payloadType == PcmaPayloadType ? g711_alaw2pcm(byte) : g711_ulaw2pcm(byte);
}

} // namespace

SipLine::SipLine(int port, LineContext &context)
    : port(port)
    , context(context)
{
    tmr_init(&ringTimer);
    counters.port = port;
}

SipLine::~SipLine()
{
    freeCall();
}

uint16_t SipLine::takeOffer(const struct sip_msg *msg, const std::string &caller)
{
    if (!msg_ctype_cmp(&msg->ctyp, "application", "sdp") || mbuf_get_left(msg->mb) == 0)
        return 488;
    struct sa listen = saOf(context.settings.listen);
    struct sa local;
    if (!localAddressToward(listen, msg->src, local))
        return 503;
    sa_set_port(&local, 0);
    rtpPort = context.rtpPorts.bind(&rtp, local, onRtp, this);
    if (rtpPort == 0)
        return 503;

    int err = sdp_session_alloc(&sdp, &local);
    if (!err)
        err = sdp_media_add(&media, sdp, sdp_media_audio, rtpPort, sdp_proto_rtpavp);
    for (Codec codec : context.settings.codecs) {
        if (!err)
            err = sdp_format_add(nullptr, media, false, staticPayloadType(codec), codecName(codec), 8000, 1, nullptr,
                                 nullptr, nullptr, false, nullptr);
    }
    if (!err)
        err = sdp_format_add(nullptr, media, false, OurEventPayloadType, telev_rtpfmt, 8000, 1, nullptr, nullptr,
                             nullptr, false, "0-15");
    if (!err)
        err = sdp_media_set_lattr(media, true, sdp_attr_ptime, "%u", PtimeMs);
    if (!err)
        err = jbuf_alloc(&jitter, JitterMinFrames, JitterMaxFrames);
    if (!err)
        err = telev_alloc(&telephoneEvents, PtimeMs);
    if (!err)
        err = dtmf_dec_alloc(&inbandDigits, 8000, 1, onInbandDigit, this);
    outgoing = err ? nullptr : mbuf_alloc(RTP_HEADER_SIZE + SamplesPerFrame);
    if (err || !outgoing) {
        freeCall();
        return 500;
    }
    const uint16_t refusal = applyOffer(msg->mb);
    if (refusal) {
        freeCall();
        return refusal;
    }
    peer = caller;
    counters = LineStats{};
    counters.port = port;
    sequence = SequenceTracker();
    inbandEnabled = true;
    eventReported = false;
    played = false;
    lastSsrc = 0;
    buffered = 0;
    return 0;
}

uint16_t SipLine::applyOffer(struct mbuf *offer)
{
    // libre reads the body from the buffer's position; the message keeps its own.
    const size_t position = offer->pos;
    const int err = sdp_decode(sdp, offer, true);
    offer->pos = position;
    if (err || sdp_media_rport(media) == 0)
        return 488;
    const struct sa *remote = sdp_media_raddr(media);
    if (!sa_isset(remote, SA_ADDR) || !context.settings.allows(ipOf(*remote)))
        return 488;
    const auto codec = std::find_if(context.settings.codecs.begin(), context.settings.codecs.end(),
                                    [&](Codec codec) { return sdp_media_rformat(media, codecName(codec)); });
    if (codec == context.settings.codecs.end())
        return 488;
    sendCodec = *codec;
    sendPayloadType = payloadTypeOf(*codec);
    const struct sdp_format *events = sdp_media_rformat(media, telev_rtpfmt);
    eventPayloadType = events ? events->pt : -1;
    return 0;
}

uint16_t SipLine::ring(const struct sip_msg *msg)
{
    const std::string contactUser = std::to_string(port);
    const int err = sipsess_accept(&session, context.sessions, msg, 180, "Ringing", contactUser.c_str(),
                                   "application/sdp", nullptr, nullptr, nullptr, false, onOffer, onAnswer,
                                   onEstablished, onInfo, nullptr, onClosed, this, AllowHeader);
    if (err) {
        freeCall();
        return 500;
    }
    callState = CallState::Ringing;
    // incomingCall was the first ring: ringing() only repeats it.
    tmr_start(&ringTimer, RingCadenceMs, onRingTimer, this);
    return 0;
}

void SipLine::answer()
{
    if (callState != CallState::Ringing)
        return;
    struct mbuf *description = nullptr;
    int err = sdp_encode(&description, sdp, false);
    if (!err)
        err = sipsess_answer(session, 200, "OK", description, AllowHeader);
    mem_deref(description);
    if (err) {
        release(500);
        return;
    }
    tmr_cancel(&ringTimer);
    callState = CallState::Answered;
    firstSent = true;
    timestamp = rand_u32();
}

void SipLine::release(uint16_t finalStatus)
{
    if (callState == CallState::Ringing)
        sipsess_reject(session, finalStatus, reasonPhrase(finalStatus), nullptr);
    freeCall();
}

void SipLine::freeCall()
{
    tmr_cancel(&ringTimer);
    // Dropping an answered session makes libre send its BYE.
    session = static_cast<struct sipsess *>(mem_deref(session));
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
    callState = CallState::Idle;
}

const AudioFrame *SipLine::takeFrame()
{
    if (!hasMedia())
        return nullptr;
    struct rtp_header header;
    void *packet = nullptr;
    const int err = jbuf_get(jitter, &header, &packet);
    if (err && err != EAGAIN) {
        counters.underruns += played;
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
    if (!hasMedia())
        return;
    std::array<uint8_t, SamplesPerFrame> payload;
    for (int i = 0; i < SamplesPerFrame; ++i)
        payload[i] = encodeSample(sendCodec, frame[i]);
    outgoing->pos = RTP_HEADER_SIZE;
    outgoing->end = RTP_HEADER_SIZE;
    mbuf_write_mem(outgoing, payload.data(), payload.size());
    outgoing->pos = RTP_HEADER_SIZE;
    if (rtp_send(rtp, sdp_media_raddr(media), false, firstSent, static_cast<uint8_t>(sendPayloadType), timestamp,
                 outgoing) == 0)
        ++counters.framesSent;
    firstSent = false;
    timestamp += SamplesPerFrame;
}

LineStats SipLine::stats() const
{
    LineStats line = counters;
    line.framesLost = counters.framesLost + sequence.lost();
    line.state = callState;
    line.peer = callState == CallState::Idle ? std::string() : peer;
    line.codec = hasMedia() ? codecName(sendCodec) : "";
    return line;
}

void SipLine::onRtp(const struct sa *source, const struct rtp_header *header, struct mbuf *packet, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    if (!line->hasMedia())
        return;
    if (!line->context.settings.allows(ipOf(*source))) {
        ++line->counters.framesDiscarded;
        return;
    }
    if (header->pt == line->eventPayloadType) {
        line->receiveTelephoneEvent(packet);
        return;
    }
    const bool ourCodec = std::any_of(line->context.settings.codecs.begin(), line->context.settings.codecs.end(),
                                      [&](Codec codec) { return payloadTypeOf(codec) == header->pt; });
    if (!ourCodec || mbuf_get_left(packet) != SamplesPerFrame) {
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
    // The payload stays where it is: rtp_send writes our header in front of it.
    if (rtp_send(rtp, sdp_media_raddr(media), false, header.m, header.pt, header.ts, packet) == 0)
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

void SipLine::receiveTelephoneEvent(struct mbuf *packet)
{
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
    auto *line = static_cast<SipLine *>(arg);
    if (line->applyOffer(msg->mb) != 0)
        return EPROTO;
    return sdp_encode(answer, line->sdp, false);
}

int SipLine::onAnswer(const struct sip_msg *, void *)
{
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
        return;
    }
    const std::string_view body(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    const std::optional<char> digit = digitOfInfo(body, relay);
    sip_reply(sip, msg, 200, "OK");
    if (digit)
        line->reportDigit(*digit, true);
}

void SipLine::onClosed(int, const struct sip_msg *, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    line->freeCall();
    line->context.events.farEndHungUp(line->port);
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
