#include "CallMedia.h"

#include "RtpPortPool.h"
#include "SipAddress.h"
#include "StunMessage.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace TarvikSip {

namespace {

// Frames the jitter buffer holds back, and holds at most: 20 ms of slack
// against jitter, never more than 100 ms of delay.
constexpr uint32_t JitterMinFrames = 1;
constexpr uint32_t JitterMaxFrames = 5;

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

} // namespace

CallMedia::CallMedia(int port, LineContext &context, const struct sa &local, const struct sa &advertised)
    : port(port)
    , context(context)
    , localAddress(local)
    , advertisedAddress(advertised)
{ }

CallMedia::~CallMedia()
{
    // A socket frees the guards registered on it: they go first, and the
    // pair goes back to the pool once its sockets are closed.
    rtpGuard.reset();
    rtcpGuard.reset();
    rtp.reset();
    if (rtpPort)
        context.rtpPorts.release(rtpPort);
}

Refusal CallMedia::open()
{
    rtpPort = context.rtpPorts.bind(out(rtp), localAddress, onRtp, this);
    if (rtpPort == 0)
        return context.rtpPorts.failure();

    int err = describeLine(out(sdp), &sdpMedia, advertisedAddress, rtpPort, context.settings.codecs);
    if (!err)
        err = jbuf_alloc(out(jitter), JitterMinFrames, JitterMaxFrames);
    if (!err)
        err = telev_alloc(out(telephoneEvents), PtimeMs);
    if (!err)
        err = dtmf_dec_alloc(out(inbandDigits), 8000, 1, onInbandDigit, this);
    if (!err)
        outgoing.reset(mbuf_alloc(RTP_HEADER_SIZE + SamplesPerFrame + SrtpSession::MaxTrailerBytes));
    if (err || !outgoing || !guard())
        return {500, "falta memória para a chamada"};
    return {};
}

bool CallMedia::guard()
{
    auto *rtpSocket = static_cast<struct udp_sock *>(rtp_sock(rtp.get()));
    auto *rtcpSocket = static_cast<struct udp_sock *>(rtcp_sock(rtp.get()));
    if (udp_register_helper(out(rtpGuard), rtpSocket, 0, onRtpSending, onRtpDatagram, this) != 0)
        return false;
    return !rtcpSocket || udp_register_helper(out(rtcpGuard), rtcpSocket, 0, nullptr, onRtcpDatagram, this) == 0;
}

void CallMedia::openRouterMapping()
{
    const LibreHandle<struct mbuf> empty(mbuf_alloc(1));
    if (!empty)
        return;
    if (sa_isset(&negotiated.rtp, SA_ALL))
        (void)udp_send(static_cast<struct udp_sock *>(rtp_sock(rtp.get())), &negotiated.rtp, empty.get());
    if (auto *rtcpSocket = static_cast<struct udp_sock *>(rtcp_sock(rtp.get()));
        rtcpSocket && sa_isset(&negotiated.rtcp, SA_ALL))
        (void)udp_send(rtcpSocket, &negotiated.rtcp, empty.get());
}

void CallMedia::start()
{
    flowing = true;
    firstSent = true;
    timestamp = rand_u32();
}

OfferCheck CallMedia::check(struct mbuf *description, const std::string &clearHop) const
{
    return checkOffer(context.settings, advertisedAddress, rtpPort, description, clearHop);
}

Refusal CallMedia::prepareSrtp(const MediaChoice &checked, std::unique_ptr<SrtpSession> &next) const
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

void CallMedia::apply(struct mbuf *description, bool isOffer, const MediaChoice &checked,
                      std::unique_ptr<SrtpSession> next)
{
    offerOnly(sdpMedia, checked.codec, context.settings.codecs);
    applyKeys(checked.callerKey, std::move(next));
    const size_t position = description->pos;
    sdp_decode(sdp.get(), description, isOffer);
    description->pos = position;
    const MediaChoice previous = negotiated;
    negotiated = applyChoice(sdpMedia, context.settings);
    if (!sa_cmp(&previous.rtp, &negotiated.rtp, SA_ALL) || previous.held != negotiated.held)
        restartSequence();
}

// Our answer names the caller's tag and suite with our own key.
void CallMedia::applyKeys(const std::optional<SdesKey> &callerKey, std::unique_ptr<SrtpSession> next)
{
    if (!callerKey) {
        srtp.reset();
        sdp_media_del_lattr(sdpMedia, "crypto");
        return;
    }
    if (next)
        srtp = std::move(next);
    const SdesKey ours{callerKey->tag, srtp->suite(), srtp->ourKey()};
    sdp_media_set_lattr(sdpMedia, true, "crypto", "%s", cryptoAttribute(ours).c_str());
}

int CallMedia::encode(struct mbuf **description, bool isOffer) const
{
    return sdp_encode(description, sdp.get(), isOffer);
}

void CallMedia::restartSequence()
{
    counters.framesLost += sequence.lost();
    sequence = SequenceTracker();
    if (jitter)
        jbuf_flush(jitter.get());
    buffered = 0;
    lastSsrc = 0;
}

const AudioFrame *CallMedia::takeFrame()
{
    if (!flowing)
        return nullptr;
    struct rtp_header header;
    void *frame = nullptr;
    const int err = jbuf_get(jitter.get(), &header, &frame);
    const LibreHandle<struct mbuf> packet(static_cast<struct mbuf *>(frame));
    if (err && err != EAGAIN) {
        counters.underruns += played && negotiated.hears();
        buffered = std::min(buffered, int(JitterMinFrames));
        return nullptr;
    }
    buffered = std::max(buffered - 1, 0);
    played = true;
    const uint8_t *bytes = mbuf_buf(packet.get());
    for (int i = 0; i < SamplesPerFrame; ++i)
        decoded[i] = decodeSample(header.pt, bytes[i]);
    if (inbandEnabled)
        dtmf_dec_probe(inbandDigits.get(), decoded.data(), SamplesPerFrame);
    return &decoded;
}

void CallMedia::sendFrame(const AudioFrame &frame)
{
    if (!flowing || !negotiated.sends())
        return;
    std::array<uint8_t, SamplesPerFrame> payload;
    for (int i = 0; i < SamplesPerFrame; ++i)
        payload[i] = encodeSample(negotiated.codec, frame[i]);
    outgoing->pos = RTP_HEADER_SIZE;
    outgoing->end = RTP_HEADER_SIZE;
    mbuf_write_mem(outgoing.get(), payload.data(), payload.size());
    outgoing->pos = RTP_HEADER_SIZE;
    if (rtp_send(rtp.get(), &negotiated.rtp, false, firstSent, static_cast<uint8_t>(payloadTypeOf(negotiated.codec)),
                 timestamp, outgoing.get()) == 0)
        ++counters.framesSent;
    firstSent = false;
    timestamp += SamplesPerFrame;
}

LineStats CallMedia::counts() const
{
    LineStats line = counters;
    line.framesLost = counters.framesLost + sequence.lost();
    return line;
}

LineStats CallMedia::stats() const
{
    LineStats line = counts();
    if (flowing) {
        line.codec = codecName(negotiated.codec);
        line.media = addressText(negotiated.rtp, true);
        line.direction = sdp_dir_name(negotiated.direction);
        line.encryption = srtp ? suiteName(srtp->suite()) : "";
    }
    return line;
}

// Media is taken only from where the caller said it sends: anything else,
// from any address or port, is counted and dropped before libre sees it.
bool CallMedia::dropsStranger(const struct sa &source, const struct sa &expected)
{
    if (flowing && sa_cmp(&source, &expected, SA_ALL))
        return false;
    ++counters.framesDiscarded;
    return true;
}

// Only the caller's packets are opened: a stranger's cost no decryption.
bool CallMedia::dropsForged(struct mbuf *packet)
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
bool CallMedia::dropsStun(struct mbuf *packet)
{
    if (!isStunMessage(mbuf_buf(packet), mbuf_get_left(packet)))
        return false;
    ++counters.stunRequests;
    return true;
}

bool CallMedia::onRtpDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *media = static_cast<CallMedia *>(arg);
    return media->dropsStun(packet) || media->dropsStranger(*source, media->negotiated.rtp) ||
        media->dropsForged(packet);
}

// We read no RTCP, and libre would take the caller's SRTCP for bad RTCP.
bool CallMedia::onRtcpDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *media = static_cast<CallMedia *>(arg);
    return media->dropsStun(packet) || media->dropsStranger(*source, media->negotiated.rtcp) || media->srtp != nullptr;
}

// What leaves the RTP socket, encrypted in place while the media is. A
// packet that cannot be is not sent at all, rather than sent in the clear.
bool CallMedia::onRtpSending(int *err, struct sa *, struct mbuf *packet, void *arg)
{
    auto *media = static_cast<CallMedia *>(arg);
    // An empty datagram only opens a router's mapping: nothing to protect.
    if (!media->srtp || mbuf_get_left(packet) == 0)
        return false;
    const std::size_t room = packet->end + SrtpSession::MaxTrailerBytes;
    std::optional<std::size_t> sealed;
    if (packet->size >= room || mbuf_resize(packet, room) == 0)
        sealed = media->srtp->protect(mbuf_buf(packet), mbuf_get_left(packet));
    if (sealed) {
        packet->end = packet->pos + *sealed;
        return false;
    }
    *err = EPROTO;
    return true;
}

void CallMedia::onRtp(const struct sa *, const struct rtp_header *header, struct mbuf *packet, void *arg)
{
    auto *media = static_cast<CallMedia *>(arg);
    if (!media->flowing)
        return;
    if (header->pt == media->negotiated.eventPayloadType) {
        media->receiveTelephoneEvent(*header, packet);
        return;
    }
    const std::vector<Codec> &codecs = media->context.settings.codecs;
    const bool ourCodec = std::any_of(codecs.begin(), codecs.end(),
                                      [&](Codec codec) { return payloadTypeOf(codec) == header->pt; });
    if (!ourCodec || mbuf_get_left(packet) != SamplesPerFrame || !media->negotiated.hears()) {
        ++media->counters.framesDiscarded;
        return;
    }
    if (media->context.settings.echoMedia)
        media->echoAudio(*header, packet);
    else
        media->receiveAudio(*header, packet);
}

void CallMedia::echoAudio(const struct rtp_header &header, struct mbuf *packet)
{
    ++counters.framesReceived;
    if (!negotiated.sends())
        return;
    // The payload stays where it is: rtp_send writes our header in front of it.
    if (rtp_send(rtp.get(), &negotiated.rtp, false, header.m, header.pt, header.ts, packet) == 0)
        ++counters.framesSent;
}

void CallMedia::receiveAudio(const struct rtp_header &header, struct mbuf *packet)
{
    if (lastSsrc && header.ssrc != lastSsrc) {
        jbuf_flush(jitter.get());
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
    const int err = jbuf_put(jitter.get(), &header, packet);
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

void CallMedia::receiveTelephoneEvent(const struct rtp_header &header, struct mbuf *packet)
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
    if (telev_recv(telephoneEvents.get(), packet, &event, &end) != 0)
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

void CallMedia::reportDigit(char digit, bool outOfBand)
{
    if (outOfBand)
        inbandEnabled = false;
    context.events.digit(port, digit);
}

void CallMedia::onInbandDigit(char digit, void *arg)
{
    auto *media = static_cast<CallMedia *>(arg);
    if (media->inbandEnabled)
        media->reportDigit(digit, false);
}

} // namespace TarvikSip
