// G.722 at 64 kbit/s through spandsp, with spandsp's concealment on the
// decoded 16 kHz audio.
#include "CodecFactory.h"

#include "Concealment.h"
#include "SpandspHeaders.h"

namespace TarvikSip {

namespace {

constexpr int BitRate = 64000;
constexpr int G722PayloadType = factsOf(Codec::G722).payloadType;

// Coding adapts to the audio before it, so one state runs through the whole stream and frames must
// come in order.
class G722Encoder final : public AudioEncoder
{
public:
    explicit G722Encoder(const CodecFormat &format)
        : AudioEncoder(format)
    {
        // Options 0: 16 kHz input and one code per byte.
        g722_encode_init(&state, BitRate, 0);
    }

private:
    int encode(const int16_t *pcm, int samples, uint8_t *out, int capacity) override
    {
        // Two samples make a byte: the longest packet, 960 samples, gives 480 bytes, just
        // MaxPayloadBytes.
        if (samples / 2 > capacity)
            return -1;
        return g722_encode(&state, out, pcm, samples);
    }
    // The state is plain data (band filters and predictors).
    void copyStateFrom(const AudioEncoder &other) override
    {
        // The cast holds only because continueFrom() asks for an encoder of the same format.
        state = static_cast<const G722Encoder &>(other).state;
    }

    g722_encode_state_t state;
};

class G722Decoder final : public AudioDecoder
{
public:
    G722Decoder()
    {
        g722_decode_init(&state, BitRate, 0);
    }

private:
    // Two samples a byte.
    int decode(int payloadType, const uint8_t *bytes, int size, int16_t *out, int capacity) override
    {
        // Refused before decoding, so that a bad payload leaves the decoder's state as it was. 160
        // bytes need room for 320 samples.
        if (payloadType != G722PayloadType || size <= 0 || size * 2 > capacity)
            return -1;
        const int samples = g722_decode(&state, out, bytes, size);
        concealment.heard(out, samples);
        return samples;
    }
    void conceal(int16_t *out, int samples, const uint8_t *, int) override
    {
        // Only the concealment moves on; the decoder's state waits for the next packet that
        // arrives.
        concealment.fill(out, samples);
    }

    g722_decode_state_t state;
    Concealment concealment;
};

} // namespace

std::unique_ptr<AudioEncoder> makeG722Encoder(const CodecFormat &format)
{
    return std::make_unique<G722Encoder>(format);
}

std::unique_ptr<AudioDecoder> makeG722Decoder()
{
    return std::make_unique<G722Decoder>();
}

} // namespace TarvikSip
