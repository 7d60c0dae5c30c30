#include "MediaOffer.h"

#include "SipAddress.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace TarvikSip {

namespace {

constexpr const char *OurEventPayloadType = "101";
// RFC 4733's events run at the audio's clock: Opus callers send theirs at 48 kHz.
constexpr const char *OurWideEventPayloadType = "110";
// We play Opus up to the rooms' 16 kHz: more would be sent for nothing.
constexpr const char *OpusParameters = "maxplaybackrate=16000;sprop-maxcapturerate=16000;useinbandfec=1";
static_assert(audioRateOf(Codec::Opus) == 16000, "OpusParameters names the rate we code Opus at");

// Static payload types need no rtpmap line (RFC 3551), so the caller's
// format is found by its number, and by name where it maps a dynamic one.
// A dynamic one is found by name and clock alone: its number is the caller's.
struct sdp_format *formatOf(const struct sdp_media *media, bool local, Codec codec)
{
    const CodecFacts &facts = factsOf(codec);
    if (facts.staticPayloadType) {
        const std::string id = std::to_string(facts.payloadType);
        if (struct sdp_format *format = sdp_media_format(media, local, id.c_str(), -1, nullptr, -1, -1))
            return format;
    }
    return sdp_media_format(media, local, nullptr, -1, facts.name, facts.rtpClock, -1);
}

bool offers(const struct sdp_media *media, Codec codec)
{
    return formatOf(media, false, codec) != nullptr;
}

// A parameter of the caller's fmtp line, or fallback.
uint32_t formatParameter(const struct sdp_format *format, const char *name, uint32_t fallback)
{
    if (!format->params)
        return fallback;
    struct pl params;
    struct pl value;
    pl_set_str(&params, format->params);
    return fmt_param_get(&params, name, &value) ? pl_u32(&value) : fallback;
}

// The caller's ptime, in our 20 ms frames: 40 and 60 ms are kept, anything
// else is sent as 20.
int framesPerPacket(const struct sdp_media *media)
{
    const char *ptime = sdp_media_rattr(media, sdp_attr_ptime);
    const long ms = ptime ? std::strtol(ptime, nullptr, 10) : long(PtimeMs);
    return ms == 40 || ms == 60 ? int(ms / long(PtimeMs)) : 1;
}

CodecFormat chosenFormat(const struct sdp_media *media, Codec codec)
{
    const struct sdp_format *theirs = formatOf(media, false, codec);
    CodecFormat format;
    format.codec = codec;
    format.payloadType = theirs->pt;
    format.framesPerPacket = framesPerPacket(media);
    if (codec == Codec::Opus)
        format.maxPlaybackRate = int(formatParameter(theirs, "maxplaybackrate", 48000));
    return format;
}

std::string codecList(const std::vector<Codec> &codecs)
{
    std::string list;
    for (Codec codec : codecs)
        list += (list.empty() ? "" : ", ") + std::string(codecName(codec));
    return list;
}

Refusal refuse(uint16_t status, std::string reason)
{
    return Refusal{status, std::move(reason)};
}

bool collectKey(const char *, const char *value, void *arg)
{
    static_cast<std::vector<std::string> *>(arg)->push_back(value ? value : "");
    return false;
}

std::vector<std::string> offeredKeys(const struct sdp_media *media)
{
    std::vector<std::string> values;
    sdp_media_rattr_apply(media, "crypto", collectKey, &values);
    return values;
}

std::string suiteList()
{
    return std::string(suiteName(SrtpSuite::AesCm128Sha1Tag80)) + " ou " + suiteName(SrtpSuite::AesCm128Sha1Tag32);
}

// Our RTP/SAVP offer is answered in RTP/SAVP (RFC 3264): with a key for one
// of our lines, at its tag and suite, and nothing else.
Refusal checkAnsweredKeys(const struct sdp_media *media, const std::vector<SdesKey> &ourKeys)
{
    const std::vector<std::string> values = offeredKeys(media);
    if (values.empty())
        return refuse(488, "a resposta não traz chave SRTP, e oferecemos só RTP/SAVP (a=crypto " + suiteList() + ")");
    const std::optional<SdesKey> theirs = firstUsableKey(values);
    const bool ours = theirs && std::any_of(ourKeys.begin(), ourKeys.end(), [&](const SdesKey &key) {
                          return key.tag == theirs->tag && key.suite == theirs->suite;
                      });
    if (!ours)
        return refuse(488,
                      "a resposta escolheu uma chave SRTP que não oferecemos (a=crypto " + suiteList() +
                          ", nas etiquetas da oferta)");
    return {};
}

// Keys sent in the clear are published: whoever saw the INVITE could hear
// the call, so such an offer is refused rather than trusted.
Refusal checkEncryption(const struct sdp_media *media, const SipSettings &settings, const std::string &clearHop,
                        const std::vector<SdesKey> &ourKeys)
{
    const bool secureProfile = std::string_view(sdp_media_proto(media)) == sdp_proto_rtpsavp;
    // Whatever the setting: answering would carry on a call whose key
    // anyone on the path has read.
    if (!offeredKeys(media).empty() && !clearHop.empty())
        return refuse(488,
                      "chave SRTP em transporte sem TLS: ela seria publicada; use TLS em todos os trechos (trecho " +
                          clearHop + ")");
    if (!ourKeys.empty())
        return checkAnsweredKeys(media, ourKeys);
    if (settings.mediaEncryption == MediaEncryption::None)
        return secureProfile ? refuse(488, "SRTP não habilitado (sip.media_encryption = none)") : Refusal{};
    const bool keyed = firstUsableKey(offeredKeys(media)).has_value();
    if (!keyed && settings.mediaEncryption == MediaEncryption::SdesRequired)
        return refuse(488, "sip.media_encryption = sdes-required exige SRTP (a=crypto " + suiteList() + ", sobre TLS)");
    if (!keyed && secureProfile)
        return refuse(488, "a oferta RTP/SAVP não traz chave SRTP utilizável (a=crypto " + suiteList() + ")");
    return {};
}

// Every check of a decoded description, before any of it is used.
Refusal check(const struct sdp_media *media, const SipSettings &settings, const std::string &clearHop,
              const std::vector<SdesKey> &ourKeys)
{
    if (sdp_media_rport(media) == 0)
        return refuse(488, "a oferta não tem áudio em RTP/AVP nem RTP/SAVP");
    const struct sa *rtp = sdp_media_raddr(media);
    if (sa_af(rtp) == AF_UNSPEC)
        return refuse(488, "a oferta não diz o endereço de mídia (linha c=)");
    // c=0.0.0.0 is the old way to hold: nothing is sent there.
    if (sa_isset(rtp, SA_ADDR) && !settings.allows(ipOf(*rtp)))
        return refuse(488, "endereço de mídia " + addressText(*rtp, false) + " fora de sip.allow");
    const bool common = std::any_of(settings.codecs.begin(), settings.codecs.end(),
                                    [&](Codec codec) { return offers(media, codec); });
    if (!common)
        return refuse(488, "nenhum codec em comum (aceitos: " + codecList(settings.codecs) + ")");
    return checkEncryption(media, settings, clearHop, ourKeys);
}

int addFormat(struct sdp_media *media, Codec codec)
{
    const CodecFacts &facts = factsOf(codec);
    const std::string id = std::to_string(facts.payloadType);
    return sdp_format_add(nullptr, media, false, id.c_str(), facts.name, uint32_t(facts.rtpClock),
                          uint8_t(facts.sdpChannels), nullptr, nullptr, nullptr, false,
                          codec == Codec::Opus ? OpusParameters : nullptr);
}

} // namespace

int ourPayloadType(Codec codec)
{
    return factsOf(codec).payloadType;
}

OurOffer ourOffer(MediaEncryption encryption, Transport firstHop)
{
    const bool overTls = firstHop == Transport::Tls;
    if (encryption == MediaEncryption::SdesRequired && !overTls)
        return {false,
                std::string("sip.media_encryption = sdes-required exige SRTP, e a chave só vai por TLS: a "
                            "chamada iria por ") +
                    transportName(firstHop) + "; disque por TLS (transport=tls ou sips:)"};
    return {overTls && encryption != MediaEncryption::None, {}};
}

int offerOnly(struct sdp_media *media, Codec chosen, const std::vector<Codec> &codecs)
{
    for (Codec codec : codecs) {
        struct sdp_format *format = formatOf(media, true, codec);
        if (codec != chosen && format)
            mem_deref(format);
        if (codec == chosen && !format) {
            if (const int err = addFormat(media, codec))
                return err;
        }
    }
    return 0;
}

int describeLine(struct sdp_session **session, struct sdp_media **media, const struct sa &local, uint16_t rtpPort,
                 const std::vector<Codec> &codecs, const char *profile)
{
    int err = sdp_session_alloc(session, &local);
    if (!err)
        err = sdp_media_add(media, *session, sdp_media_audio, rtpPort, profile);
    // Decoding an offer makes the media's profile the one offered.
    if (!err)
        err = sdp_media_set_alt_protos(*media, 2, sdp_proto_rtpavp, sdp_proto_rtpsavp);
    for (Codec codec : codecs) {
        if (!err)
            err = addFormat(*media, codec);
    }
    if (!err)
        err = sdp_format_add(nullptr, *media, false, OurEventPayloadType, telev_rtpfmt, 8000, 1, nullptr, nullptr,
                             nullptr, false, "0-15");
    if (!err && std::find(codecs.begin(), codecs.end(), Codec::Opus) != codecs.end())
        err = sdp_format_add(nullptr, *media, false, OurWideEventPayloadType, telev_rtpfmt,
                             uint32_t(factsOf(Codec::Opus).rtpClock), 1, nullptr, nullptr, nullptr, false, "0-15");
    if (!err)
        err = sdp_media_set_lattr(*media, true, sdp_attr_ptime, "%u", PtimeMs);
    return err;
}

OfferCheck checkOffer(const SipSettings &settings, const struct sa &local, uint16_t rtpPort, struct mbuf *sdp,
                      const std::string &clearHop, const std::vector<SdesKey> &ourKeys)
{
    struct sdp_session *scratch = nullptr;
    struct sdp_media *media = nullptr;
    OfferCheck result;
    if (describeLine(&scratch, &media, local, rtpPort, settings.codecs) != 0) {
        mem_deref(scratch);
        result.refusal = refuse(500, "falta memória para descrever a mídia");
        return result;
    }
    // libre reads the body from the buffer's position; the message keeps its own.
    const size_t position = sdp->pos;
    // Read as an offer even when it answers ours: libre matches an answer
    // against the offer its session made, and the scratch copy made none.
    // What is checked is the same either way.
    const int err = sdp_decode(scratch, sdp, true);
    sdp->pos = position;
    if (err)
        result.refusal = refuse(488, "SDP ilegível");
    else if (Refusal refused = check(media, settings, clearHop, ourKeys))
        result.refusal = std::move(refused);
    else
        result.choice = applyChoice(media, settings);
    mem_deref(scratch);
    return result;
}

MediaChoice applyChoice(struct sdp_media *media, const SipSettings &settings)
{
    MediaChoice choice;
    choice.format = chosenFormat(media, *std::find_if(settings.codecs.begin(), settings.codecs.end(),
                                                      [&](Codec codec) { return offers(media, codec); }));
    // The caller's events at the chosen codec's clock, else at any.
    const struct sdp_format *events =
        sdp_media_format(media, false, nullptr, -1, telev_rtpfmt, choice.format.clockRate(), -1);
    if (!events)
        events = sdp_media_rformat(media, telev_rtpfmt);
    choice.eventPayloadType = events ? events->pt : -1;
    choice.rtp = *sdp_media_raddr(media);
    sdp_media_raddr_rtcp(media, &choice.rtcp);
    if (settings.mediaEncryption != MediaEncryption::None)
        choice.callerKey = firstUsableKey(offeredKeys(media));
    // rdir is the caller's direction seen from our side: RECVONLY when it
    // only sends (sendonly), the usual hold.
    const enum sdp_dir offered = sdp_media_rdir(media);
    choice.held = !sa_isset(&choice.rtp, SA_ADDR) || offered == SDP_RECVONLY || offered == SDP_INACTIVE;
    sdp_media_set_ldir(media, choice.held ? SDP_INACTIVE : SDP_SENDRECV);
    choice.direction = choice.held ? SDP_INACTIVE : offered;
    return choice;
}

} // namespace TarvikSip
