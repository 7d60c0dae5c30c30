/*
 * Hands each port its mix as a payload, encoding a shared mix once per tick however many ports
 * hear it. send() first lets leaving lines copy encoder state, then serves the ports, then drops
 * the streams that nobody used. The tick counter ties these steps together: a stream whose tick
 * equals it has already been encoded.
 */
#include "SharedStreams.h"

#include <algorithm>

namespace TarvikSip {

SharedStreams::SharedStreams(int portCount)
    : streamOf(std::size_t(portCount) + 1)
    , sameAsShared(std::size_t(portCount) + 1, 0)
{ }

SharedStreams::~SharedStreams() = default;

void SharedStreams::send(RoomMixer &mixer, const ListenerAt &listenerOf)
{
    // Counting starts at 1, so a new stream, with tick 0, is never taken for one already encoded.
    ++ticks;
    // Must come before the loop, which pushes this tick's frame into the shared encoders: a
    // leaving line needs their state as of the last tick.
    leaveStreams(mixer, listenerOf);
    for (std::size_t port = 1; port < streamOf.size(); ++port) {
        StreamListener *listener = listenerOf[port];
        const CodecFormat *format = listener ? listener->sendingFormat() : nullptr;
        if (format)
            sendTo(port, mixer, *listener, *format);
        else
            streamOf[port].reset();
    }
    // A stream also survives when only noteRejoin() encoded it, so a returning line can go on
    // comparing with the same encoder.
    std::erase_if(streams, [&](const auto &stream) { return stream.second.tick != ticks; });
}

void SharedStreams::leaveStreams(const RoomMixer &mixer, const ListenerAt &listenerOf)
{
    for (std::size_t port = 1; port < streamOf.size(); ++port) {
        if (!streamOf[port] || mixer.heardBy(int(port)).shared)
            continue;
        const auto stream = streams.find(*streamOf[port]);
        StreamListener *listener = listenerOf[port];
        if (stream != streams.end() && listener)
            listener->continueFrom(*stream->second.encoder);
    }
}

void SharedStreams::sendTo(std::size_t port, RoomMixer &mixer, StreamListener &listener, const CodecFormat &format)
{
    const MixedAudio &audio = mixer.heardBy(int(port));
    if (!audio.frame) {
        streamOf[port].reset();
        return;
    }
    if (!audio.shared) {
        const Payload *own = listener.sendFrame(*audio.frame);
        streamOf[port].reset();
        if (audio.rejoins)
            noteRejoin(port, mixer, own, *audio.rejoins, format, *audio.frame);
        else
            sameAsShared[port] = 0;
        return;
    }
    sameAsShared[port] = 0;
    const StreamKey key = keyOf(*audio.shared, format);
    Stream *stream = streamFor(key, format);
    if (!stream) {
        // No memory for the stream's encoder: the line encodes its own.
        listener.sendFrame(*audio.frame);
        streamOf[port].reset();
        return;
    }
    if (const Payload *payload = encodedOnce(*stream, *audio.frame))
        listener.sendPayload(*payload);
    streamOf[port] = key;
}

const Payload *SharedStreams::encodedOnce(Stream &stream, const AudioFrame &frame)
{
    if (stream.tick != ticks) {
        // A second push in one tick would advance the encoder twice for one frame. A null payload
        // is kept too, so later listeners do not push again.
        stream.payload = stream.encoder->push(frame);
        stream.tick = ticks;
    }
    return stream.payload;
}

void SharedStreams::noteRejoin(std::size_t port, RoomMixer &mixer, const Payload *own, const SharedMix &mix,
                               const CodecFormat &format, const AudioFrame &frame)
{
    Stream *stream = streamFor(keyOf(mix, format), format);
    const Payload *shared = stream ? encodedOnce(*stream, frame) : nullptr;
    // Sizes are compared first, so std::equal never reads past the shared payload's length.
    const bool same = own && shared && own->size == shared->size &&
        std::equal(own->bytes.begin(), own->bytes.begin() + own->size, shared->bytes.begin());
    sameAsShared[port] = same ? sameAsShared[port] + 1 : 0;
    if (sameAsShared[port] >= SameTicksToRejoin) {
        mixer.rejoin(int(port));
        sameAsShared[port] = 0;
    }
}

SharedStreams::StreamKey SharedStreams::keyOf(const SharedMix &mix, const CodecFormat &format)
{
    // Lines hearing one mix with the same codec but different framesPerPacket get separate
    // streams.
    return {mix, format.codec, format.framesPerPacket, format.maxPlaybackRate};
}

SharedStreams::Stream *SharedStreams::streamFor(const StreamKey &key, const CodecFormat &format)
{
    auto found = streams.find(key);
    if (found != streams.end())
        return &found->second;
    std::unique_ptr<AudioEncoder> encoder = AudioEncoder::create(format);
    if (!encoder)
        return nullptr;
    // Map entries do not move on insertion, so the pointer holds until send() erases the stream.
    return &streams.emplace(key, Stream{std::move(encoder), nullptr, 0}).first->second;
}

int SharedStreams::streamsOf(int room) const
{
    return int(std::count_if(streams.begin(), streams.end(),
                             [&](const auto &stream) { return stream.first.mix.room == room; }));
}

} // namespace TarvikSip
