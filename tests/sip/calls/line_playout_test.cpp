// A line's playout, tick by tick, against the shapes callers' streams take:
// telephone events in the audio's numbering (replayed from a capture of
// baresip) or in place of a packet, losses, silence suppression with and
// without comfort noise, restarted streams, numbers and timestamps that wrap,
// a caller's clock 0.3 % fast or slow, network jitter, and the packets each
// reason for a discard is for.
#include "LinePlayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

using TarvikSip::AudioFrame;
using TarvikSip::Codec;
using TarvikSip::CodecFormat;
using TarvikSip::LinePlayout;
using TarvikSip::LineStats;

namespace {

constexpr uint8_t Pcma = 8;
constexpr uint8_t TelephoneEvent = 101;
constexpr uint8_t ComfortNoise = 13;
constexpr uint32_t FrameTicks = 160;

// One packet as it reaches the line: arrives before take number tick + 1.
struct Arrival
{
    int tick = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint8_t payloadType = Pcma;
    bool marker = false;
    int audio = -1; // which audio packet of the caller's, -1 for others
};

// Each audio packet is 20 ms of one A-law code, loud, so that the sample
// played tells which packet it came from.
class Codes
{
public:
    Codes()
    {
        CodecFormat format;
        const std::unique_ptr<TarvikSip::AudioDecoder> decoder = TarvikSip::AudioDecoder::create(format);
        for (int code = 0; code < 256; ++code) {
            const auto byte = uint8_t(code);
            int16_t sample = 0;
            decoder->decode(Pcma, &byte, 1, &sample, 1);
            if (std::abs(sample) >= 2000 && !packetOf.count(sample)) {
                packetOf[sample] = int(bytes.size());
                bytes.push_back(byte);
            }
        }
    }
    uint8_t codeOf(int audio) const { return bytes[std::size_t(audio) % bytes.size()]; }
    // The packet a played frame came from, given the last one played.
    std::optional<int> packetAfter(int16_t sample, int last) const
    {
        const auto found = packetOf.find(sample);
        if (found == packetOf.end())
            return std::nullopt;
        const int period = int(bytes.size());
        int packet = last + 1 - (last + 1) % period + found->second;
        if (packet <= last)
            packet += period;
        return packet;
    }

private:
    std::vector<uint8_t> bytes;
    std::map<int16_t, int> packetOf;
};

const Codes &codes()
{
    static const Codes table;
    return table;
}

// What each tick played: 'p' a packet, 'c' a frame made up, '.' silence;
// with the packets in the order played and the counters.
struct Timeline
{
    std::string ticks;
    std::vector<int> played;
    std::vector<int> delayMs; // after each tick
    LineStats counters;

    int skipped() const
    {
        int skips = 0;
        for (std::size_t i = 1; i < played.size(); ++i)
            skips += played[i] - played[i - 1] - 1;
        return skips;
    }
    bool inOrder() const { return std::is_sorted(played.begin(), played.end()); }
};

Timeline playStream(std::vector<Arrival> arrivals, int ticks, bool concealing = true)
{
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival &a, const Arrival &b) { return a.tick < b.tick; });
    LinePlayout playout;
    CodecFormat format;
    format.codec = Codec::Pcma;
    format.payloadType = Pcma;
    EXPECT_TRUE(playout.setFormat(format));
    playout.setConcealment(concealing);
    Timeline timeline;
    std::size_t next = 0;
    for (int tick = 0; tick < ticks; ++tick) {
        for (; next < arrivals.size() && arrivals[next].tick <= tick; ++next) {
            const Arrival &arrival = arrivals[next];
            struct rtp_header header
            {
            };
            header.pt = arrival.payloadType;
            header.seq = arrival.sequence;
            header.ts = arrival.timestamp;
            header.m = arrival.marker;
            header.ssrc = 0x5eed;
            if (arrival.payloadType == TelephoneEvent) {
                playout.noteOtherPacket(header);
                continue;
            }
            if (arrival.payloadType == ComfortNoise) {
                playout.noteComfortNoise(header);
                continue;
            }
            const std::vector<uint8_t> payload(160, codes().codeOf(arrival.audio));
            playout.put(header, payload.data(), int(payload.size()), timeline.counters);
        }
        const uint64_t concealedBefore = timeline.counters.framesConcealed;
        const AudioFrame *frame = playout.take(true, timeline.counters);
        timeline.delayMs.push_back(playout.delayMs());
        if (!frame) {
            timeline.ticks += '.';
        } else if (timeline.counters.framesConcealed > concealedBefore) {
            timeline.ticks += 'c';
        } else {
            const int last = timeline.played.empty() ? -1 : timeline.played.back();
            const std::optional<int> packet = codes().packetAfter((*frame)[frame->size() - 1], last);
            timeline.ticks += packet ? 'p' : '?';
            if (packet)
                timeline.played.push_back(*packet);
        }
    }
    timeline.counters.framesLost = playout.lost();
    return timeline;
}

// Audio packets first..last, 20 ms apart in time and numbering, each
// arriving one tick after the one before from firstTick on.
std::vector<Arrival> audio(int first, int last, int firstTick, uint16_t sequence = 1000, uint32_t timestamp = 80000)
{
    std::vector<Arrival> packets;
    for (int n = first; n <= last; ++n)
        packets.push_back(
            {firstTick + n - first, uint16_t(sequence + n), timestamp + uint32_t(n) * FrameTicks, Pcma, false, n});
    return packets;
}

std::vector<Arrival> joined(std::vector<Arrival> a, const std::vector<Arrival> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Arrival> without(std::vector<Arrival> packets, int from, int to)
{
    std::erase_if(packets, [&](const Arrival &p) { return p.audio >= from && p.audio <= to; });
    return packets;
}

std::string repeated(char c, int n)
{
    return std::string(std::size_t(n), c);
}

// Shapes whose every tick is known.
struct ShapeCase
{
    const char *name;
    std::vector<Arrival> arrivals;
    int ticks;
    std::string expected; // per tick
    std::vector<int> played;
    uint64_t discarded;
};

std::vector<int> range(int first, int last)
{
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n)
        numbers.push_back(n);
    return numbers;
}

std::vector<int> allBut(int first, int last, int from, int to)
{
    std::vector<int> numbers = range(first, last);
    std::erase_if(numbers, [&](int n) { return n >= from && n <= to; });
    return numbers;
}

// An event packet in place of audio packet n: its number, its timestamp.
std::vector<Arrival> eventInPlaceOf(int n)
{
    std::vector<Arrival> packets = without(audio(0, 11, 0), n, n);
    packets.push_back({n, uint16_t(1000 + n), 80000 + uint32_t(n) * FrameTicks, TelephoneEvent, true});
    return packets;
}

// Packets 0..9, a pause of 40 frames, then 10..19 with the timestamp jumped
// ahead, the next number and the marker; comfort noise opens the pause when
// asked for.
std::vector<Arrival> silenceSuppressed(bool comfortNoise)
{
    std::vector<Arrival> packets = audio(0, 9, 0);
    if (comfortNoise)
        packets.push_back({10, 1010, 80000 + 10 * FrameTicks, ComfortNoise, true});
    const uint16_t resumeSequence = comfortNoise ? 1011 : 1010;
    for (int n = 10; n < 20; ++n)
        packets.push_back(
            {50 + n - 10, uint16_t(resumeSequence + n - 10), 80000 + uint32_t(n + 40) * FrameTicks, Pcma, n == 10, n});
    return packets;
}

// The caller restarts its stream after packet 9: new bases, same source.
std::vector<Arrival> restarted(uint16_t sequence, uint32_t timestamp)
{
    std::vector<Arrival> packets = audio(0, 9, 0);
    for (int n = 10; n < 20; ++n)
        packets.push_back({n, uint16_t(sequence + n), timestamp + uint32_t(n) * FrameTicks, Pcma, false, n});
    return packets;
}

class StreamShapes : public testing::TestWithParam<ShapeCase>
{
};

TEST_P(StreamShapes, PlaysTickByTick)
{
    const ShapeCase &shape = GetParam();
    const Timeline timeline = playStream(shape.arrivals, shape.ticks);
    EXPECT_EQ(timeline.ticks, shape.expected);
    EXPECT_EQ(timeline.played, shape.played);
    EXPECT_EQ(timeline.counters.framesDiscarded, shape.discarded);
}

// Packet n arrives before tick n+1 and plays in it.
INSTANTIATE_TEST_SUITE_P(
    Playout, StreamShapes,
    testing::Values(
        ShapeCase{"InOrder", audio(0, 9, 0), 10, repeated('p', 10), range(0, 9), 0},
        // Lost audio is made up in its turn; what follows plays in its own.
        ShapeCase{"SingleLoss", without(audio(0, 11, 0), 4, 4), 12, "ppppcppppppp", allBut(0, 11, 4, 4), 0},
        ShapeCase{"BurstOfFiveLost", without(audio(0, 14, 0), 4, 8), 15, "ppppcccccpppppp", allBut(0, 14, 4, 8), 0},
        // A packet two ticks late: made up in its turn, discarded when it
        // comes, and the delay a frame longer from then on.
        ShapeCase{"LateArrival",
                  joined(without(audio(0, 11, 0), 4, 4), {{6, 1004, 80000 + 4 * FrameTicks, Pcma, false, 4}}), 13,
                  "ppppcpcpppppp", allBut(0, 11, 4, 4), 1},
        ShapeCase{"EventInPlaceOfAudio", eventInPlaceOf(4), 12, "ppppcppppppp", allBut(0, 11, 4, 4), 0},
        // Nothing made up in a pause that comfort noise announced.
        ShapeCase{"SilenceSuppressedWithComfortNoise", silenceSuppressed(true), 60,
                  repeated('p', 10) + repeated('.', 40) + repeated('p', 10), range(0, 19), 0},
        // Without it the pause looks like a loss for 100 ms, then the line
        // is silent until the marked packet, which plays with no wait.
        ShapeCase{"SilenceSuppressed", silenceSuppressed(false), 60,
                  repeated('p', 10) + repeated('c', 5) + repeated('.', 35) + repeated('p', 10), range(0, 19), 0},
        // The first packet of the new stream waits for the second.
        ShapeCase{"RestartedNumbersAndTimes", restarted(40000, 9'000'000), 21,
                  repeated('p', 10) + "c" + repeated('p', 10), range(0, 19), 0},
        // Numbered on, timed from a new base behind the old one.
        ShapeCase{"RestartedTimesOnly", restarted(1000, 1000), 21, repeated('p', 10) + "c" + repeated('p', 10),
                  range(0, 19), 0},
        ShapeCase{"NumbersAndTimesWrapAround", audio(0, 9, 0, 65530, 0xFFFFFD00), 10, repeated('p', 10), range(0, 9),
                  0}),
    [](const testing::TestParamInfo<ShapeCase> &info) { return std::string(info.param.name); });

// A real caller's stream, replayed from a capture: baresip sends PCMA and
// presses keys, its RFC 4733 packets numbered between its audio packets.
std::vector<Arrival> capturedStream()
{
    std::ifstream file(BARESIP_KEYS_PCAP, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto word = [&](std::size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
            uint32_t(bytes[at + 3]) << 24;
    };
    auto big16 = [&](std::size_t at) { return uint16_t(bytes[at] << 8 | bytes[at + 1]); };
    auto big32 = [&](std::size_t at) { return uint32_t(big16(at)) << 16 | big16(at + 2); };
    std::map<uint32_t, std::vector<Arrival>> bySource;
    std::map<uint32_t, bool> sendsEvents;
    std::optional<double> firstTime;
    int audioPackets = 0;
    for (std::size_t at = 24; at + 16 <= bytes.size();) {
        const double time = word(at) + word(at + 4) / 1e6;
        const std::size_t length = word(at + 8);
        const std::size_t ip = at + 16 + 14; // after the Ethernet header
        const std::size_t rtp = ip + std::size_t(bytes[ip] & 0x0f) * 4 + 8;
        at += 16 + length;
        if (!firstTime)
            firstTime = time;
        Arrival packet;
        packet.tick = int((time - *firstTime) * 1000 / 20);
        packet.payloadType = bytes[rtp + 1] & 0x7f;
        packet.marker = bytes[rtp + 1] & 0x80;
        packet.sequence = big16(rtp + 2);
        packet.timestamp = big32(rtp + 4);
        const uint32_t source = big32(rtp + 8);
        if (packet.payloadType == TelephoneEvent)
            sendsEvents[source] = true;
        else
            packet.audio = audioPackets++;
        bySource[source].push_back(packet);
    }
    for (auto &[source, packets] : bySource) {
        if (!sendsEvents[source])
            continue;
        // Numbered from 0 in the caller's own order.
        int n = 0;
        for (Arrival &packet : packets)
            packet.audio = packet.payloadType == TelephoneEvent ? -1 : n++;
        return packets;
    }
    return {};
}

TEST(CapturedCaller, KeysInTheAudiosNumberingLeaveEveryPacketPlayedInItsTurn)
{
    const std::vector<Arrival> stream = capturedStream();
    const auto events = std::count_if(stream.begin(), stream.end(),
                                      [](const Arrival &p) { return p.payloadType == TelephoneEvent; });
    ASSERT_GT(events, 10) << "the capture holds key presses";
    const int audioPackets = int(stream.size()) - int(events);
    const Timeline timeline = playStream(stream, stream.back().tick + 10);
    EXPECT_EQ(timeline.played, range(0, audioPackets - 1)) << timeline.ticks;
    EXPECT_EQ(timeline.counters.framesDiscarded, 0U);
    EXPECT_EQ(timeline.counters.framesLost, 0U);
    EXPECT_EQ(timeline.counters.framesDropped, 0U);
    EXPECT_LE(*std::max_element(timeline.delayMs.begin(), timeline.delayMs.end()), 60);
}

// A caller's clock off by a ratio, and the network's delay varying at random
// up to jitterMs, for durationTicks; then 20 s more with neither.
std::vector<Arrival> drifting(double clockRatio, int jitterMs, int durationTicks)
{
    std::mt19937 random(20270103);
    std::uniform_real_distribution<double> delay(0, jitterMs);
    std::vector<Arrival> packets;
    const double phaseMs = 7;
    double sentMs = 0;
    for (int n = 0; sentMs < (durationTicks + 1000) * 20.0; ++n) {
        const bool disturbed = sentMs < durationTicks * 20.0;
        const double arrivalMs = phaseMs + sentMs + (disturbed ? delay(random) : 0);
        packets.push_back({int(arrivalMs / 20), uint16_t(n), uint32_t(n) * FrameTicks, Pcma, false, n});
        sentMs += 20 * (disturbed ? clockRatio : 1.0);
    }
    return packets;
}

struct DriftCase
{
    const char *name;
    double clockRatio; // the caller's packet interval over 20 ms
    int jitterMs;
    int minAdjusted; // frames dropped or made up to follow the caller
    int maxAdjusted;
};

class DriftingCaller : public testing::TestWithParam<DriftCase>
{
};

TEST_P(DriftingCaller, IsFollowedWithoutLosingAudioOrGrowingTheDelay)
{
    const DriftCase &drift = GetParam();
    constexpr int DisturbedTicks = 3000; // 60 s
    const std::vector<Arrival> stream = drifting(drift.clockRatio, drift.jitterMs, DisturbedTicks);
    const Timeline timeline = playStream(stream, stream.back().tick + 1);
    const LineStats &counters = timeline.counters;
    const double packets = double(stream.size());

    EXPECT_TRUE(timeline.inOrder());
    EXPECT_LE(double(counters.framesDiscarded), 0.02 * packets);
    const auto heard = double(std::count(timeline.ticks.begin(), timeline.ticks.end(), 'p'));
    EXPECT_GE(heard, 0.95 * packets) << timeline.ticks;
    const int adjusted = int(counters.framesDropped + counters.framesConcealed);
    EXPECT_GE(adjusted, drift.minAdjusted);
    EXPECT_LE(adjusted, drift.maxAdjusted)
        << counters.framesDropped << " dropped, " << counters.framesConcealed << " made up";

    // Never dropped in bursts: two drops are a second apart at least.
    EXPECT_LE(timeline.skipped(), int(counters.framesDropped + counters.framesDiscarded));
    int lastSkip = -1000;
    for (std::size_t i = 1; i < timeline.played.size(); ++i) {
        if (timeline.played[i] - timeline.played[i - 1] > 1 && counters.framesDiscarded == 0) {
            EXPECT_GE(int(i) - lastSkip, 50) << "drops at packets " << lastSkip << " and " << i;
            lastSkip = int(i);
        }
    }
    // The delay stays bounded, and comes back once the caller is steady.
    const int worstDelay = *std::max_element(timeline.delayMs.begin(), timeline.delayMs.end());
    EXPECT_LE(worstDelay, drift.jitterMs + 80);
    const std::vector<int> calm(timeline.delayMs.end() - 100, timeline.delayMs.end() - 10);
    EXPECT_LE(*std::max_element(calm.begin(), calm.end()), 60);
}

INSTANTIATE_TEST_SUITE_P(Playout, DriftingCaller,
                         testing::Values(DriftCase{"ClockFast", 1 / 1.003, 0, 6, 12},
                                         DriftCase{"ClockSlow", 1.003, 0, 6, 12},
                                         DriftCase{"JitterUpTo40ms", 1.0, 40, 1, 60},
                                         DriftCase{"FastClockAndJitter", 1 / 1.003, 40, 6, 80}),
                         [](const testing::TestParamInfo<DriftCase> &info) { return std::string(info.param.name); });

// Why each packet not played was not.
TEST(Discards, CountEachPacketByItsReason)
{
    const std::vector<Arrival> duplicate = joined(audio(0, 9, 0), {{4, 1003, 80000 + 3 * FrameTicks, Pcma, false, 3}});
    Timeline timeline = playStream(duplicate, 10);
    EXPECT_EQ(timeline.counters.discardedDuplicate, 1U);
    EXPECT_EQ(timeline.played, range(0, 9));

    // Forty packets at once: the buffer holds 640 ms of them.
    std::vector<Arrival> burst = audio(0, 39, 0);
    for (Arrival &packet : burst)
        packet.tick = 0;
    timeline = playStream(burst, 40);
    EXPECT_EQ(timeline.counters.discardedEarly, 8U);
    EXPECT_EQ(timeline.counters.framesReceived, 32U);

    // Another codec's payload under our type number decodes to nothing.
    std::vector<Arrival> foreign = audio(0, 9, 0);
    foreign[5].payloadType = 9;
    timeline = playStream(foreign, 10);
    EXPECT_EQ(timeline.counters.discardedPayload, 1U);

    // A lone packet far out of the numbering is stray; the stream goes on.
    const std::vector<Arrival> stray = joined(audio(0, 9, 0), {{4, 30000, 80000 + 4 * FrameTicks, Pcma, false, 50}});
    timeline = playStream(stray, 10);
    EXPECT_EQ(timeline.counters.discardedStray, 1U);
    EXPECT_EQ(timeline.played, range(0, 9));

    EXPECT_EQ(timeline.counters.framesDiscarded, 1U) << "each discard is counted once in all";
}

TEST(Concealment, OffLeavesWhatNeverCameSilent)
{
    const Timeline timeline = playStream(without(audio(0, 11, 0), 4, 4), 12, false);
    EXPECT_EQ(timeline.ticks, "pppp.ppppppp");
    EXPECT_EQ(timeline.counters.framesConcealed, 0U);
}

} // namespace
