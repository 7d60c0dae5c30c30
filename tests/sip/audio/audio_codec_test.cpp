// The lines' codecs: what a tone keeps through each, packets of several
// frames, the table's RTP clocks against what the codecs send, concealment
// of a lost frame, and an encoder handed from a shared stream to a line's
// own and back with no break in what the member hears.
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
    format.payloadType = TarvikSip::factsOf(codec).payloadType;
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

// The table's RTP clocks against what spandsp codes: G.711 and G.722 send one
// byte for each tick of an 8 kHz clock, whatever rate their audio runs at.
// That is why G.722's clock is 8000 though it samples at 16 kHz. (Opus's
// 48000 is held by the offers, which find it by name and clock.)
TEST(CodecFacts, FixedRateCodecsSendAByteForEachTickOfTheirClock)
{
    for (const TarvikSip::CodecFacts &facts : TarvikSip::CodecTable) {
        if (!facts.staticPayloadType)
            continue;
        const CodecFormat format = formatOf(facts.codec);
        std::unique_ptr<AudioEncoder> encoder = AudioEncoder::create(format);
        const Payload *payload = encoder->push(Tones{{440}}.frame(0, facts.audioRate));
        ASSERT_NE(payload, nullptr) << facts.name;
        EXPECT_EQ(uint32_t(payload->size), facts.ticksPerFrame()) << facts.name;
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
// that the difference dies away in silence. After the pause it must hear
// what a member that never left the shared stream hears, with no click.
TEST_P(EncoderHandOver, BackToTheSharedStreamInAPauseMakesNoClick)
{
    const CodecFormat format = formatOf(GetParam());
    const int rate = format.rate();
    const int frameSamples = TarvikSip::samplesPerFrame(rate);
    std::unique_ptr<AudioEncoder> shared = AudioEncoder::create(format);
    std::unique_ptr<AudioEncoder> own = AudioEncoder::create(format);
    std::unique_ptr<AudioDecoder> member = AudioDecoder::create(format);
    std::unique_ptr<AudioDecoder> stayed = AudioDecoder::create(format);
    const Tones others{{700, 2300, 5100}, 6000};
    const Tones self{{440, 1800}, 6000};
    std::vector<int16_t> heard;
    std::vector<int16_t> heardByStayed;
    std::vector<int16_t> buffer(TarvikSip::MaxPacketSamples);
    auto play = [&](AudioDecoder &decoder, const Payload &payload, std::vector<int16_t> &out) {
        const int samples = decoder.decode(format.payloadType, payload.bytes.data(), payload.size, buffer.data(),
                                           int(buffer.size()));
        ASSERT_GT(samples, 0);
        out.insert(out.end(), buffer.begin(), buffer.begin() + samples);
    };
    // The member talks from 10 to 40; everyone pauses from 40 to 50, and it
    // goes back to the shared stream at 42; the others talk again from 50.
    const int talkFrom = 10;
    const int talkUntil = 40;
    const int rejoin = 42;
    const int othersAgain = 50;
    for (int tick = 0; tick < 80; ++tick) {
        AudioFrame othersFrame = others.frame(tick, rate);
        if (tick >= talkUntil && tick < othersAgain)
            othersFrame.samples.fill(0);
        AudioFrame mix = othersFrame;
        if (tick >= talkFrom && tick < talkUntil) {
            const AudioFrame voice = self.frame(tick, rate);
            for (int i = 0; i < mix.size(); ++i)
                mix[i] = int16_t(mix[i] + voice[i]);
        }
        if (tick == talkFrom)
            own->continueFrom(*shared);
        const Payload sharedPayload = *shared->push(mix);
        const Payload ownPayload = *own->push(othersFrame);
        play(*member, tick < talkFrom || tick >= rejoin ? sharedPayload : ownPayload, heard);
        play(*stayed, sharedPayload, heardByStayed);
    }
    // From the others' return on: a click is a step larger than any the
    // member that stayed hears.
    double error = 0;
    double signal = 0;
    int heardStep = 0;
    int stayedStep = 0;
    for (std::size_t i = std::size_t(othersAgain * frameSamples); i < heard.size(); ++i) {
        error += double(heard[i] - heardByStayed[i]) * (heard[i] - heardByStayed[i]);
        signal += double(heardByStayed[i]) * heardByStayed[i];
        heardStep = std::max(heardStep, std::abs(heard[i] - heard[i - 1]));
        stayedStep = std::max(stayedStep, std::abs(heardByStayed[i] - heardByStayed[i - 1]));
    }
    // In the pause itself, the switch makes no pop.
    int loudestInPause = 0;
    for (std::size_t i = std::size_t(rejoin * frameSamples); i < std::size_t(othersAgain * frameSamples); ++i)
        loudestInPause = std::max(loudestInPause, std::abs(int(heard[i])));
    const double errorDb = 10 * std::log10(std::max(error, 1.0) / signal);
    std::printf("%s: %.1f dB from what the member that stayed hears; largest step %d (its %d); loudest sample "
                "in the pause after the switch %d\n",
                codecName(GetParam()), -errorDb, heardStep, stayedStep, loudestInPause);
    EXPECT_LE(errorDb, -30);
    EXPECT_LE(heardStep, stayedStep * 1.05);
    EXPECT_LE(loudestInPause, 100);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderHandOver, testing::Values(Codec::Pcma, Codec::G722, Codec::Opus),
                         [](const testing::TestParamInfo<Codec> &info) { return std::string(codecName(info.param)); });

} // namespace

namespace {

struct Concealed
{
    std::vector<int16_t> frame; // what stood in for the lost frame
    std::vector<int16_t> original; // what it would have been
};

// Something like a voiced vowel: a 140 Hz pitch with its harmonics, its
// loudness moving at 3 Hz. Opus codes the redundancy of active speech only,
// which a steady tone is not.
AudioFrame vowel(int tick, int rate)
{
    AudioFrame frame;
    frame.rate = rate;
    for (int i = 0; i < frame.size(); ++i) {
        const double t = double(tick * frame.size() + i) / rate;
        double value = 0;
        for (int harmonic = 1; harmonic <= 12 && 140.0 * harmonic < rate / 2.0; ++harmonic)
            value += std::sin(2 * M_PI * 140 * harmonic * t + harmonic) / harmonic;
        frame[i] = int16_t(std::lround(5000 * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) * value));
    }
    return frame;
}

// The vowel through codec with frame 20 (a loud one) lost; next: whether the
// decoder has the packet after the gap to conceal with.
Concealed concealOne(Codec codec, bool next)
{
    constexpr int Lost = 20;
    const CodecFormat format = formatOf(codec);
    const int samples = TarvikSip::samplesPerFrame(format.rate());
    std::unique_ptr<AudioEncoder> encoder = AudioEncoder::create(format);
    std::unique_ptr<AudioDecoder> lossy = AudioDecoder::create(format);
    std::unique_ptr<AudioDecoder> whole = AudioDecoder::create(format);
    std::vector<Payload> payloads;
    for (int tick = 0; tick <= Lost + 1; ++tick)
        payloads.push_back(*encoder->push(vowel(tick, format.rate())));
    Concealed result{std::vector<int16_t>(std::size_t(samples)), {}};
    std::vector<int16_t> buffer(TarvikSip::MaxPacketSamples);
    for (int tick = 0; tick <= Lost; ++tick) {
        const Payload &payload = payloads[std::size_t(tick)];
        const int decoded = whole->decode(format.payloadType, payload.bytes.data(), payload.size, buffer.data(),
                                          int(buffer.size()));
        if (tick == Lost) {
            result.original.assign(buffer.begin(), buffer.begin() + decoded);
            const Payload &after = payloads[Lost + 1];
            lossy->conceal(result.frame.data(), samples, next ? after.bytes.data() : nullptr, next ? after.size : 0);
        } else {
            (void)lossy->decode(format.payloadType, payload.bytes.data(), payload.size, buffer.data(),
                                int(buffer.size()));
        }
    }
    return result;
}

double energy(const std::vector<int16_t> &samples)
{
    return std::accumulate(samples.begin(), samples.end(), 0.0,
                           [](double total, int16_t sample) { return total + double(sample) * sample; });
}

double errorEnergy(const Concealed &concealed)
{
    double total = 0;
    for (std::size_t i = 0; i < concealed.frame.size(); ++i)
        total += double(concealed.frame[i] - concealed.original[i]) * (concealed.frame[i] - concealed.original[i]);
    return total;
}

class Concealment : public testing::TestWithParam<Codec>
{
};

// A lost frame is made up from the audio before it, not silenced.
TEST_P(Concealment, LostFrameIsConcealedNotSilenced)
{
    const Concealed concealed = concealOne(GetParam(), false);
    EXPECT_GT(energy(concealed.frame), 0.3 * energy(concealed.original));
    EXPECT_LT(errorEnergy(concealed), energy(concealed.original));
}

INSTANTIATE_TEST_SUITE_P(Codecs, Concealment, testing::Values(Codec::Pcma, Codec::Pcmu, Codec::G722, Codec::Opus),
                         [](const testing::TestParamInfo<Codec> &info) { return std::string(codecName(info.param)); });

// The packet after the gap carries the lost frame at a lower rate: rebuilt
// from it, the frame is closer to what was said than a guess from before.
TEST(Concealment, OpusRebuildsTheLostFrameFromTheNextPacket)
{
    const Concealed rebuilt = concealOne(Codec::Opus, true);
    const Concealed guessed = concealOne(Codec::Opus, false);
    EXPECT_LT(errorEnergy(rebuilt), 0.5 * errorEnergy(guessed));
}

} // namespace
