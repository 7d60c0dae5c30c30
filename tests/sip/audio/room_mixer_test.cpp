// The room mixer: who hears whom, N-1 sums, saturation and the member
// modes; wideband rooms, the shared mix and the talkers' hysteresis.
#include "Resampler.h"
#include "RoomMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

using TarvikBoard::RoomMembers;
using TarvikLib::EnableMode;
using TarvikSip::AudioFrame;
using TarvikSip::NarrowRate;
using TarvikSip::Resampler;
using TarvikSip::RoomMixer;
using TarvikSip::SharedMix;
using TarvikSip::TalkDetector;
using TarvikSip::WideRate;

namespace {

constexpr int PortCount = 6;
constexpr EnableMode Off = EnableMode::Disabled;
constexpr EnableMode Listen = EnableMode::ListenOnly;
constexpr EnableMode Both = EnableMode::TalkAndListen;
constexpr EnableMode Talk = EnableMode::TalkOnly;

// A frame of amplitude a carries a * shape(i): the shape tells samples apart,
// so a mixer that mixed up sample positions would not pass.
int shape(int sample)
{
    return 1 + sample % 3;
}

AudioFrame frameOf(int amplitude, int rate = NarrowRate)
{
    AudioFrame frame;
    frame.rate = rate;
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<int16_t>(amplitude * shape(i));
    return frame;
}

std::vector<int> ratesOf(std::initializer_list<int> rates)
{
    std::vector<int> all{0};
    all.insert(all.end(), rates.begin(), rates.end());
    return all;
}

const std::vector<int> NarrowLines = ratesOf({NarrowRate, NarrowRate, NarrowRate, NarrowRate, NarrowRate, NarrowRate});

const AudioFrame &heardBy(const RoomMixer &mixer, int port)
{
    const AudioFrame *frame = mixer.heardBy(port).frame;
    EXPECT_NE(frame, nullptr) << "port " << port;
    static const AudioFrame None{};
    return frame ? *frame : None;
}

struct MixCase
{
    const char *name;
    RoomMembers rooms;
    // Per port 1..6: the amplitude it sends, or none for a line that sent nothing.
    std::array<std::optional<int>, PortCount> voices;
    // Per port 1..6: the amplitude it should hear, before saturation.
    std::array<int, PortCount> heard;
};

class RoomMixerTest : public testing::TestWithParam<MixCase>
{
};

TEST_P(RoomMixerTest, EachPortHearsTheOthersItMay)
{
    const MixCase &mixCase = GetParam();
    std::vector<AudioFrame> voices(PortCount + 1);
    std::vector<const AudioFrame *> received(PortCount + 1, nullptr);
    for (int port = 1; port <= PortCount; ++port) {
        if (const auto amplitude = mixCase.voices[port - 1]) {
            voices[port] = frameOf(*amplitude);
            received[port] = &voices[port];
        }
    }
    RoomMixer mixer(PortCount);
    mixer.setRooms(mixCase.rooms);
    mixer.mix(received, NarrowLines);

    for (int port = 1; port <= PortCount; ++port) {
        const AudioFrame &heard = heardBy(mixer, port);
        ASSERT_EQ(heard.rate, NarrowRate);
        for (int i = 0; i < heard.size(); ++i) {
            const int expected = std::clamp(mixCase.heard[port - 1] * shape(i),
                                            int(std::numeric_limits<int16_t>::min()),
                                            int(std::numeric_limits<int16_t>::max()));
            ASSERT_EQ(heard[i], expected) << "port " << port << ", sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, RoomMixerTest,
    testing::Values(MixCase{"NMinusOne",
                            {{1, {{1, Both}, {2, Both}, {3, Both}}}},
                            {100, 200, 400, 800, std::nullopt, std::nullopt},
                            {600, 500, 300, 0, 0, 0}},
                    MixCase{"SaturatesBothWays",
                            {{1, {{1, Both}, {2, Both}, {3, Both}}}, {2, {{4, Both}, {5, Both}, {6, Both}}}},
                            {8000, 8000, 8000, -8000, -8000, -8000},
                            {16000, 16000, 16000, -16000, -16000, -16000}},
                    MixCase{"Modes",
                            {{1, {{1, Both}, {2, Listen}, {3, Talk}, {4, Off}}}},
                            {100, 200, 400, 800, 1600, std::nullopt},
                            {400, 500, 0, 0, 0, 0}},
                    MixCase{"PortInTwoRoomsHearsEachTalkerOnce",
                            {{1, {{1, Both}, {2, Both}, {3, Both}}}, {2, {{1, Both}, {3, Both}, {4, Both}}}},
                            {100, 200, 400, 800, std::nullopt, std::nullopt},
                            {1400, 500, 1100, 500, 0, 0}},
                    MixCase{"TalkOnlyInTheSecondRoom",
                            {{1, {{1, Both}, {2, Both}}}, {2, {{1, Talk}, {3, Both}}}},
                            {100, 200, 400, std::nullopt, std::nullopt, std::nullopt},
                            {200, 100, 100, 0, 0, 0}},
                    MixCase{"LineInNoRoomHearsSilence",
                            {{1, {{1, Both}, {2, Both}}}},
                            {100, 200, 400, 800, 1600, 3200},
                            {200, 100, 0, 0, 0, 0}},
                    MixCase{"LineThatSentNothingAddsNothing",
                            {{1, {{1, Both}, {2, Both}, {3, Both}}}},
                            {100, std::nullopt, 400, std::nullopt, std::nullopt, std::nullopt},
                            {400, 500, 100, 0, 0, 0}},
                    MixCase{"RepeatedMemberKeepsItsLastMode",
                            {{1, {{1, Both}, {2, Both}, {2, Off}}}},
                            {100, 200, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                            {0, 0, 0, 0, 0, 0}},
                    MixCase{"PortsOutsideTheBoardAreIgnored",
                            {{1, {{0, Both}, {1, Both}, {2, Both}, {7, Both}}}},
                            {100, 200, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                            {200, 100, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<MixCase> &info) { return std::string(info.param.name); });

TEST(RoomMixer, NewRoomsReplaceTheOldOnes)
{
    RoomMixer mixer(PortCount);
    mixer.setRooms({{1, {{1, Both}, {2, Both}}}});
    const AudioFrame voice = frameOf(100);
    std::vector<const AudioFrame *> received(PortCount + 1, &voice);
    mixer.mix(received, NarrowLines);
    ASSERT_EQ(heardBy(mixer, 2), frameOf(100));

    mixer.setRooms({{5, {{2, Both}, {3, Both}}}});
    mixer.mix(received, NarrowLines);
    EXPECT_EQ(heardBy(mixer, 1), frameOf(0));
    EXPECT_EQ(heardBy(mixer, 2), frameOf(100));
    EXPECT_EQ(heardBy(mixer, 3), frameOf(100));
}

// Voices that change from tick to tick, so that a resampler's history shows.
AudioFrame voiceAt(int tick, int amplitude, int rate)
{
    AudioFrame frame = frameOf(amplitude + 7 * tick, rate);
    return frame;
}

// A member at 8 kHz and two at 16 kHz in one room: the room runs at 16 kHz,
// each wideband member hears exactly the others' sum, the narrowband one the
// wideband talker brought down, and none hears itself.
TEST(RoomMixer, NarrowAndWideMembersShareOneWidebandRoom)
{
    RoomMixer mixer(3);
    mixer.setRooms({{1, {{1, Both}, {2, Both}, {3, Both}}}});
    const std::vector<int> rates = ratesOf({WideRate, WideRate, NarrowRate});
    Resampler upOfNarrow(NarrowRate, WideRate);
    Resampler downOfWide(WideRate, NarrowRate);
    for (int tick = 0; tick < 20; ++tick) {
        const AudioFrame wide = voiceAt(tick, 300, WideRate);
        const AudioFrame narrow = voiceAt(tick, 500, NarrowRate);
        std::vector<const AudioFrame *> received{nullptr, &wide, nullptr, &narrow};
        mixer.mix(received, rates);

        AudioFrame narrowUp;
        upOfNarrow.convert(narrow, narrowUp);
        AudioFrame wideDown;
        downOfWide.convert(wide, wideDown);
        ASSERT_EQ(heardBy(mixer, 1), narrowUp) << "tick " << tick;
        const AudioFrame &silentMember = heardBy(mixer, 2);
        ASSERT_EQ(silentMember.rate, WideRate);
        for (int i = 0; i < silentMember.size(); ++i)
            ASSERT_EQ(silentMember[i], wide[i] + narrowUp[i]) << "tick " << tick << ", sample " << i;
        // Its own voice goes into the wideband sum and out again through
        // the same filters: what is left is the other talker, within the
        // rounding of two conversions.
        const AudioFrame &narrowMember = heardBy(mixer, 3);
        ASSERT_EQ(narrowMember.rate, NarrowRate);
        for (int i = 0; i < narrowMember.size(); ++i)
            ASSERT_NEAR(narrowMember[i], wideDown[i], 2) << "tick " << tick << ", sample " << i;
    }
    ASSERT_EQ(mixer.roomsAudio().size(), 1U);
    EXPECT_EQ(mixer.roomsAudio()[0].rate, WideRate);
}

TEST(RoomMixer, RoomOfNarrowbandLinesMixesAtEightKilohertz)
{
    RoomMixer mixer(2);
    mixer.setRooms({{1, {{1, Both}, {2, Both}}}});
    const AudioFrame voice = frameOf(100);
    mixer.mix({nullptr, &voice, nullptr}, ratesOf({NarrowRate, NarrowRate}));
    EXPECT_EQ(heardBy(mixer, 2), voice);
    EXPECT_EQ(mixer.roomsAudio()[0].rate, NarrowRate);
}

// Everyone who is not talking hears the one mix: the same frame, named by
// the same shared mix, per room and rate. Talkers hear their own.
TEST(RoomMixer, ListenersShareTheMixAndTalkersHaveTheirOwn)
{
    RoomMixer mixer(PortCount);
    mixer.setRooms({{7, {{1, Both}, {2, Both}, {3, Both}, {4, Listen}, {5, Both}, {6, Both}}}});
    const AudioFrame talker = frameOf(200, WideRate);
    const std::vector<int> rates = ratesOf({WideRate, WideRate, WideRate, WideRate, NarrowRate, NarrowRate});
    mixer.mix({nullptr, &talker, nullptr, nullptr, nullptr, nullptr, nullptr}, rates);

    EXPECT_FALSE(mixer.heardBy(1).shared);
    const SharedMix wideMix{7, WideRate};
    const SharedMix narrowMix{7, NarrowRate};
    for (int port : {2, 3, 4}) {
        EXPECT_EQ(mixer.heardBy(port).shared, wideMix) << "port " << port;
        EXPECT_EQ(mixer.heardBy(port).frame, mixer.heardBy(2).frame);
    }
    for (int port : {5, 6}) {
        EXPECT_EQ(mixer.heardBy(port).shared, narrowMix) << "port " << port;
        EXPECT_EQ(mixer.heardBy(port).frame, mixer.heardBy(5).frame);
    }
    EXPECT_EQ(heardBy(mixer, 2), talker);
    ASSERT_EQ(mixer.roomsAudio().size(), 1U);
    EXPECT_EQ(mixer.roomsAudio()[0].ownMixes, 1);
    EXPECT_EQ(mixer.roomsAudio()[0].sharing, 5);
}

TEST(RoomMixer, LinesInNoRoomShareSilenceAndPortsWithoutLinesHearNothing)
{
    RoomMixer mixer(3);
    mixer.setRooms({});
    mixer.mix({nullptr, nullptr, nullptr, nullptr}, ratesOf({NarrowRate, WideRate, 0}));
    EXPECT_EQ(mixer.heardBy(1).shared, (SharedMix{TarvikSip::NoRoom, NarrowRate}));
    EXPECT_EQ(heardBy(mixer, 2), frameOf(0, WideRate));
    EXPECT_EQ(mixer.heardBy(3).frame, nullptr);
}

// A member too quiet to be talking is not in the mix: 30 lines' noise would
// add up. One loud frame makes it a talker at once; it stays one through
// the pauses between words and leaves after half a second of quiet.
TEST(RoomMixer, TalkersComeAtOnceAndLeaveAfterTheHangover)
{
    RoomMixer mixer(2);
    mixer.setRooms({{1, {{1, Both}, {2, Both}}}});
    const std::vector<int> rates = ratesOf({NarrowRate, NarrowRate});
    const AudioFrame noise = frameOf(TalkDetector::KeepLevel / 3);
    const AudioFrame speech = frameOf(TalkDetector::StartLevel);
    const AudioFrame pause = frameOf(TalkDetector::KeepLevel / 4);

    mixer.mix({nullptr, &noise, nullptr}, rates);
    EXPECT_EQ(heardBy(mixer, 2), frameOf(0)) << "noise below the talk level is not mixed";
    EXPECT_TRUE(mixer.heardBy(1).shared);

    mixer.mix({nullptr, &speech, nullptr}, rates);
    EXPECT_EQ(heardBy(mixer, 2), speech) << "the first loud frame is heard";
    EXPECT_FALSE(mixer.heardBy(1).shared);

    for (int frame = 1; frame < TalkDetector::HangoverFrames; ++frame) {
        mixer.mix({nullptr, &pause, nullptr}, rates);
        ASSERT_EQ(heardBy(mixer, 2), pause) << "pause frame " << frame;
        ASSERT_FALSE(mixer.heardBy(1).shared) << "pause frame " << frame;
    }
    mixer.mix({nullptr, &pause, nullptr}, rates);
    EXPECT_EQ(heardBy(mixer, 2), frameOf(0));
    EXPECT_TRUE(mixer.heardBy(1).shared);
}

// Port 1 of three wideband members talks once and falls quiet for the
// hangover while port 2 talks on.
class BackFromTalking : public testing::Test
{
protected:
    void SetUp() override
    {
        mixer.setRooms({{1, {{1, Both}, {2, Both}, {3, Both}}}});
        mixer.mix({nullptr, &speech, &other, nullptr}, rates);
        ASSERT_FALSE(mixer.heardBy(1).shared);
        for (int frame = 0; frame < TalkDetector::HangoverFrames; ++frame)
            mixer.mix({nullptr, nullptr, &other, nullptr}, rates);
    }

    RoomMixer mixer{3};
    const std::vector<int> rates = ratesOf({WideRate, WideRate, WideRate});
    const AudioFrame speech = frameOf(200, WideRate);
    const AudioFrame other = frameOf(300, WideRate);
};

// Back from talking, a member hears the full mix through a mix of its own
// until the room pauses: only then does it go back to the shared stream.
TEST_F(BackFromTalking, RejoinsTheSharedMixInAPause)
{
    EXPECT_FALSE(mixer.heardBy(1).shared) << "port 2 still talks: no pause yet";
    EXPECT_EQ(mixer.heardBy(1).rejoins, (SharedMix{1, WideRate}));
    EXPECT_EQ(heardBy(mixer, 1), other);
    EXPECT_EQ(mixer.roomsAudio()[0].ownMixes, 2);

    for (int frame = 0; frame < TalkDetector::HangoverFrames; ++frame)
        mixer.mix({nullptr, nullptr, nullptr, nullptr}, rates);
    EXPECT_EQ(mixer.heardBy(1).shared, (SharedMix{1, WideRate}));
    EXPECT_FALSE(mixer.heardBy(1).rejoins);
    EXPECT_EQ(mixer.roomsAudio()[0].ownMixes, 0);
}

// Once its own stream has become the shared one (the clock compares the
// payloads), the member goes back to the shared mix while the others talk.
TEST_F(BackFromTalking, RejoinsWhenToldTo)
{
    ASSERT_TRUE(mixer.heardBy(1).rejoins);
    mixer.rejoin(1);
    mixer.mix({nullptr, nullptr, &other, nullptr}, rates);
    EXPECT_EQ(mixer.heardBy(1).shared, (SharedMix{1, WideRate}));
    EXPECT_EQ(heardBy(mixer, 1), other);
    EXPECT_EQ(mixer.roomsAudio()[0].ownMixes, 1);
}

// A room of G.711 phones against the mix as it was before rooms knew rates
// and talkers (every other member summed, each tick): the talkers are
// heard sample for sample as then; what differs is only the line noise of
// the members who are not talking, which is no longer added up.
TEST(RoomMixer, NarrowbandRoomSoundsAsTheEarlierMix)
{
    constexpr int Members = 30;
    constexpr int Talkers = 3;
    RoomMixer mixer(Members);
    TarvikBoard::RoomMembers rooms{{1, {}}};
    for (int port = 1; port <= Members; ++port)
        rooms[1].push_back({port, Both});
    mixer.setRooms(rooms);
    const std::vector<int> rates(Members + 1, NarrowRate);
    uint32_t noiseSeed = 1;
    double signal = 0;
    double difference = 0;
    for (int tick = 0; tick < 100; ++tick) {
        std::vector<AudioFrame> voices(Members + 1);
        std::vector<const AudioFrame *> received(Members + 1, nullptr);
        for (int port = 1; port <= Members; ++port) {
            for (int i = 0; i < voices[port].size(); ++i) {
                noiseSeed = noiseSeed * 1664525 + 1013904223;
                // Line noise of about -77 dBov on everyone; speech on the talkers.
                const int noise = int(noiseSeed >> 28) - 8;
                const double t = double(tick * 160 + i) / NarrowRate;
                const int speech = port <= Talkers ? int(3000 * std::sin(2 * M_PI * (300 + 200 * port) * t)) : 0;
                voices[port][i] = int16_t(speech + noise);
            }
            received[port] = &voices[port];
        }
        mixer.mix(received, rates);
        for (int port = 1; port <= Members; ++port) {
            const AudioFrame &heard = heardBy(mixer, port);
            for (int i = 0; i < heard.size(); ++i) {
                int earlier = 0;
                for (int other = 1; other <= Members; ++other)
                    earlier += other == port ? 0 : voices[other][i];
                signal += double(earlier) * earlier;
                difference += double(heard[i] - earlier) * (heard[i] - earlier);
            }
        }
    }
    const double snrDb = 10 * std::log10(signal / difference);
    std::printf("SNR against the earlier mix: %.1f dB\n", snrDb);
    EXPECT_GE(snrDb, 40);
}

double toneGain(int fromRate, int toRate, double frequency)
{
    Resampler resampler(fromRate, toRate);
    const int ticks = 25;
    double inEnergy = 0;
    double outEnergy = 0;
    for (int tick = 0; tick < ticks; ++tick) {
        AudioFrame in;
        in.rate = fromRate;
        for (int i = 0; i < in.size(); ++i) {
            const double t = double(tick * in.size() + i) / fromRate;
            in[i] = int16_t(std::lround(10000 * std::sin(2 * M_PI * frequency * t)));
        }
        AudioFrame out;
        resampler.convert(in, out);
        // Past the filter's start.
        if (tick < 5)
            continue;
        for (int i = 0; i < in.size(); ++i)
            inEnergy += double(in[i]) * in[i] / fromRate;
        for (int i = 0; i < out.size(); ++i)
            outEnergy += double(out[i]) * out[i] / toRate;
    }
    return 10 * std::log10(outEnergy / inEnergy);
}

struct BandCase
{
    const char *name;
    int fromRate;
    int toRate;
    double frequency;
    double minGainDb;
    double maxGainDb;
};

class ResamplerBand : public testing::TestWithParam<BandCase>
{
};

TEST_P(ResamplerBand, KeepsThePassbandAndStopsWhatTheLowerRateCannotCarry)
{
    const BandCase &band = GetParam();
    const double gain = toneGain(band.fromRate, band.toRate, band.frequency);
    EXPECT_GE(gain, band.minGainDb);
    EXPECT_LE(gain, band.maxGainDb);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ResamplerBand,
    testing::Values(BandCase{"Up300Hz", NarrowRate, WideRate, 300, -0.5, 0.5},
                    BandCase{"Up1kHz", NarrowRate, WideRate, 1000, -0.5, 0.5},
                    BandCase{"Up3400Hz", NarrowRate, WideRate, 3400, -1.0, 0.5},
                    BandCase{"Down1kHz", WideRate, NarrowRate, 1000, -0.5, 0.5},
                    BandCase{"Down3400Hz", WideRate, NarrowRate, 3400, -1.5, 0.5},
                    BandCase{"Down6kHzIsStopped", WideRate, NarrowRate, 6000, -INFINITY, -40}),
    [](const testing::TestParamInfo<BandCase> &info) { return std::string(info.param.name); });

} // namespace
