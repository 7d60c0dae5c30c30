/*
 * Runs the media of one call: its SDP description, SRTP keys, RTP socket, playout and encoder.
 * open() must succeed before the rest is used. A description is to pass check(), then
 * prepareSrtp(), which builds new encryption without touching the call, then apply(), which puts
 * format, keys and addresses into force. Once start() sets flowing, receive() sorts packets into
 * the playout or the digits and takeFrame() draws frames out, while sendFrame() encodes a frame
 * for sendPayload() to send.
 */
#include "CallMedia.h"

#include "SipAddress.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace TarvikSip {

namespace {

// RFC 3389's comfort noise, at its static type: a pause in the caller's audio.
constexpr uint8_t ComfortNoisePayloadType = 13;

// What our offer keys, in the order we would rather have: the longer tag first.
constexpr SrtpSuite OfferedSuites[] = {SrtpSuite::AesCm128Sha1Tag80, SrtpSuite::AesCm128Sha1Tag32};

const Refusal NoRandomKey{500,
                          "o gerador de números aleatórios (OpenSSL) falhou: a chamada não teria chave SRTP "
                          "segura; verifique a fonte de entropia do sistema"};

} // namespace

CallMedia::CallMedia(int port, LineContext &context, const struct sa &local, const struct sa &advertised)
    : port(port)
    , context(context)
    , localAddress(local)
    , advertisedAddress(advertised)
    , socket(context.rtpPorts, counters)
{ }

CallMedia::~CallMedia()
{
    forgetOfferedKeys();
}

Refusal CallMedia::open(bool keyedOffer)
{
    auto received = [](void *arg, const struct rtp_header &header, struct mbuf *packet) {
        static_cast<CallMedia *>(arg)->receive(header, packet);
    };
    if (Refusal refused = socket.open(localAddress, received, this))
        return refused;
    playout.setConcealment(context.settings.concealment);
    digits = CallDigits::create([this](char digit) { context.events.digit(port, digit); });
    // Room for the header in front and the SRTP trailer behind, so that sending the largest
    // payload does not have to grow the buffer.
    outgoing.reset(mbuf_alloc(RTP_HEADER_SIZE + MaxPayloadBytes + SrtpSession::MaxTrailerBytes));
    const int err = describeLine(out(sdp), &sdpMedia, advertisedAddress, socket.port(), context.settings.codecs,
                                 keyedOffer ? sdp_proto_rtpsavp : sdp_proto_rtpavp);
    if (err || !digits || !outgoing)
        return {500, "falta memória para a chamada"};
    return keyedOffer ? offerKeys() : Refusal{};
}

// A key a line, each its own: the suite the answer does not take leaves
// nothing behind that the taken one shares.
Refusal CallMedia::offerKeys()
{
    // Tags count from 1, so the Tag80 suite gets 1 and the Tag32 one 2; prepareSrtp() finds our
    // key again by the tag the answer names.
    uint32_t tag = 0;
    for (SrtpSuite suite : OfferedSuites) {
        std::optional<MasterKey> key = randomMasterKey();
        if (!key)
            return NoRandomKey;
        offeredKeys.push_back(SdesKey{++tag, suite, *key});
        OPENSSL_cleanse(key->data(), key->size());
        if (sdp_media_set_lattr(sdpMedia, false, "crypto", "%s", cryptoAttribute(offeredKeys.back()).c_str()) != 0)
            return {500, "falta memória para a chamada"};
    }
    return {};
}

void CallMedia::forgetOfferedKeys()
{
    for (SdesKey &key : offeredKeys)
        OPENSSL_cleanse(key.key.data(), key.key.size());
    offeredKeys.clear();
}

void CallMedia::openRouterMapping()
{
    socket.openRouterMapping(negotiated.rtp, negotiated.rtcp);
}

void CallMedia::start()
{
    flowing = true;
    socket.admit();
    firstSent = true;
    timestamp = rand_u32();
}

OfferCheck CallMedia::check(struct mbuf *description, const std::string &clearHop) const
{
    return checkOffer(context.settings, advertisedAddress, socket.port(), description, clearHop, offeredKeys);
}

// Success with next left null means no new contexts: either the caller sent no key, or it repeated
// the suite and key in use, whose packet counts must run on. apply() tells the two apart by
// callerKey.
Refusal CallMedia::prepareSrtp(const MediaChoice &checked, std::unique_ptr<SrtpSession> &next) const
{
    const std::optional<SdesKey> &theirs = checked.callerKey;
    const SrtpSession *srtp = socket.encryption();
    if (!theirs || (srtp && srtp->suite() == theirs->suite && srtp->theirKey() == theirs->key))
        return {};
    const auto offered = std::find_if(offeredKeys.begin(), offeredKeys.end(),
                                      [&](const SdesKey &key) { return key.tag == theirs->tag; });
    // The description answers our own offer: an answer with tag 2 takes the second key. apply()
    // forgets these keys, so a later change of key gets a fresh one below.
    if (offered != offeredKeys.end()) {
        next = SrtpSession::create(theirs->suite, offered->key, theirs->key);
        return next ? Refusal{} : Refusal{500, "falta memória para o SRTP"};
    }
    // New contexts count packets from zero again: under our old key that
    // would repeat its key stream, so they always get a new key of ours.
    std::optional<MasterKey> ours = randomMasterKey();
    if (!ours)
        return NoRandomKey;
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
    forgetOfferedKeys();
    // Decoding moves the buffer's position; put back, the description can be read again from where
    // it began.
    const size_t position = description->pos;
    sdp_decode(sdp.get(), description, isOffer);
    description->pos = position;
    const MediaChoice previous = negotiated;
    negotiated = applyChoice(sdpMedia, context.settings);
    socket.expectCaller(negotiated.rtp, negotiated.rtcp);
    useFormat(negotiated.format);
    // A new audio address or a change of hold breaks the stream, so playout and source start
    // afresh; a codec change alone does not lead here.
    if (!sa_cmp(&previous.rtp, &negotiated.rtp, SA_ALL) || previous.held != negotiated.held)
        restartStream();
}

// A re-INVITE may change the codec: a new encoder then, and a new decoder.
// The same codec keeps both, and the stream goes on.
void CallMedia::useFormat(const CodecFormat &format)
{
    if (!encoder || !(encoder->format() == format))
        encoder = AudioEncoder::create(format);
    // Without a decoder the encoder goes too: a null encoder makes audioRate() 0 and
    // sendingFormat() null, so nothing is sent in a format that cannot be decoded.
    if (!playout.setFormat(format))
        encoder.reset();
}

// Our answer names the caller's tag and suite with our own key.
void CallMedia::applyKeys(const std::optional<SdesKey> &callerKey, std::unique_ptr<SrtpSession> next)
{
    if (!callerKey) {
        socket.encrypt(nullptr);
        sdp_media_del_lattr(sdpMedia, "crypto");
        return;
    }
    if (next)
        socket.encrypt(std::move(next));
    // Not null here: when next is null, prepareSrtp() found the current session already using the
    // caller's key.
    const SrtpSession &srtp = *socket.encryption();
    const SdesKey ours{callerKey->tag, srtp.suite(), srtp.ourKey()};
    sdp_media_set_lattr(sdpMedia, true, "crypto", "%s", cryptoAttribute(ours).c_str());
}

int CallMedia::encode(struct mbuf **description, bool isOffer) const
{
    return sdp_encode(description, sdp.get(), isOffer);
}

void CallMedia::restartStream()
{
    playout.restart(counters);
    // 0 stands for no source yet, so followSource() adopts the next packet's without restarting
    // the playout a second time.
    lastSsrc = 0;
}

const AudioFrame *CallMedia::takeFrame()
{
    if (!flowing)
        return nullptr;
    const AudioFrame *frame = playout.take(negotiated.hears(), counters);
    // A negative eventPayloadType means that no telephone events were agreed, the one case in
    // which listen() may search the audio for tones.
    if (frame)
        digits->listen(*frame, negotiated.eventPayloadType >= 0);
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
    // The payload is written behind space for the header: 160 bytes after a 12-byte header put end
    // at 172, and pos then goes back to 12, where the payload starts.
    outgoing->pos = RTP_HEADER_SIZE;
    outgoing->end = RTP_HEADER_SIZE;
    mbuf_write_mem(outgoing.get(), payload.bytes.data(), std::size_t(payload.size));
    outgoing->pos = RTP_HEADER_SIZE;
    if (socket.send(negotiated.rtp, firstSent, static_cast<uint8_t>(negotiated.format.payloadType), timestamp,
                    outgoing.get()) == 0)
        ++counters.framesSent;
    firstSent = false;
    // Advances even when the send failed, so that the caller sees a lost packet's gap in time and
    // not a shifted stream.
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
        const SrtpSession *srtp = socket.encryption();
        line.encryption = srtp ? suiteName(srtp->suite()) : "";
    }
    return line;
}

void CallMedia::restartSilence()
{
    silenceRestartedMs = tmr_jiffies();
}

void CallMedia::receive(const struct rtp_header &header, struct mbuf *packet)
{
    if (!flowing)
        return;
    // Events and comfort noise are sorted out before the test for hold, so a key press counts on a
    // held call too. A negative eventPayloadType matches no packet.
    if (header.pt == negotiated.eventPayloadType) {
        receiveTelephoneEvent(header, packet);
        return;
    }
    if (header.pt == ComfortNoisePayloadType) {
        ++counters.comfortNoise;
        if (header.ssrc == lastSsrc)
            playout.noteComfortNoise(header);
        return;
    }
    // The decoder checks the payload; here only what no codec of ours sends.
    const std::vector<Codec> &codecs = context.settings.codecs;
    // The other configured codecs pass as well as the negotiated one, by our payload types for
    // them; Opus passes only under the negotiated type.
    const bool ourCodec = header.pt == negotiated.format.payloadType ||
        std::any_of(codecs.begin(), codecs.end(),
                    [&](Codec codec) { return codec != Codec::Opus && ourPayloadType(codec) == header.pt; });
    if (!ourCodec) {
        counters.discard(Discard::Payload);
        return;
    }
    if (!negotiated.hears()) {
        counters.discard(Discard::Held);
        return;
    }
    if (context.settings.echoMedia)
        echoAudio(header, packet);
    else
        receiveAudio(header, packet);
}

// Sends the packet back with its own marker, type and timestamp, past playout and encoder; on a
// call that may not send, it is counted as received and dropped.
void CallMedia::echoAudio(const struct rtp_header &header, struct mbuf *packet)
{
    ++counters.framesReceived;
    if (!negotiated.sends())
        return;
    // The payload stays where it is: rtp_send writes our header in front of it.
    if (socket.send(negotiated.rtp, header.m, header.pt, header.ts, packet) == 0)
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
    // The source comes first: a restart after put() would hit the new stream's first packet too.
    followSource(header.ssrc);
    // Capped one byte above the limit, so that an oversized payload still reads as too long
    // instead of passing, cut short, for one of legal size.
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
    digits->telephoneEvent(packet);
}

void CallMedia::reportInfoDigit(char digit)
{
    digits->infoDigit(digit);
}

} // namespace TarvikSip
