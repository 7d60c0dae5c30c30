/*
 * Builds our side of an audio description with libre and judges the far side's description against
 * the settings. describeLine lays out a media line with the configured codecs and telephone
 * events. checkOffer decodes the received body into a throwaway session built the same way, lets
 * check look for a reason to refuse, and calls applyChoice only when there is none. applyChoice
 * relies on that order, since it takes a common codec for granted. offerOnly narrows the local
 * formats to one codec.
 */
#include "MediaOffer.h"

#include "SipAddress.h"

#include <algorithm>
#include <string>

namespace TarvikSip {

namespace {

constexpr uint32_t PtimeMs = 20;
constexpr int PcmaPayloadType = 8;
constexpr int PcmuPayloadType = 0;
constexpr const char *OurEventPayloadType = "101";

// Static payload types need no rtpmap line (RFC 3551), so the caller's
// format is found by its number, and by name where it maps a dynamic one.
bool offers(const struct sdp_media *media, Codec codec)
{
    const std::string id = std::to_string(payloadTypeOf(codec));
    // A body that lists 8 without an rtpmap matches Pcma by number; one that gives the codec's
    // name to 97 matches by name.
    return sdp_media_format(media, false, id.c_str(), -1, nullptr, -1, -1) != nullptr ||
        sdp_media_rformat(media, codecName(codec)) != nullptr;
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

// Every check of a decoded description, before any of it is used.
Refusal check(const struct sdp_media *media, const SipSettings &settings)
{
    // Port zero is how SDP turns a stream down, so there is nowhere to send audio.
    if (sdp_media_rport(media) == 0)
        return refuse(488, "a oferta não tem áudio em RTP/AVP");
    const struct sa *rtp = sdp_media_raddr(media);
    if (sa_af(rtp) == AF_UNSPEC)
        return refuse(488, "a oferta não diz o endereço de mídia (linha c=)");
    // c=0.0.0.0 is the old way to hold: nothing is sent there.
    if (sa_isset(rtp, SA_ADDR) && !settings.allows(ipOf(*rtp)))
        return refuse(488, "endereço de mídia " + addressText(*rtp, false) + " fora de sip.allow");
    // applyChoice repeats this search and dereferences the result without testing for the end, so
    // it may only run once this has passed.
    const bool common = std::any_of(settings.codecs.begin(), settings.codecs.end(),
                                    [&](Codec codec) { return offers(media, codec); });
    if (!common)
        return refuse(488, "nenhum codec em comum (aceitos: " + codecList(settings.codecs) + ")");
    return {};
}

int addFormat(struct sdp_media *media, Codec codec)
{
    const std::string id = std::to_string(payloadTypeOf(codec));
    return sdp_format_add(nullptr, media, false, id.c_str(), codecName(codec), 8000, 1, nullptr, nullptr, nullptr,
                          false, nullptr);
}

} // namespace

int payloadTypeOf(Codec codec)
{
    return codec == Codec::Pcma ? PcmaPayloadType : PcmuPayloadType;
}

// Works on the local formats of the listed codecs only, so the telephone events stay. With Pcma
// and Pcmu listed and Pcmu chosen, 8 is removed and 0 is kept, or added back if an earlier call
// removed it.
int offerOnly(struct sdp_media *media, Codec chosen, const std::vector<Codec> &codecs)
{
    for (Codec codec : codecs) {
        const auto *format = sdp_media_lformat(media, payloadTypeOf(codec));
        // Dropping the reference destroys the format, and its destructor unlinks it from the
        // media.
        if (codec != chosen && format)
            mem_deref(const_cast<struct sdp_format *>(format));
        if (codec == chosen && !format) {
            if (const int err = addFormat(media, codec))
                return err;
        }
    }
    return 0;
}

// The first error skips the remaining steps. The session may exist by then, so the caller releases
// it on failure too, as checkOffer does.
int describeLine(struct sdp_session **session, struct sdp_media **media, const struct sa &local, uint16_t rtpPort,
                 const std::vector<Codec> &codecs)
{
    int err = sdp_session_alloc(session, &local);
    if (!err)
        err = sdp_media_add(media, *session, sdp_media_audio, rtpPort, sdp_proto_rtpavp);
    for (Codec codec : codecs) {
        if (!err)
            err = addFormat(*media, codec);
    }
    if (!err)
        err = sdp_format_add(nullptr, *media, false, OurEventPayloadType, telev_rtpfmt, 8000, 1, nullptr, nullptr,
                             nullptr, false, "0-15");
    if (!err)
        err = sdp_media_set_lattr(*media, true, sdp_attr_ptime, "%u", PtimeMs);
    return err;
}

OfferCheck checkOffer(const SipSettings &settings, const struct sa &local, uint16_t rtpPort, struct mbuf *sdp,
                      bool isOffer)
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
    const int err = sdp_decode(scratch, sdp, isOffer);
    sdp->pos = position;
    if (err)
        result.refusal = refuse(488, "SDP ilegível");
    else if (Refusal refused = check(media, settings))
        result.refusal = std::move(refused);
    else
        result.choice = applyChoice(media, settings);
    // The media goes with its session; the choice holds copies and outlives both.
    mem_deref(scratch);
    return result;
}

MediaChoice applyChoice(struct sdp_media *media, const SipSettings &settings)
{
    MediaChoice choice;
    // Our order decides, not the caller's: with Pcma before Pcmu in the settings, an offer of "0
    // 8" gives Pcma.
    choice.codec = *std::find_if(settings.codecs.begin(), settings.codecs.end(),
                                 [&](Codec codec) { return offers(media, codec); });
    const struct sdp_format *events = sdp_media_rformat(media, telev_rtpfmt);
    // The far side's own number for the events, which need not be our 101; -1 when it offers none.
    choice.eventPayloadType = events ? events->pt : -1;
    choice.rtp = *sdp_media_raddr(media);
    sdp_media_raddr_rtcp(media, &choice.rtcp);
    // rdir is the caller's direction seen from our side: RECVONLY when it
    // only sends (sendonly), the usual hold.
    const enum sdp_dir offered = sdp_media_rdir(media);
    // SDP_SENDONLY is not a hold: the caller only listens, so it still gets our audio.
    choice.held = !sa_isset(&choice.rtp, SA_ADDR) || offered == SDP_RECVONLY || offered == SDP_INACTIVE;
    sdp_media_set_ldir(media, choice.held ? SDP_INACTIVE : SDP_SENDRECV);
    choice.direction = choice.held ? SDP_INACTIVE : offered;
    return choice;
}

} // namespace TarvikSip
