/*
 * Picks the encoder or decoder for a negotiated format, and gathers frames into packets for
 * whichever encoder was made.
 */
#include "AudioCodec.h"

#include "CodecFactory.h"

#include <algorithm>

namespace TarvikSip {

std::unique_ptr<AudioEncoder> AudioEncoder::create(const CodecFormat &format)
{
    switch (format.codec) {
    case Codec::Opus:
        return makeOpusEncoder(format);
    case Codec::G722:
        return makeG722Encoder(format);
    case Codec::Pcma:
    case Codec::Pcmu:
        break;
    }
    return makeG711Encoder(format);
}

std::unique_ptr<AudioDecoder> AudioDecoder::create(const CodecFormat &format)
{
    switch (format.codec) {
    case Codec::Opus:
        return makeOpusDecoder(format);
    case Codec::G722:
        return makeG722Decoder();
    case Codec::Pcma:
    case Codec::Pcmu:
        break;
    }
    return makeG711Decoder();
}

const Payload *AudioEncoder::push(const AudioFrame &frame)
{
    const int samples = frame.size();
    // Frames lie end to end: at 16 kHz the third goes to 2 * 320 = 640. Frames must keep one rate,
    // and framesPerPacket must not pass MaxFramesPerPacket, or this writes beyond pending.
    std::copy_n(frame.data(), samples, pending.begin() + pendingFrames * samples);
    if (++pendingFrames < codecFormat.framesPerPacket)
        return nullptr;
    const int total = pendingFrames * samples;
    pendingFrames = 0;
    payload.size = encode(pending.data(), total, payload.bytes.data(), MaxPayloadBytes);
    payload.clockTicks = codecFormat.clockPerFrame() * uint32_t(codecFormat.framesPerPacket);
    // Null also when encoding fails, and those frames are dropped. The payload is a member,
    // overwritten by the next full packet.
    return payload.size > 0 ? &payload : nullptr;
}

void AudioEncoder::continueFrom(const AudioEncoder &other)
{
    pending = other.pending;
    pendingFrames = other.pendingFrames;
    copyStateFrom(other);
}

} // namespace TarvikSip
