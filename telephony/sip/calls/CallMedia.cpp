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

// An INFO digit this soon after the same digit's tone is that press again.
constexpr uint64_t SamePressMs = 1000;
// RFC 3389's comfort noise, at its static type: a pause in the caller's audio.
constexpr uint8_t ComfortNoisePayloadType = 13;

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
    playout.setConcealment(context.settings.concealment);
    if (!err)
        err = telev_alloc(out(telephoneEvents), PtimeMs);
    if (!err)
        outgoing.reset(mbuf_alloc(RTP_HEADER_SIZE + MaxPayloadBytes + SrtpSession::MaxTrailerBytes));
    if (err || !outgoing || !guard())
        return {500, "falta memória para a chamada"};
    inbandDigits = std::make_unique<InbandDigits>([this](char digit) { reportDigit(digit, DigitPath::Inband); });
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
    offerOnly(sdpMedia, checked.format.codec, context.settings.codecs);
    applyKeys(checked.callerKey, std::move(next));
    const size_t position = description->pos;
    sdp_decode(sdp.get(), description, isOffer);
    description->pos = position;
    const MediaChoice previous = negotiated;
    negotiated = applyChoice(sdpMedia, context.settings);
    useFormat(negotiated.format);
    if (!sa_cmp(&previous.rtp, &negotiated.rtp, SA_ALL) || previous.held != negotiated.held)
        restartStream();
}

// A re-INVITE may change the codec: a new encoder then, and a new decoder.
// The same codec keeps both, and the stream goes on.
void CallMedia::useFormat(const CodecFormat &format)
{
    if (!encoder || !(encoder->format() == format))
        encoder = AudioEncoder::create(format);
    if (!playout.setFormat(format))
        encoder.reset();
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

void CallMedia::restartStream()
{
    playout.restart(counters);
    lastSsrc = 0;
}

const AudioFrame *CallMedia::takeFrame()
{
    if (!flowing)
        return nullptr;
    const AudioFrame *frame = playout.take(negotiated.hears(), counters);
    if (frame && listensForTones())
        inbandDigits->listen(*frame);
    return frame;
}

int CallMedia::audioRate() const
{
    return flowing && encoder ? playout.rate() : 0;
}

const CodecFormat *CallMedia::sendingFormat() const
{
    return flowing && negotiated.sends() && encoder ? &encoder->format() : nullptr;
}

const Payload *CallMedia::sendFrame(const AudioFrame &frame)
{
    if (!sendingFormat())
        return nullptr;
    const Payload *payload = encoder->push(frame);
    if (payload)
        sendPayload(*payload);
    return payload;
}

void CallMedia::continueFrom(const AudioEncoder &shared)
{
    if (encoder && encoder->format().codec == shared.format().codec)
        encoder->continueFrom(shared);
}

void CallMedia::sendPayload(const Payload &payload)
{
    if (!sendingFormat())
        return;
    outgoing->pos = RTP_HEADER_SIZE;
    outgoing->end = RTP_HEADER_SIZE;
    mbuf_write_mem(outgoing.get(), payload.bytes.data(), std::size_t(payload.size));
    outgoing->pos = RTP_HEADER_SIZE;
    if (rtp_send(rtp.get(), &negotiated.rtp, false, firstSent, static_cast<uint8_t>(negotiated.format.payloadType),
                 timestamp, outgoing.get()) == 0)
        ++counters.framesSent;
    firstSent = false;
    timestamp += payload.clockTicks;
}

LineStats CallMedia::counts() const
{
    LineStats line = counters;
    line.framesLost = playout.lost();
    return line;
}

LineStats CallMedia::stats() const
{
    LineStats line = counts();
    if (flowing) {
        line.codec = codecName(negotiated.format.codec);
        line.sampleRate = negotiated.format.rate();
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
    counters.discard(Discard::Stranger);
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
    counters.discard(Discard::Srtp);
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

void CallMedia::restartSilence()
{
    lastHeardMs = tmr_jiffies();
}

bool CallMedia::onRtpDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *media = static_cast<CallMedia *>(arg);
    if (media->dropsStun(packet) || media->dropsStranger(*source, media->negotiated.rtp) || media->dropsForged(packet))
        return true;
    media->lastHeardMs = tmr_jiffies();
    return false;
}

// We read no RTCP, and libre would take the caller's SRTCP for bad RTCP.
// Still, it shows the caller is there: SRTCP, not opened, counts once it
// passes the stranger guard.
bool CallMedia::onRtcpDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *media = static_cast<CallMedia *>(arg);
    if (media->dropsStun(packet) || media->dropsStranger(*source, media->negotiated.rtcp))
        return true;
    media->lastHeardMs = tmr_jiffies();
    return media->srtp != nullptr;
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
    if (header->pt == ComfortNoisePayloadType) {
        ++media->counters.comfortNoise;
        if (header->ssrc == media->lastSsrc)
            media->playout.noteComfortNoise(*header);
        return;
    }
    // The decoder checks the payload; here only what no codec of ours sends.
    const std::vector<Codec> &codecs = media->context.settings.codecs;
    const bool ourCodec = header->pt == media->negotiated.format.payloadType ||
        std::any_of(codecs.begin(), codecs.end(), [&](Codec codec) {
                              return codec != Codec::Opus && ourPayloadType(codec) == header->pt;
                          });
    if (!ourCodec) {
        media->counters.discard(Discard::Payload);
        return;
    }
    if (!media->negotiated.hears()) {
        media->counters.discard(Discard::Held);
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

// Another source is a new stream: its numbers and times start afresh.
void CallMedia::followSource(uint32_t ssrc)
{
    if (lastSsrc && ssrc != lastSsrc)
        playout.restart(counters);
    lastSsrc = ssrc;
}

void CallMedia::receiveAudio(const struct rtp_header &header, struct mbuf *packet)
{
    followSource(header.ssrc);
    playout.put(header, mbuf_buf(packet), int(std::min<std::size_t>(mbuf_get_left(packet), MaxPayloadBytes + 1)),
                counters);
}

void CallMedia::receiveTelephoneEvent(const struct rtp_header &header, struct mbuf *packet)
{
    ++counters.telephoneEvents;
    // Events share the audio's sequence numbers: noted, they leave no gap
    // that would count as lost audio.
    if (header.ssrc == lastSsrc)
        playout.noteOtherPacket(header);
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
        reportDigit(static_cast<char>(digit), DigitPath::TelephoneEvent);
        eventReported = true;
    } else {
        // An end without a start: the start packets were lost.
        if (!eventReported)
            reportDigit(static_cast<char>(digit), DigitPath::TelephoneEvent);
        eventReported = false;
    }
}

bool CallMedia::listensForTones() const
{
    return negotiated.eventPayloadType < 0 && !infoDigits;
}

void CallMedia::reportInfoDigit(char digit)
{
    const bool firstInfo = !infoDigits;
    infoDigits = true;
    if (firstInfo && digit == lastInbandDigit && tmr_jiffies() - lastInbandDigitMs < SamePressMs)
        return;
    reportDigit(digit, DigitPath::Info);
}

void CallMedia::reportDigit(char digit, DigitPath path)
{
    if (path == DigitPath::Inband) {
        lastInbandDigit = digit;
        lastInbandDigitMs = tmr_jiffies();
    }
    context.events.digit(port, digit);
}

} // namespace TarvikSip
