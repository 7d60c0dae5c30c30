// The room mixer: who hears whom, N-1 sums, saturation and the member modes.
#include "RoomMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

using TarvikBoard::RoomMembers;
using TarvikLib::EnableMode;
using TarvikSip::AudioFrame;
using TarvikSip::RoomMixer;
using TarvikSip::SamplesPerFrame;

namespace {

// Ports are numbered from 1, so vectors indexed by port have PortCount + 1 elements, while the
// case tables hold port p at index p - 1.
constexpr int PortCount = 6;
constexpr EnableMode Off = EnableMode::Disabled;
constexpr EnableMode Listen = EnableMode::ListenOnly;
constexpr EnableMode Both = EnableMode::TalkAndListen;
constexpr EnableMode Talk = EnableMode::TalkOnly;

// A frame of amplitude a carries a * shape(i): the shape tells samples apart,
// so a mixer that mixed up sample positions would not pass.
int shape(int sample)
{
    // The factor cycles 1, 2, 3, so amplitude 100 gives 100, 200, 300, 100 and so on.
    return 1 + sample % 3;
}

AudioFrame frameOf(int amplitude)
{
    AudioFrame frame;
    // The cast does not saturate, so three times the amplitude has to fit in int16_t. The largest
    // one sent here is 8000, whose peak is 24000.
    for (int i = 0; i < SamplesPerFrame; ++i)
        frame[i] = static_cast<int16_t>(amplitude * shape(i));
    return frame;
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
    // voices owns the frames and received points into it; it gets its full size here because
    // growing it later would leave those pointers dangling. A port without a voice keeps its null
    // pointer.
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
    // Starting from a non-zero frame means a port the mixer fails to write cannot pass for one
    // that was given silence.
    std::vector<AudioFrame> sent(PortCount + 1, frameOf(1));
    mixer.mix(received, sent);

    for (int port = 1; port <= PortCount; ++port) {
        for (int i = 0; i < SamplesPerFrame; ++i) {
            // The clamp comes after scaling by the shape: 16000 expects 16000, 32000 and then
            // 32767 instead of 48000, and -16000 ends at -32768.
            const int expected = std::clamp(mixCase.heard[port - 1] * shape(i),
                                            int(std::numeric_limits<int16_t>::min()),
                                            int(std::numeric_limits<int16_t>::max()));
            ASSERT_EQ(sent[port][i], expected) << "port " << port << ", sample " << i;
        }
    }
}

// In NMinusOne the room sums to 700, so port 1 hears 700 - 100 = 600, while port 4 sends 800
// outside the room and counts for nobody. In Modes port 2 listens and hears 100 + 400 = 500, and
// port 3 only talks and hears 0. With two shared rooms, port 1 hears 200 + 400 + 800 = 1400: port
// 3 is in both rooms with it but is added once.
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
    // All ports send the same voice, so the level tells how many others a port hears.
    std::vector<const AudioFrame *> received(PortCount + 1, &voice);
    std::vector<AudioFrame> sent(PortCount + 1);
    mixer.mix(received, sent);
    ASSERT_EQ(sent[2], frameOf(100));

    // Port 2 is in both the old and the new room. If room 1 survived, it would hear ports 1 and 3,
    // which is 200, and port 1 would still hear 100.
    mixer.setRooms({{5, {{2, Both}, {3, Both}}}});
    // sent still holds the first mix, so silence at port 1 also shows that its old output is
    // overwritten.
    mixer.mix(received, sent);
    EXPECT_EQ(sent[1], frameOf(0));
    EXPECT_EQ(sent[2], frameOf(100));
    EXPECT_EQ(sent[3], frameOf(100));
}

} // namespace
