// A line's playout: packets in order, a lost one concealed in its place
// without delaying the rest, a caller that stops, packets of 40 ms, payloads
// that are not audio, and concealment switched off.
#include "LinePlayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

using TarvikSip::AudioFrame;
using TarvikSip::Codec;
using TarvikSip::CodecFormat;
using TarvikSip::LibreHandle;
using TarvikSip::LinePlayout;
using TarvikSip::LineStats;

namespace {

constexpr int PcmaPayloadType = 8;

// Packet n of a 500 Hz tone, frames * 20 ms long, through the line's own encoder.
std::vector<uint8_t> tonePayload(int n, int frames = 1)
{
    CodecFormat format;
    format.codec = Codec::Pcma;
    format.framesPerPacket = frames;
    const std::unique_ptr<TarvikSip::AudioEncoder> encoder = TarvikSip::AudioEncoder::create(format);
    const TarvikSip::Payload *payload = nullptr;
    for (int frame = 0; frame < frames; ++frame) {
        AudioFrame pcm;
        for (int i = 0; i < pcm.size(); ++i)
            pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 500 * ((n * frames + frame) * 160 + i) / 8000.0));
        payload = encoder->push(pcm);
    }
    return {payload->bytes.begin(), payload->bytes.begin() + payload->size};
}

double energyOf(const AudioFrame &frame)
{
    double energy = 0;
    for (int i = 0; i < frame.size(); ++i)
        energy += double(frame[i]) * frame[i];
    return energy / frame.size();
}

class Playout : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(playout.open(), 0);
        CodecFormat format;
        format.codec = Codec::Pcma;
        format.payloadType = PcmaPayloadType;
        ASSERT_TRUE(playout.setFormat(format));
    }

    void put(uint16_t sequence, const std::vector<uint8_t> &payload, int payloadType = PcmaPayloadType)
    {
        struct rtp_header header{};
        header.pt = uint8_t(payloadType);
        header.seq = sequence;
        header.ts = uint32_t(sequence) * 160;
        header.ssrc = 0x1234;
        const LibreHandle<struct mbuf> packet(mbuf_alloc(payload.size()));
        mbuf_write_mem(packet.get(), payload.data(), payload.size());
        packet->pos = 0;
        ASSERT_EQ(playout.put(header, packet.get()), LinePlayout::Put::Kept);
    }

    // Frames played in a row; null entries for ticks heard as silence.
    std::vector<std::optional<AudioFrame>> play(int ticks)
    {
        std::vector<std::optional<AudioFrame>> frames;
        for (int tick = 0; tick < ticks; ++tick) {
            const AudioFrame *frame = playout.take(true, counters);
            frames.push_back(frame ? std::optional<AudioFrame>(*frame) : std::nullopt);
        }
        return frames;
    }

    LinePlayout playout;
    LineStats counters;
};

TEST_F(Playout, LostPacketIsConcealedInItsPlace)
{
    // The jitter buffer keeps one packet back: packet n plays at tick n+1.
    CodecFormat format;
    const std::unique_ptr<TarvikSip::AudioDecoder> reference = TarvikSip::AudioDecoder::create(format);
    put(0, tonePayload(0));
    for (uint16_t n = 1; n < 12; ++n) {
        if (n != 4)
            put(n, tonePayload(n));
        const std::vector<std::optional<AudioFrame>> frame = play(1);
        ASSERT_TRUE(frame[0]) << "tick " << n;
        EXPECT_GT(energyOf(*frame[0]), 8000.0 * 8000 / 2 * 0.3) << "tick " << n << ": no silence, nothing faded out";
        // Well after the gap, each packet still plays in its own turn: the
        // loss added no delay.
        if (n >= 8) {
            const std::vector<uint8_t> expected = tonePayload(n - 1);
            AudioFrame decoded;
            ASSERT_EQ(reference->decode(PcmaPayloadType, expected.data(), int(expected.size()), decoded.data(), 160),
                      160);
            EXPECT_EQ(*frame[0], decoded) << "tick " << n;
        }
    }
    EXPECT_EQ(counters.framesConcealed, 1U);
    EXPECT_EQ(counters.underruns, 0U);
}

TEST_F(Playout, CallerThatStopsIsConcealedBrieflyThenSilent)
{
    for (uint16_t n = 0; n < 4; ++n)
        put(n, tonePayload(n));
    play(3);
    const std::vector<std::optional<AudioFrame>> after = play(8);
    int concealed = 0;
    while (concealed < int(after.size()) && after[std::size_t(concealed)])
        ++concealed;
    // 100 ms made up (the buffer keeps its last packet in reserve), then silence.
    EXPECT_EQ(concealed, 5);
    EXPECT_EQ(counters.framesConcealed, 5U);
    EXPECT_EQ(counters.underruns, 3U);
}

TEST_F(Playout, ConcealmentOffLeavesTheGapSilent)
{
    playout.setConcealment(false);
    for (uint16_t n = 0; n < 6; ++n) {
        if (n != 3)
            put(n, tonePayload(n));
    }
    const std::vector<std::optional<AudioFrame>> frames = play(6);
    EXPECT_EQ(counters.framesConcealed, 0U);
    EXPECT_FALSE(frames.back()) << "a frame short: heard as silence once the buffer runs dry";
}

TEST_F(Playout, PacketOfFortyMillisecondsPlaysTwoTicks)
{
    put(0, tonePayload(0, 2));
    put(1, tonePayload(1, 2));
    const std::vector<std::optional<AudioFrame>> frames = play(2);
    EXPECT_TRUE(frames[0] && frames[1]);
    EXPECT_EQ(counters.framesConcealed, 0U);
    EXPECT_EQ(counters.underruns, 0U);
}

TEST_F(Playout, PayloadOfAnotherCodecIsDiscardedNotPlayed)
{
    put(0, tonePayload(0));
    put(1, tonePayload(1), 9);
    put(2, tonePayload(2));
    put(3, tonePayload(3));
    play(3);
    EXPECT_EQ(counters.framesDiscarded, 1U);
}

} // namespace
