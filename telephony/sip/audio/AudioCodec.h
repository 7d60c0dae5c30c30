// The codecs of a line's audio, both ways: G.711 (A-law, mu-law), G.722 and
// Opus, each through a maintained library (spandsp, libopus), with the
// concealment of lost audio that belongs to each. An encoder's state can be
// handed from one stream to another, so that a member who leaves the
// room's shared stream for a mix of its own hears no break.
#pragma once

#include "AudioFrame.h"
#include "CodecFacts.h"

#include <array>
#include <cstdint>
#include <memory>

namespace TarvikSip {

// What a line's audio is once negotiated.
struct CodecFormat
{
    Codec codec = Codec::Pcma;
    int payloadType = factsOf(Codec::Pcma).payloadType; // the caller's number for the codec, which we send with
    int framesPerPacket = 1; // 20 ms frames in each packet we send: the caller's ptime
    int maxPlaybackRate = 48000; // Opus: the most the caller plays (maxplaybackrate)

    // The rate the line's audio runs at: 16000 for G.722 and Opus.
    int rate() const { return factsOf(codec).audioRate; }
    // RTP's clock, which is not always the audio's rate (CodecFacts.h):
    // 48000 for Opus, 8000 for G.722 and G.711.
    int clockRate() const { return factsOf(codec).rtpClock; }
    uint32_t clockPerFrame() const { return factsOf(codec).ticksPerFrame(); }

    bool operator==(const CodecFormat &) const = default;
};

// A line's audio comes in AudioFrames, which hold only these two rates.
constexpr bool codecRatesFitFrames()
{
    for (const CodecFacts &facts : CodecTable) {
        if (facts.audioRate != NarrowRate && facts.audioRate != WideRate)
            return false;
    }
    return true;
}
static_assert(codecRatesFitFrames(), "every codec's audio rate is one an AudioFrame carries");

// The longest packet we take or send: 60 ms.
constexpr int MaxFramesPerPacket = 3;
constexpr int MaxPacketSamples = MaxSamplesPerFrame * MaxFramesPerPacket;
constexpr int MaxPayloadBytes = 480;

struct Payload
{
    std::array<uint8_t, MaxPayloadBytes> bytes{};
    int size = 0;
    uint32_t clockTicks = 0; // how far it moves the RTP timestamp
};

class AudioEncoder
{
public:
    // Null when memory runs out.
    static std::unique_ptr<AudioEncoder> create(const CodecFormat &format);
    virtual ~AudioEncoder() = default;

    const CodecFormat &format() const { return codecFormat; }
    // Takes 20 ms at the line's rate; a whole packet comes back once it has
    // format().framesPerPacket frames, else null.
    const Payload *push(const AudioFrame &frame);
    // From here on this encoder goes on as other (of the same format) would,
    // packet in progress included: what it sends continues other's stream.
    void continueFrom(const AudioEncoder &other);

protected:
    explicit AudioEncoder(const CodecFormat &format)
        : codecFormat(format)
    { }
    // Bytes written, or -1.
    virtual int encode(const int16_t *pcm, int samples, uint8_t *out, int capacity) = 0;
    virtual void copyStateFrom(const AudioEncoder &other) = 0;

private:
    CodecFormat codecFormat;
    std::array<int16_t, MaxPacketSamples> pending{};
    int pendingFrames = 0;
    Payload payload;
};

class AudioDecoder
{
public:
    // Null when memory runs out.
    static std::unique_ptr<AudioDecoder> create(const CodecFormat &format);
    virtual ~AudioDecoder() = default;

    // The samples a payload of payloadType holds, at the line's rate, or -1
    // when it is not audio of this codec that fits in capacity.
    virtual int decode(int payloadType, const uint8_t *bytes, int size, int16_t *out, int capacity) = 0;
    // Audio in place of samples that never came: next is the packet after
    // the gap when there is one (Opus carries the lost frame in it), else null.
    virtual void conceal(int16_t *out, int samples, const uint8_t *next, int nextSize) = 0;
};

} // namespace TarvikSip
