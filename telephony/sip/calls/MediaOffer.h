// A caller's SDP, checked before anything of it is applied: a line decodes
// it into a scratch description first, and only an offer that passes every
// check (media address inside sip.allow, a codec of ours, RTP audio, SRTP
// keys as sip.media_encryption wants them) reaches the line's own
// description. A refused offer changes nothing.
#pragma once

#include "AudioCodec.h"
#include "LibreHeaders.h"
#include "Refusal.h"
#include "SdesKeys.h"
#include "SipSettings.h"

namespace TarvikSip {

// What an accepted offer (or answer) gives the line.
struct MediaChoice
{
    CodecFormat format;
    int eventPayloadType = -1; // telephone-event, at the type the caller named; -1 without
    struct sa rtp
    {
    }; // where the caller sends and hears RTP; any address when it holds with c=0.0.0.0
    struct sa rtcp
    {
    };
    // The caller's SRTP key, when the media is to be encrypted.
    std::optional<SdesKey> callerKey;
    // What we do: send and hear, or neither while the caller holds.
    enum sdp_dir direction = SDP_SENDRECV;
    bool held = false;

    bool sends() const { return (direction & SDP_SENDONLY) != 0; }
    bool hears() const { return (direction & SDP_RECVONLY) != 0; }
};

// The packets we would rather take: 20 ms, one tick of the rooms' clock.
constexpr uint32_t PtimeMs = FrameMs;

// The payload type we offer a codec at (CodecFacts.h): the static one, or
// 111 for Opus.
int ourPayloadType(Codec codec);

// A line's own description: its RTP address and port, our codecs in order
// (Opus mono with in-band FEC, played up to 16 kHz), telephone events 0-15,
// 20 ms packets, RTP/AVP or RTP/SAVP as offered. The media is session's
// only one. profile is what our own offer names; libre has no setter for
// it, and decoding an offer makes it the one offered.
int describeLine(struct sdp_session **session, struct sdp_media **media, const struct sa &local, uint16_t rtpPort,
                 const std::vector<Codec> &codecs, const char *profile = sdp_proto_rtpavp);

struct OfferCheck
{
    Refusal refusal;
    MediaChoice choice;
};

// Decodes sdp (an offer, or the answer to ours) into a scratch copy of the
// line's description and checks it. clearHop: the hop of the message that
// was not TLS (firstClearHop), empty when none was, so that keys in it were
// not published on the way. ourKeys: the keys our offer carried, when sdp
// answers it: the answer must then take one of them, at its tag and suite;
// the key it is given, its own, is the choice's callerKey.
OfferCheck checkOffer(const SipSettings &settings, const struct sa &local, uint16_t rtpPort, struct mbuf *sdp,
                      const std::string &clearHop, const std::vector<SdesKey> &ourKeys = {});

// What our own offer (a call out) carries, as sip.media_encryption and the
// INVITE's first hop say: keys of ours only over TLS. Under sdes-required a
// call that could not be keyed is refused, with why, before anything leaves.
struct OurOffer
{
    bool keyed = false;
    std::string refusal; // empty: the call may go
};
OurOffer ourOffer(MediaEncryption encryption, Transport firstHop);

// The line's own formats become the chosen codec and telephone events, so
// that the answer names one codec and both directions use it.
int offerOnly(struct sdp_media *media, Codec chosen, const std::vector<Codec> &codecs);

// What the checked description holds: the choice for the line, the codec
// at the caller's payload type, ptime and maxplaybackrate. The answer's
// direction is set from it: inactive while held. The caller's key is taken
// when sip.media_encryption allows SRTP; the answer's own key is the line's.
MediaChoice applyChoice(struct sdp_media *media, const SipSettings &settings);

} // namespace TarvikSip
