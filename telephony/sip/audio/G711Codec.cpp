// G.711 through spandsp's tables, and spandsp's concealment (a pitch
// period of the last good audio, repeated and faded) for lost frames.
#include "CodecFactory.h"

#include "Concealment.h"
#include "SpandspHeaders.h"

#include <array>

namespace TarvikSip {

namespace {

constexpr int PcmaPayloadType = factsOf(Codec::Pcma).payloadType;
constexpr int PcmuPayloadType = factsOf(Codec::Pcmu).payloadType;

// Every byte of a law, decoded once by spandsp: a lookup a sample then,
// where spandsp's own decoding branches on every one (a third of a G.711
// room's work, by callgrind).
using DecodeTable = std::array<int16_t, 256>;

DecodeTable tableOf(int16_t (*decodeByte)(uint8_t))
{
    DecodeTable table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = decodeByte(uint8_t(byte));
    return table;
}

const DecodeTable &decodeTableFor(int payloadType)
{
    static const DecodeTable Alaw = tableOf(alaw_to_linear);
    static const DecodeTable Ulaw = tableOf(ulaw_to_linear);
    return payloadType == PcmaPayloadType ? Alaw : Ulaw;
}

class G711Encoder final : public AudioEncoder
{
public:
    explicit G711Encoder(const CodecFormat &format)
        : AudioEncoder(format)
        , alaw(format.codec == Codec::Pcma)
    { }

private:
    int encode(const int16_t *pcm, int samples, uint8_t *out, int capacity) override
    {
        if (samples > capacity)
            return -1;
        for (int i = 0; i < samples; ++i)
            out[i] = alaw ? linear_to_alaw(pcm[i]) : linear_to_ulaw(pcm[i]);
        return samples;
    }
    // Nothing to copy: each sample is coded on its own.
    void copyStateFrom(const AudioEncoder &) override { }

    bool alaw;
};

class G711Decoder final : public AudioDecoder
{
private:
    // Either law is taken: a caller that offered both may send the other.
    int decode(int payloadType, const uint8_t *bytes, int size, int16_t *out, int capacity) override
    {
        if ((payloadType != PcmaPayloadType && payloadType != PcmuPayloadType) || size <= 0 || size > capacity)
            return -1;
        const DecodeTable &table = decodeTableFor(payloadType);
        for (int i = 0; i < size; ++i)
            out[i] = table[bytes[i]];
        concealment.heard(out, size);
        return size;
    }
    void conceal(int16_t *out, int samples, const uint8_t *, int) override
    {
        concealment.fill(out, samples);
    }

    Concealment concealment;
};

} // namespace

std::unique_ptr<AudioEncoder> makeG711Encoder(const CodecFormat &format)
{
    return std::make_unique<G711Encoder>(format);
}

std::unique_ptr<AudioDecoder> makeG711Decoder()
{
    return std::make_unique<G711Decoder>();
}

} // namespace TarvikSip
