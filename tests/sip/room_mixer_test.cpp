// The room mixer: who hears whom, N-1 sums, saturation and the member modes.
#include "RoomMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

using TarvikSip::AudioFrame;
using TarvikSip::MemberMode;
using TarvikSip::RoomMixer;
using TarvikSip::Rooms;
using TarvikSip::samplesPerFrame;

namespace {

constexpr int portCount = 6;
constexpr MemberMode off = MemberMode::Disabled;
constexpr MemberMode listen = MemberMode::ListenOnly;
constexpr MemberMode both = MemberMode::TalkAndListen;
constexpr MemberMode talk = MemberMode::TalkOnly;

// A frame of amplitude a carries a * shape(i): the shape tells samples apart,
// so a mixer that mixed up sample positions would not pass.
int shape(int sample)
{
    return 1 + sample % 3;
}

AudioFrame frameOf(int amplitude)
{
    AudioFrame frame;
    for (int i = 0; i < samplesPerFrame; ++i)
        frame[i] = static_cast<int16_t>(amplitude * shape(i));
    return frame;
}

struct MixCase
{
    const char *name;
    Rooms rooms;
    // Per port 1..6: the amplitude it sends, or none for a line that sent nothing.
    std::array<std::optional<int>, portCount> voices;
    // Per port 1..6: the amplitude it should hear, before saturation.
    std::array<int, portCount> heard;
};

class RoomMixerTest : public testing::TestWithParam<MixCase>
{
};

TEST_P(RoomMixerTest, EachPortHearsTheOthersItMay)
{
    const MixCase &mixCase = GetParam();
    std::vector<AudioFrame> voices(portCount + 1);
    std::vector<const AudioFrame *> received(portCount + 1, nullptr);
    for (int port = 1; port <= portCount; ++port) {
        if (const auto amplitude = mixCase.voices[port - 1]) {
            voices[port] = frameOf(*amplitude);
            received[port] = &voices[port];
        }
    }
    RoomMixer mixer(portCount);
    mixer.setRooms(mixCase.rooms);
    std::vector<AudioFrame> sent(portCount + 1, frameOf(1));
    mixer.mix(received, sent);

    for (int port = 1; port <= portCount; ++port) {
        for (int i = 0; i < samplesPerFrame; ++i) {
            const int expected = std::clamp(mixCase.heard[port - 1] * shape(i),
                                            int(std::numeric_limits<int16_t>::min()),
                                            int(std::numeric_limits<int16_t>::max()));
            ASSERT_EQ(sent[port][i], expected) << "port " << port << ", sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, RoomMixerTest,
    testing::Values(MixCase{"NMinusOne",
                            {{1, {{1, both}, {2, both}, {3, both}}}},
                            {100, 200, 400, 800, std::nullopt, std::nullopt},
                            {600, 500, 300, 0, 0, 0}},
                    MixCase{"SaturatesBothWays",
                            {{1, {{1, both}, {2, both}, {3, both}}}, {2, {{4, both}, {5, both}, {6, both}}}},
                            {8000, 8000, 8000, -8000, -8000, -8000},
                            {16000, 16000, 16000, -16000, -16000, -16000}},
                    MixCase{"Modes",
                            {{1, {{1, both}, {2, listen}, {3, talk}, {4, off}}}},
                            {100, 200, 400, 800, 1600, std::nullopt},
                            {400, 500, 0, 0, 0, 0}},
                    MixCase{"PortInTwoRoomsHearsEachTalkerOnce",
                            {{1, {{1, both}, {2, both}, {3, both}}}, {2, {{1, both}, {3, both}, {4, both}}}},
                            {100, 200, 400, 800, std::nullopt, std::nullopt},
                            {1400, 500, 1100, 500, 0, 0}},
                    MixCase{"TalkOnlyInTheSecondRoom",
                            {{1, {{1, both}, {2, both}}}, {2, {{1, talk}, {3, both}}}},
                            {100, 200, 400, std::nullopt, std::nullopt, std::nullopt},
                            {200, 100, 100, 0, 0, 0}},
                    MixCase{"LineInNoRoomHearsSilence",
                            {{1, {{1, both}, {2, both}}}},
                            {100, 200, 400, 800, 1600, 3200},
                            {200, 100, 0, 0, 0, 0}},
                    MixCase{"LineThatSentNothingAddsNothing",
                            {{1, {{1, both}, {2, both}, {3, both}}}},
                            {100, std::nullopt, 400, std::nullopt, std::nullopt, std::nullopt},
                            {400, 500, 100, 0, 0, 0}},
                    MixCase{"RepeatedMemberKeepsItsLastMode",
                            {{1, {{1, both}, {2, both}, {2, off}}}},
                            {100, 200, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                            {0, 0, 0, 0, 0, 0}},
                    MixCase{"PortsOutsideTheBoardAreIgnored",
                            {{1, {{0, both}, {1, both}, {2, both}, {7, both}}}},
                            {100, 200, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                            {200, 100, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<MixCase> &info) { return std::string(info.param.name); });

TEST(RoomMixer, NewRoomsReplaceTheOldOnes)
{
    RoomMixer mixer(portCount);
    mixer.setRooms({{1, {{1, both}, {2, both}}}});
    const AudioFrame voice = frameOf(100);
    std::vector<const AudioFrame *> received(portCount + 1, &voice);
    std::vector<AudioFrame> sent(portCount + 1);
    mixer.mix(received, sent);
    ASSERT_EQ(sent[2], frameOf(100));

    mixer.setRooms({{5, {{2, both}, {3, both}}}});
    mixer.mix(received, sent);
    EXPECT_EQ(sent[1], frameOf(0));
    EXPECT_EQ(sent[2], frameOf(100));
    EXPECT_EQ(sent[3], frameOf(100));
}

} // namespace
