// The rooms' encoded audio, tick by tick, without a clock: which lines share
// one encoding of a mix and which get their own, what each line's caller
// receives when a line leaves a shared stream, and when one back from
// talking may rejoin it.
#include "SharedStreams.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

using TarvikBoard::RoomMembers;
using TarvikLib::EnableMode;
using TarvikSip::AudioEncoder;
using TarvikSip::AudioFrame;
using TarvikSip::Codec;
using TarvikSip::CodecFormat;
using TarvikSip::Payload;
using TarvikSip::RoomMixer;
using TarvikSip::SharedStreams;
using TarvikSip::StreamListener;
using TarvikSip::TalkDetector;

namespace {

constexpr int PortCount = 4;
constexpr EnableMode Both = EnableMode::TalkAndListen;

CodecFormat formatOf(Codec codec, int framesPerPacket = 1, int maxPlaybackRate = 48000, int payloadType = 8)
{
    CodecFormat format;
    format.codec = codec;
    format.payloadType = payloadType;
    format.framesPerPacket = framesPerPacket;
    format.maxPlaybackRate = maxPlaybackRate;
    return format;
}

// A voice loud enough to talk, never the same frame twice, so that an
// encoder's state shows in its payloads.
AudioFrame voiceAt(int tick, int rate, double hz)
{
    AudioFrame frame;
    frame.rate = rate;
    for (int i = 0; i < frame.size(); ++i) {
        const double t = double(tick * frame.size() + i) / rate;
        frame[i] = int16_t(4000 * std::sin(2 * M_PI * hz * t));
    }
    return frame;
}

std::vector<uint8_t> bytesOf(const Payload *payload)
{
    return payload ? std::vector<uint8_t>(payload->bytes.begin(), payload->bytes.begin() + payload->size)
                   : std::vector<uint8_t>{};
}

// A line as the streams see it: its own encoder, and what it sent this tick.
class Line final : public StreamListener
{
public:
    enum class Got { Nothing, OwnMix, SharedPayload };

    explicit Line(const CodecFormat &format)
        : format(format)
        , encoder(AudioEncoder::create(format))
    { }

    const CodecFormat *sendingFormat() const override { return &format; }
    const Payload *sendFrame(const AudioFrame &frame) override
    {
        got = Got::OwnMix;
        const Payload *payload = encoder->push(frame);
        if (payload && ownDiffers) {
            differing = *payload;
            differing.bytes[0] ^= 0xff;
            payload = &differing;
        }
        sent = bytesOf(payload);
        return payload;
    }
    void sendPayload(const Payload &payload) override
    {
        got = Got::SharedPayload;
        shared = &payload;
        sent = bytesOf(&payload);
    }
    void continueFrom(const AudioEncoder &stream) override
    {
        ++continued;
        encoder->continueFrom(stream);
    }

    void newTick()
    {
        got = Got::Nothing;
        shared = nullptr;
        sent.clear();
    }

    const CodecFormat format;
    Got got = Got::Nothing;
    const Payload *shared = nullptr; // this tick's, when it got a stream's
    std::vector<uint8_t> sent; // this tick's payload, empty when none
    int continued = 0;
    // Its own encoder's state still differs from the stream's: its payloads do too.
    bool ownDiffers = false;

private:
    std::unique_ptr<AudioEncoder> encoder;
    Payload differing;
};

// Up to four lines in rooms; each tick, the talkers' voices in, what each
// line sends out.
class Lines
{
public:
    explicit Lines(const RoomMembers &rooms) { mixer.setRooms(rooms); }

    void add(int port, const CodecFormat &format) { lines[std::size_t(port)] = std::make_unique<Line>(format); }
    Line &at(int port) { return *lines[std::size_t(port)]; }

    // talkers: the ports that send their voice this tick.
    void mix(int tick, const std::vector<int> &talkers)
    {
        std::vector<const AudioFrame *> heard(PortCount + 1, nullptr);
        std::vector<int> rates(PortCount + 1, 0);
        for (int port = 1; port <= PortCount; ++port) {
            if (Line *line = lines[std::size_t(port)].get()) {
                rates[std::size_t(port)] = line->format.rate();
                line->newTick();
            }
        }
        for (const int port : talkers) {
            voices[std::size_t(port)] = voiceAt(tick, rates[std::size_t(port)], 300.0 + 170 * port);
            heard[std::size_t(port)] = &voices[std::size_t(port)];
        }
        mixer.mix(heard, rates);
    }
    void send()
    {
        SharedStreams::ListenerAt listenerOf(lines.size());
        for (std::size_t port = 0; port < lines.size(); ++port)
            listenerOf[port] = lines[port].get();
        streams.send(mixer, listenerOf);
    }
    void tick(int tick, const std::vector<int> &talkers)
    {
        mix(tick, talkers);
        send();
    }
    const AudioFrame *heardBy(int port) const { return mixer.heardBy(port).frame; }
    bool sharesAStream(int port) const { return mixer.heardBy(port).shared.has_value(); }
    bool rejoins(int port) const { return mixer.heardBy(port).rejoins.has_value(); }
    int streamsOf(int room) const { return streams.streamsOf(room); }

private:
    RoomMixer mixer{PortCount};
    SharedStreams streams{PortCount};
    std::array<std::unique_ptr<Line>, PortCount + 1> lines;
    std::array<AudioFrame, PortCount + 1> voices;
};

// What a caller must receive from a line: the payloads one encoder of its
// own would make of everything the line was to hear, from the first tick.
class CallerView
{
public:
    explicit CallerView(const CodecFormat &format)
        : encoder(AudioEncoder::create(format))
    { }
    std::vector<uint8_t> next(const AudioFrame &heard) { return bytesOf(encoder->push(heard)); }

private:
    std::unique_ptr<AudioEncoder> encoder;
};

struct StreamCase
{
    const char *name;
    RoomMembers rooms;
    std::array<std::optional<CodecFormat>, PortCount> lines; // per port 1..4; none: no line's media
    std::vector<int> talkers;
    // Per port 1..4: 'o' its own mix, a letter the stream it shares (the same
    // letter, the same payload), '-' nothing.
    const char *heard;
    std::map<int, int> streamsOfRoom;
};

class WhoSharesWhat : public testing::TestWithParam<StreamCase>
{
};

TEST_P(WhoSharesWhat, EachLineHearsItsMixEncodedOncePerEncoding)
{
    const StreamCase &streamCase = GetParam();
    Lines lines(streamCase.rooms);
    std::map<int, CallerView> callers;
    for (int port = 1; port <= PortCount; ++port) {
        if (const auto &format = streamCase.lines[std::size_t(port - 1)]) {
            lines.add(port, *format);
            callers.emplace(port, *format);
        }
    }
    // Two ticks: a 40 ms packet is due on the second.
    for (int tick = 0; tick < 2; ++tick) {
        lines.tick(tick, streamCase.talkers);
        for (auto &[port, caller] : callers)
            ASSERT_EQ(lines.at(port).sent, caller.next(*lines.heardBy(port))) << "port " << port << ", tick " << tick;
    }
    std::map<char, const Payload *> payloadOf;
    for (int port = 1; port <= PortCount; ++port) {
        const char expected = streamCase.heard[port - 1];
        if (expected == '-') {
            EXPECT_TRUE(!streamCase.lines[std::size_t(port - 1)]) << "port " << port;
            continue;
        }
        const Line &line = lines.at(port);
        if (expected == 'o') {
            EXPECT_EQ(line.got, Line::Got::OwnMix) << "port " << port;
            continue;
        }
        ASSERT_EQ(line.got, Line::Got::SharedPayload) << "port " << port;
        const auto [known, added] = payloadOf.emplace(expected, line.shared);
        EXPECT_EQ(known->second, line.shared) << "port " << port << " in stream " << expected;
    }
    for (const auto &[stream, payload] : payloadOf) {
        for (const auto &[other, otherPayload] : payloadOf) {
            if (other != stream) {
                EXPECT_NE(payload, otherPayload) << "streams " << stream << " and " << other;
            }
        }
    }
    for (const auto &[room, count] : streamCase.streamsOfRoom)
        EXPECT_EQ(lines.streamsOf(room), count) << "room " << room;
}

const CodecFormat Pcma = formatOf(Codec::Pcma);
const CodecFormat Pcmu = formatOf(Codec::Pcmu, 1, 48000, 0);
const RoomMembers OneRoom{{1, {{1, Both}, {2, Both}, {3, Both}, {4, Both}}}};

INSTANTIATE_TEST_SUITE_P(
    Streams, WhoSharesWhat,
    testing::Values(
        StreamCase{"QuietRoomSharesOneStream", OneRoom, {Pcma, Pcma, Pcma, Pcma}, {}, "AAAA", {{1, 1}}},
        // The shared mix holds the talker's voice: the talker gets the others' alone.
        StreamCase{"TalkerHearsAMixOfItsOwn", OneRoom, {Pcma, Pcma, Pcma, Pcma}, {1}, "oAAA", {{1, 1}}},
        StreamCase{"TwoTalkersEachTheirOwn", OneRoom, {Pcma, Pcma, Pcma, Pcma}, {1, 3}, "oAoA", {{1, 1}}},
        StreamCase{"EachCodecItsStream", OneRoom, {Pcma, Pcmu, Pcma, Pcmu}, {4}, "ABAo", {{1, 2}}},
        StreamCase{"EachPacketTimeItsStream",
                   OneRoom,
                   {Pcma, formatOf(Codec::Pcma, 2), Pcma, std::nullopt},
                   {},
                   "ABA-",
                   {{1, 2}}},
        StreamCase{"EachOpusPlaybackRateItsStream",
                   OneRoom,
                   {formatOf(Codec::Opus, 1, 48000, 111), formatOf(Codec::Opus, 1, 16000, 111),
                    formatOf(Codec::Opus, 1, 48000, 111), std::nullopt},
                   {},
                   "ABA-",
                   {{1, 2}}},
        // The payload type is in each line's own RTP header, not in the payload.
        StreamCase{
            "PayloadTypeDoesNotSplitAStream",
            OneRoom,
            {formatOf(Codec::Opus, 1, 48000, 111), formatOf(Codec::Opus, 1, 48000, 96), std::nullopt, std::nullopt},
            {},
            "AA--",
            {{1, 1}}},
        StreamCase{"WidebandRoomAndItsNarrowbandMember",
                   OneRoom,
                   {formatOf(Codec::G722, 1, 48000, 9), formatOf(Codec::G722, 1, 48000, 9), Pcma, Pcma},
                   {1},
                   "oABB",
                   {{1, 2}}},
        StreamCase{"EachRoomItsStream",
                   {{1, {{1, Both}, {2, Both}}}, {2, {{3, Both}, {4, Both}}}},
                   {Pcma, Pcma, Pcma, Pcma},
                   {},
                   "AABB",
                   {{1, 1}, {2, 1}}},
        StreamCase{"LinesInNoRoomShareSilence",
                   {{1, {{1, Both}, {2, Both}}}},
                   {Pcma, Pcma, Pcma, Pcma},
                   {1},
                   "oABB",
                   {{1, 1}}},
        StreamCase{
            "PortWithoutMediaGetsNothing", OneRoom, {Pcma, std::nullopt, Pcma, std::nullopt}, {}, "A-A-", {{1, 1}}}),
    [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

struct LeavingCase
{
    const char *name;
    CodecFormat format;
};

class LeavingAStream : public testing::TestWithParam<LeavingCase>
{
};

// Port 3 talks throughout; port 1 hears the shared stream, then talks from
// tick 10: its caller's decoder must not tell that its line's own encoder
// took over from the stream's.
TEST_P(LeavingAStream, MakesNoBreakInWhatTheCallerReceives)
{
    const CodecFormat format = GetParam().format;
    Lines lines(OneRoom);
    for (int port = 1; port <= 3; ++port)
        lines.add(port, format);
    CallerView caller(format);
    constexpr int TalksFrom = 10;
    for (int tick = 0; tick < 20; ++tick) {
        lines.tick(tick, tick < TalksFrom ? std::vector<int>{3} : std::vector<int>{1, 3});
        ASSERT_EQ(lines.at(1).got, tick < TalksFrom ? Line::Got::SharedPayload : Line::Got::OwnMix) << "tick " << tick;
        ASSERT_EQ(lines.at(1).sent, caller.next(*lines.heardBy(1))) << "tick " << tick;
    }
    EXPECT_EQ(lines.at(1).continued, 1);
    EXPECT_EQ(lines.at(2).continued, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LeavingAStream,
                         testing::Values(LeavingCase{"Pcma", Pcma},
                                         LeavingCase{"G722", formatOf(Codec::G722, 1, 48000, 9)},
                                         LeavingCase{"Opus", formatOf(Codec::Opus, 1, 48000, 111)}),
                         [](const testing::TestParamInfo<LeavingCase> &info) { return std::string(info.param.name); });

struct RejoinCase
{
    const char *name;
    CodecFormat returning; // the format of port 1, back from talking; the others' is PCMA
    // Back from talking, tick by tick: 'S' its own payload is the stream's, 'D' it differs.
    const char *payloads;
    int rejoinsAfter; // ticks before it hears the stream again; -1: it does not
};

class Rejoining : public testing::TestWithParam<RejoinCase>
{
};

// Port 1 talks once and falls quiet; port 2 talks on, so the room does not
// pause; port 3 listens. Back from talking, port 1 hears the full mix as a
// mix of its own, and goes back to the stream only once its own payloads
// have been the stream's SameTicksToRejoin times in a row.
TEST_P(Rejoining, OnlyOnceItsOwnPayloadsHaveBeenTheStreams)
{
    const RejoinCase &rejoin = GetParam();
    Lines lines(OneRoom);
    lines.add(1, rejoin.returning);
    lines.add(2, Pcma);
    lines.add(3, Pcma);
    int tick = 0;
    lines.tick(tick++, {1, 2});
    lines.mix(tick++, {2});
    for (int quiet = 0; !lines.rejoins(1); ++quiet) {
        ASSERT_LT(quiet, 2 * TalkDetector::HangoverFrames) << "never back from talking";
        lines.send();
        lines.mix(tick++, {2});
    }

    const std::string payloads = rejoin.payloads;
    int rejoinedAfter = -1;
    for (std::size_t back = 0;; ++back) {
        if (lines.sharesAStream(1)) {
            rejoinedAfter = int(back);
            break;
        }
        if (back == payloads.size())
            break;
        lines.at(1).ownDiffers = payloads[back] == 'D';
        lines.send();
        ASSERT_EQ(lines.at(1).got, Line::Got::OwnMix) << "back " << back;
        lines.mix(tick++, {2});
    }
    EXPECT_EQ(rejoinedAfter, rejoin.rejoinsAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, Rejoining,
    testing::Values(RejoinCase{"SameFromTheStart", Pcma, "SSSSSS", SharedStreams::SameTicksToRejoin},
                    RejoinCase{"OneShortOfEnough", Pcma, "SSSS", -1},
                    RejoinCase{"DifferingFirst", Pcma, "DDSSSSSS", 2 + SharedStreams::SameTicksToRejoin},
                    // A tick that differs starts the count again.
                    RejoinCase{"DifferingBetween", Pcma, "SSSSDSSSSS", 5 + SharedStreams::SameTicksToRejoin},
                    RejoinCase{"NeverTheSame", Pcma, "DDDDDDDDDD", -1},
                    // Its payloads are held against the stream of its own codec, which no one else hears.
                    RejoinCase{"OwnCodecsStream", Pcmu, "SSSSSS", SharedStreams::SameTicksToRejoin}),
    [](const testing::TestParamInfo<RejoinCase> &info) { return std::string(info.param.name); });

// A stream is encoded only while someone hears it: the room's count of
// encodings in the state follows the listeners.
TEST(SharedStreams, StreamNoOneHearsIsLetGo)
{
    Lines lines(OneRoom);
    lines.add(1, Pcma);
    lines.add(2, Pcmu);
    lines.add(3, Pcmu);
    lines.tick(0, {});
    ASSERT_EQ(lines.streamsOf(1), 2);
    lines.tick(1, {2});
    EXPECT_EQ(lines.streamsOf(1), 2) << "port 3 still hears the PCMU stream";
    lines.tick(2, {2, 3});
    EXPECT_EQ(lines.streamsOf(1), 1) << "both PCMU lines talk";
    lines.tick(3, {1, 2, 3});
    EXPECT_EQ(lines.streamsOf(1), 0);
}

} // namespace
