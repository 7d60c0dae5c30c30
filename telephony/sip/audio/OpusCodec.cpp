// Opus through libopus, mono at the room's 16 kHz, with in-band FEC both
// ways: a lost packet is rebuilt from the redundancy the next one carries,
// or concealed by libopus when that is missing too.
#include "CodecFactory.h"

#include <opus/opus.h>

#include <cstring>

namespace TarvikSip {

namespace {

// What libopus codes and decodes at: ours, not RTP's 48 kHz clock.
constexpr opus_int32 OpusRate = audioRateOf(Codec::Opus);
// Wideband speech with room for FEC.
constexpr opus_int32 BitRate = 24000;
// A bridge encodes for many: libopus's middle complexity keeps most of the
// quality at 40 % of the cost of complexity 8 and up (measured: 98 against
// 254 us a 20 ms frame).
constexpr int Complexity = 5;
// FEC is only spent on the loss the encoder expects: at this complexity,
// libopus codes it for voice from 10 % on (at 5 % it codes none).
constexpr int ExpectedLossPercent = 10;

struct FreeEncoder
{
    void operator()(OpusEncoder *encoder) const { opus_encoder_destroy(encoder); }
};
struct FreeDecoder
{
    void operator()(OpusDecoder *decoder) const { opus_decoder_destroy(decoder); }
};

opus_int32 bandwidthFor(int maxPlaybackRate)
{
    if (maxPlaybackRate <= 8000)
        return OPUS_BANDWIDTH_NARROWBAND;
    if (maxPlaybackRate <= 12000)
        return OPUS_BANDWIDTH_MEDIUMBAND;
    return OPUS_BANDWIDTH_WIDEBAND;
}

class OpusAudioEncoder final : public AudioEncoder
{
public:
    OpusAudioEncoder(const CodecFormat &format, OpusEncoder *made)
        : AudioEncoder(format)
        , encoder(made)
    { }

private:
    int encode(const int16_t *pcm, int samples, uint8_t *out, int capacity) override
    {
        const opus_int32 written = opus_encode(encoder.get(), pcm, samples, out, capacity);
        return written > 0 ? int(written) : -1;
    }
    // libopus keeps an encoder in one block without pointers into itself,
    // so that a copy of the block is a copy of the state.
    void copyStateFrom(const AudioEncoder &other) override
    {
        std::memcpy(encoder.get(), static_cast<const OpusAudioEncoder &>(other).encoder.get(),
                    std::size_t(opus_encoder_get_size(1)));
    }

    std::unique_ptr<OpusEncoder, FreeEncoder> encoder;
};

class OpusAudioDecoder final : public AudioDecoder
{
public:
    OpusAudioDecoder(int payloadType, OpusDecoder *made)
        : payloadType(payloadType)
        , decoder(made)
    { }

private:
    int decode(int type, const uint8_t *bytes, int size, int16_t *out, int capacity) override
    {
        if (type != payloadType || size <= 0)
            return -1;
        const int samples = opus_packet_get_nb_samples(bytes, size, OpusRate);
        if (samples <= 0 || samples > capacity)
            return -1;
        const int decoded = opus_decode(decoder.get(), bytes, size, out, capacity, 0);
        return decoded > 0 ? decoded : -1;
    }
    void conceal(int16_t *out, int samples, const uint8_t *next, int nextSize) override
    {
        // FEC rebuilds the frame just before next; longer gaps are concealed
        // up to it.
        if (next && nextSize > 0 && opus_decode(decoder.get(), next, nextSize, out, samples, 1) == samples)
            return;
        if (opus_decode(decoder.get(), nullptr, 0, out, samples, 0) != samples)
            std::memset(out, 0, sizeof(int16_t) * std::size_t(samples));
    }

    int payloadType;
    std::unique_ptr<OpusDecoder, FreeDecoder> decoder;
};

} // namespace

std::unique_ptr<AudioEncoder> makeOpusEncoder(const CodecFormat &format)
{
    int err = OPUS_OK;
    OpusEncoder *encoder = opus_encoder_create(OpusRate, 1, OPUS_APPLICATION_VOIP, &err);
    if (!encoder)
        return nullptr;
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(BitRate));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(Complexity));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(ExpectedLossPercent));
    opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(bandwidthFor(format.maxPlaybackRate)));
    return std::make_unique<OpusAudioEncoder>(format, encoder);
}

std::unique_ptr<AudioDecoder> makeOpusDecoder(const CodecFormat &format)
{
    int err = OPUS_OK;
    OpusDecoder *decoder = opus_decoder_create(OpusRate, 1, &err);
    if (!decoder)
        return nullptr;
    return std::make_unique<OpusAudioDecoder>(format.payloadType, decoder);
}

} // namespace TarvikSip
