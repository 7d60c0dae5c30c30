// The lines' codecs: what a tone keeps through each, packets of several
// frames, concealment of a lost frame, and an encoder handed from a shared
// stream to a line's own and back with no break in what the member hears.
#include "AudioCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

using TarvikSip::AudioDecoder;
using TarvikSip::AudioEncoder;
using TarvikSip::AudioFrame;
using TarvikSip::Codec;
using TarvikSip::CodecFormat;
using TarvikSip::Payload;

namespace {

CodecFormat formatOf(Codec codec, int framesPerPacket = 1)
{
    CodecFormat format;
    format.codec = codec;
    format.payloadType = codec == Codec::Opus ? 111 : codec == Codec::G722 ? 9 : codec == Codec::Pcma ? 8 : 0;
    format.framesPerPacket = framesPerPacket;
    return format;
}

// A sum of tones, frame by frame, at the codec's rate.
struct Tones
{
    std::vector<double> frequencies;
    double amplitude = 8000;

    AudioFrame frame(int tick, int rate) const
    {
        AudioFrame frame;
        frame.rate = rate;
        for (int i = 0; i < frame.size(); ++i) {
            const double t = double(tick * frame.size() + i) / rate;
            double value = 0;
            for (double frequency : frequencies)
                value += amplitude / double(frequencies.size()) * std::sin(2 * M_PI * frequency * t);
            frame[i] = int16_t(std::lround(value));
        }
        return frame;
    }
};

// The share of a signal's energy between low and high Hz, by the DFT's
// bins there (Parseval: both halves of the spectrum count).
double bandShare(const std::vector<int16_t> &signal, int rate, double low, double high)
{
    const std::size_t n = signal.size();
    double total = 0;
    for (int16_t sample : signal)
        total += double(sample) * sample;
    double inBand = 0;
    const auto first = std::size_t(std::ceil(low * double(n) / rate));
    const auto last = std::size_t(std::floor(high * double(n) / rate));
    for (std::size_t k = first; k <= last && k < n / 2; ++k) {
        double re = 0;
        double im = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double phase = 2 * M_PI * double(k) * double(i) / double(n);
            re += signal[i] * std::cos(phase);
            im -= signal[i] * std::sin(phase);
        }
        inBand += 2 * (re * re + im * im);
    }
    return total > 0 ? inBand / (double(n) * total) : 0;
}

std::vector<int16_t> decodeAll(AudioDecoder &decoder, const CodecFormat &format, const std::vector<Payload> &payloads)
{
    std::vector<int16_t> out;
    std::vector<int16_t> buffer(TarvikSip::MaxPacketSamples);
    for (const Payload &payload : payloads) {
        const int samples = decoder.decode(format.payloadType, payload.bytes.data(), payload.size, buffer.data(),
                                           int(buffer.size()));
        EXPECT_GT(samples, 0);
        out.insert(out.end(), buffer.begin(), buffer.begin() + std::max(samples, 0));
    }
    return out;
}

} // namespace

namespace {

struct ToneCase
{
    const char *name;
    Codec codec;
    double frequency;
    double minShare; // of the decoded energy in the tone's band, past the codec's start
};

class CodecTone : public testing::TestWithParam<ToneCase>
{
};

TEST_P(CodecTone, KeepsAToneInItsBand)
{
    const ToneCase &tone = GetParam();
    const CodecFormat format = formatOf(tone.codec);
    std::unique_ptr<AudioEncoder> encoder = AudioEncoder::create(format);
    std::unique_ptr<AudioDecoder> decoder = AudioDecoder::create(format);
    ASSERT_TRUE(encoder && decoder);
    const Tones source{{tone.frequency}};
    std::vector<Payload> payloads;
    for (int tick = 0; tick < 50; ++tick) {
        const Payload *payload = encoder->push(source.frame(tick, format.rate()));
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->clockTicks, format.clockPerFrame());
        payloads.push_back(*payload);
    }
    std::vector<int16_t> decoded = decodeAll(*decoder, format, payloads);
    ASSERT_EQ(decoded.size(), std::size_t(50 * TarvikSip::samplesPerFrame(format.rate())));
    decoded.erase(decoded.begin(), decoded.begin() + decoded.size() / 5);
    EXPECT_GE(bandShare(decoded, format.rate(), tone.frequency * 0.9, tone.frequency * 1.1), tone.minShare);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTone,
                         testing::Values(ToneCase{"Pcma1kHz", Codec::Pcma, 1000, 0.95},
                                         ToneCase{"Pcmu1kHz", Codec::Pcmu, 1000, 0.95},
                                         ToneCase{"G722At1kHz", Codec::G722, 1000, 0.95},
                                         ToneCase{"G722At6kHz", Codec::G722, 6000, 0.8},
                                         ToneCase{"Opus1kHz", Codec::Opus, 1000, 0.9},
                                         ToneCase{"Opus6kHz", Codec::Opus, 6000, 0.8}),
                         [](const testing::TestParamInfo<ToneCase> &info) { return std::string(info.param.name); });

TEST(AudioEncoder, PacksTheCallersPtimeIntoOnePacket)
{
    for (Codec codec : {Codec::Pcma, Codec::G722, Codec::Opus}) {
        const CodecFormat format = formatOf(codec, 3);
        std::unique_ptr<AudioEncoder> encoder = AudioEncoder::create(format);
        const Tones source{{440}};
        EXPECT_EQ(encoder->push(source.frame(0, format.rate())), nullptr) << codecName(codec);
        EXPECT_EQ(encoder->push(source.frame(1, format.rate())), nullptr) << codecName(codec);
        const Payload *payload = encoder->push(source.frame(2, format.rate()));
        ASSERT_NE(payload, nullptr) << codecName(codec);
        EXPECT_EQ(payload->clockTicks, 3 * format.clockPerFrame()) << codecName(codec);
        std::unique_ptr<AudioDecoder> decoder = AudioDecoder::create(format);
        EXPECT_EQ(decodeAll(*decoder, format, {*payload}).size(),
                  std::size_t(3 * TarvikSip::samplesPerFrame(format.rate())))
            << codecName(codec);
    }
}

} // namespace

namespace {

class EncoderHandOver : public testing::TestWithParam<Codec>
{
};

// The member that starts talking takes the shared stream's state: its own
// encoder then sends, byte for byte, what the shared one would have sent.
TEST_P(EncoderHandOver, OwnEncoderGoesOnAsTheSharedStream)
{
    const CodecFormat format = formatOf(GetParam());
    std::unique_ptr<AudioEncoder> shared = AudioEncoder::create(format);
    std::unique_ptr<AudioEncoder> own = AudioEncoder::create(format);
    const Tones mix{{700, 2300, 5100}};
    for (int tick = 0; tick < 20; ++tick)
        ASSERT_NE(shared->push(mix.frame(tick, format.rate())), nullptr);
    own->continueFrom(*shared);
    for (int tick = 20; tick < 40; ++tick) {
        const Payload *fromShared = shared->push(mix.frame(tick, format.rate()));
        const Payload *fromOwn = own->push(mix.frame(tick, format.rate()));
        ASSERT_TRUE(fromShared && fromOwn);
        ASSERT_EQ(std::vector<uint8_t>(fromOwn->bytes.begin(), fromOwn->bytes.begin() + fromOwn->size),
                  std::vector<uint8_t>(fromShared->bytes.begin(), fromShared->bytes.begin() + fromShared->size))
            << "tick " << tick;
    }
}

// Back from talking, the member's decoder holds the state of its own
// stream, and the shared stream's payloads were made from another state:
// the member goes back to the shared stream only in a pause of the mix, so
// that the difference dies away in silence. What it hears is measured
// against what its own encoder would have made of the same mix.
TEST_P(EncoderHandOver, BackToTheSharedStreamInAPauseMakesNoClick)
{
    const CodecFormat format = formatOf(GetParam());
    const int rate = format.rate();
    const int frameSamples = TarvikSip::samplesPerFrame(rate);
    std::unique_ptr<AudioEncoder> shared = AudioEncoder::create(format);
    std::unique_ptr<AudioEncoder> own = AudioEncoder::create(format);
    std::unique_ptr<AudioDecoder> member = AudioDecoder::create(format);
    std::unique_ptr<AudioDecoder> reference = AudioDecoder::create(format);
    const Tones others{{700, 2300, 5100}, 6000};
    const Tones self{{440, 1800}, 6000};
    std::vector<int16_t> heard;
    std::vector<int16_t> ideal;
    std::vector<int16_t> buffer(TarvikSip::MaxPacketSamples);
    auto play = [&](AudioDecoder &decoder, const Payload &payload, std::vector<int16_t> &out) {
        const int samples = decoder.decode(format.payloadType, payload.bytes.data(), payload.size, buffer.data(),
                                           int(buffer.size()));
        ASSERT_GT(samples, 0);
        out.insert(out.end(), buffer.begin(), buffer.begin() + samples);
    };
    // The member talks from 10 to 40; everyone pauses from 40 to 50, when
    // it goes back to the shared stream; the others talk again from 50.
    const int talkFrom = 10;
    const int talkUntil = 40;
    const int othersAgain = 50;
    for (int tick = 0; tick < 80; ++tick) {
        AudioFrame othersFrame = others.frame(tick, rate);
        if (tick >= talkUntil && tick < othersAgain)
            othersFrame.samples.fill(0);
        AudioFrame mix = othersFrame;
        const bool talking = tick >= talkFrom && tick < talkUntil;
        if (talking) {
            const AudioFrame voice = self.frame(tick, rate);
            for (int i = 0; i < mix.size(); ++i)
                mix[i] = int16_t(mix[i] + voice[i]);
        }
        if (tick == talkFrom)
            own->continueFrom(*shared);
        const Payload sharedPayload = *shared->push(mix);
        const Payload ownPayload = *own->push(othersFrame);
        play(*member, tick < talkFrom || tick >= talkUntil + 2 ? sharedPayload : ownPayload, heard);
        // The reference: one encoder all along, fed what the member is to hear.
        play(*reference, ownPayload, ideal);
    }
    // A click is a step larger than any the member was to hear.
    double error = 0;
    double signal = 0;
    int heardStep = 0;
    int idealStep = 0;
    for (std::size_t i = std::size_t(talkUntil * frameSamples); i < heard.size(); ++i) {
        error += double(heard[i] - ideal[i]) * (heard[i] - ideal[i]);
        signal += double(ideal[i]) * ideal[i];
        heardStep = std::max(heardStep, std::abs(heard[i] - heard[i - 1]));
        idealStep = std::max(idealStep, std::abs(ideal[i] - ideal[i - 1]));
    }
    const double errorDb = 10 * std::log10(std::max(error, 1.0) / signal);
    std::printf("%s: error %.1f dB below the signal; largest step %d (without the hand-over %d)\n",
                codecName(GetParam()), -errorDb, heardStep, idealStep);
    EXPECT_LE(errorDb, -20);
    EXPECT_LE(heardStep, idealStep * 1.05);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderHandOver, testing::Values(Codec::Pcma, Codec::G722, Codec::Opus),
                         [](const testing::TestParamInfo<Codec> &info) { return std::string(codecName(info.param)); });

} // namespace
