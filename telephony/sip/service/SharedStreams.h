// The rooms' encoded audio, tick by tick: every line that hears a room's
// shared mix gets the same payload, encoded once per encoding (a stream);
// a talker, who must not hear itself, gets a mix of its own, which its line
// encodes. A line that leaves a stream for a mix of its own takes the
// stream's encoder state with it, and one back from talking rejoins its
// stream once its own payloads have been the stream's for a while, so that
// its caller's decoder hears no break either way. No timer: MixClock calls
// send() once a tick, after the mix.
#pragma once

#include "AudioCodec.h"
#include "RoomMixer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace TarvikSip {

// A line's media as the streams send to it.
class StreamListener
{
public:
    virtual ~StreamListener() = default;
    // The line's encoding while it sends, else null.
    virtual const CodecFormat *sendingFormat() const = 0;
    // Encodes a mix of the line's own: the payload sent, or null (none due yet).
    virtual const Payload *sendFrame(const AudioFrame &frame) = 0;
    virtual void sendPayload(const Payload &payload) = 0;
    // The line's own encoder goes on from where shared (of its format) is.
    virtual void continueFrom(const AudioEncoder &shared) = 0;
};

class SharedStreams
{
public:
    // The listener of a port, or null when the port has no line or its line no media.
    using ListenerAt = std::vector<StreamListener *>; // by port
    // Own payloads equal to the stream's, in a row, before a line back from
    // talking rejoins it: the encoders' states have converged by then.
    static constexpr int SameTicksToRejoin = 5;

    // Ports are numbered 1..portCount.
    explicit SharedStreams(int portCount);
    ~SharedStreams();

    SharedStreams(const SharedStreams &) = delete;
    SharedStreams &operator=(const SharedStreams &) = delete;

    // Sends each port what mixer.mix() made for it. A port whose own stream
    // has become its shared one is told to rejoin it (mixer.rejoin()).
    void send(RoomMixer &mixer, const ListenerAt &listenerOf);
    // The streams of a room encoded at the last tick.
    int streamsOf(int room) const;

private:
    // What a stream's payload depends on: the mix, and the encoding (not the
    // payload type: it is in each line's own RTP header).
    struct StreamKey
    {
        SharedMix mix;
        Codec codec;
        int framesPerPacket;
        int maxPlaybackRate;

        auto operator<=>(const StreamKey &) const = default;
    };
    struct Stream
    {
        std::unique_ptr<AudioEncoder> encoder;
        const Payload *payload = nullptr; // this tick's, once encoded
        uint64_t tick = 0; // when it was last encoded
    };

    static StreamKey keyOf(const SharedMix &mix, const CodecFormat &format);
    // Lines that leave a stream for a mix of their own take its encoder's
    // state first, before the stream encodes this tick.
    void leaveStreams(const RoomMixer &mixer, const ListenerAt &listenerOf);
    void sendTo(std::size_t port, RoomMixer &mixer, StreamListener &listener, const CodecFormat &format);
    // Null when there is no memory for the stream's encoder.
    Stream *streamFor(const StreamKey &key, const CodecFormat &format);
    // This tick's payload of a stream, encoded once.
    const Payload *encodedOnce(Stream &stream, const AudioFrame &frame);
    // Its own mix is the shared one now, sample for sample: what differs is
    // the encoders' state, which shows in the payloads until it has died away.
    void noteRejoin(std::size_t port, RoomMixer &mixer, const Payload *own, const SharedMix &mix,
                    const CodecFormat &format, const AudioFrame &frame);

    std::map<StreamKey, Stream> streams;
    std::vector<std::optional<StreamKey>> streamOf; // by port: the stream it heard last tick
    std::vector<int> sameAsShared; // by port: ticks in a row its own payload was its stream's
    uint64_t ticks = 0;
};

} // namespace TarvikSip
