// The media of one call: its guarded socket (MediaSocket), the line's SDP
// description and the choice checked into it, the playout (jitter buffer,
// decoder, concealment), the line's own encoder, the digits (CallDigits:
// RFC 4733 events, in-band tones, and the INFO digits the dialog hands on)
// and the audio counters. Lives on the SIP thread.
#pragma once

#include "AudioCodec.h"
#include "CallDigits.h"
#include "LibreHandle.h"
#include "LineContext.h"
#include "LinePlayout.h"
#include "MediaOffer.h"
#include "MediaSocket.h"
#include "SipStats.h"
#include "SrtpSession.h"

#include <algorithm>
#include <memory>
#include <vector>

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
    // keyedOffer: the description is our offer, RTP/SAVP with a key of ours
    // for each suite, kept until the answer takes one (refused, 500, when
    // no key can be made).
    Refusal open(bool keyedOffer = false);
    // Audio flows from the answer on: until then every packet is dropped.
    void start();
    // An empty datagram from each of our media ports to the caller's, sent
    // before the caller knows where to send: a router in front of us then
    // maps our ports as our SDP names them. Had the caller's first packet
    // come first, the router would have kept its entry, taken our port for
    // it and mapped our packets from another, which the caller drops.
    void openRouterMapping();

    // A caller's description (an offer, or the answer to ours), checked
    // against this stream, and against the keys our offer carried, before
    // any of it is applied.
    OfferCheck check(struct mbuf *description, const std::string &clearHop) const;
    // The SRTP contexts a checked choice needs, made before anything
    // changes: null when the caller's key and suite are those in use (or it
    // sent none). Our key stays while the suite does; an answer to our keyed
    // offer gets the key we offered at its tag. Refused (500) when no key of
    // ours can be made.
    Refusal prepareSrtp(const MediaChoice &checked, std::unique_ptr<SrtpSession> &next) const;
    // A checked offer (or answer) goes into the line's description, which
    // then names the chosen codec alone and our key, when there is one.
    void apply(struct mbuf *description, bool isOffer, const MediaChoice &checked, std::unique_ptr<SrtpSession> next);
    // The line's description, as an offer of ours or as our answer.
    int encode(struct mbuf **description, bool isOffer) const;
    bool encrypted() const { return socket.encryption() != nullptr; }
    // Our offer carries keys of ours, not yet answered.
    bool offersKeys() const { return !offeredKeys.empty(); }

    // A digit the caller sent in a SIP INFO. From the first one on, the
    // call's audio is no longer searched for tones; should that search have
    // just found the same digit, it is not reported twice.
    void reportInfoDigit(char digit);

    // The 20 ms clock: the next received frame (null when none is ready),
    // then what the caller is to hear: a mix this line encodes itself, or
    // a payload the room encoded once for all who hear the same.
    const AudioFrame *takeFrame();
    // The rate the line's audio runs at while it flows, else 0.
    int audioRate() const;
    // The line's encoding while it sends, else null.
    const CodecFormat *sendingFormat() const;
    // The payload sent, or null (none due yet, or the line sends nothing).
    const Payload *sendFrame(const AudioFrame &frame);
    void sendPayload(const Payload &payload);
    // The line's own encoder goes on from where shared (of the same format)
    // is, so that leaving the room's shared stream makes no break.
    void continueFrom(const AudioEncoder &shared);

    // The audio counters, and while audio flows the codec, address,
    // direction and encryption.
    LineStats stats() const;
    // The counters alone: what stays on show once the call has ended.
    LineStats counts() const;

    // When (tmr_jiffies) the caller was last heard: its latest RTP or RTCP
    // that passed the guards (STUN does not count), or the latest
    // restartSilence(), whichever came later.
    uint64_t heardAt() const { return std::max(socket.heardAt(), silenceRestartedMs); }
    void restartSilence();
    // We hear the caller: it does not hold.
    bool hearsCaller() const { return negotiated.hears(); }

private:
    void receive(const struct rtp_header &header, struct mbuf *packet);
    void applyKeys(const std::optional<SdesKey> &callerKey, std::unique_ptr<SrtpSession> next);
    Refusal offerKeys();
    void forgetOfferedKeys();
    void receiveAudio(const struct rtp_header &header, struct mbuf *packet);
    void echoAudio(const struct rtp_header &header, struct mbuf *packet);
    void receiveTelephoneEvent(const struct rtp_header &header, struct mbuf *packet);
    void useFormat(const CodecFormat &format);
    // Starts a new stream: the old one's losses stay counted.
    void restartStream();
    void followSource(uint32_t ssrc);

    const int port;
    LineContext &context;
    const struct sa localAddress;
    const struct sa advertisedAddress;
    bool flowing = false;
    LineStats counters;

    LibreHandle<struct sdp_session> sdp;
    struct sdp_media *sdpMedia = nullptr; // sdp's only media, which it owns
    LinePlayout playout;
    std::unique_ptr<AudioEncoder> encoder;
    std::unique_ptr<CallDigits> digits;
    LibreHandle<struct mbuf> outgoing;

    MediaChoice negotiated;
    std::vector<SdesKey> offeredKeys; // our offer's, until its answer
    bool firstSent = true;
    uint32_t timestamp = 0;
    uint32_t lastSsrc = 0;
    uint64_t silenceRestartedMs = 0;

    // Last, so that it goes first: no packet reaches what its handler uses
    // once that is gone, and the pair goes back to the pool.
    MediaSocket socket;
};

} // namespace TarvikSip
