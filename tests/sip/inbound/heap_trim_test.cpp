// When the SIP thread gives the heap back: once a flood of requests is over
// and once more when its transactions are gone, never while it goes on, and
// never after ordinary traffic.
#include "HeapTrim.h"

#include <gtest/gtest.h>

#include <vector>

using TarvikSip::HeapTrim;

namespace {

constexpr uint64_t SweepMs = 1000;

struct Sweeps
{
    std::vector<uint64_t> trims; // when, in ms
    uint64_t now = 0;
    HeapTrim heap{[this] { trims.push_back(now); }};

    // seconds sweep periods of `requests` requests each.
    void run(uint64_t requests, int seconds)
    {
        for (int second = 0; second < seconds; ++second) {
            for (uint64_t request = 0; request < requests; ++request)
                heap.requestSeen();
            now += SweepMs;
            heap.sweep(now);
        }
    }
};

TEST(HeapTrim, OrdinaryTrafficNeverTrims)
{
    Sweeps sweeps;
    sweeps.run(HeapTrim::FloodRequests - 1, 30);
    sweeps.run(0, 60);
    sweeps.run(200, 10);
    sweeps.run(0, 60);
    EXPECT_TRUE(sweeps.trims.empty());
}

TEST(HeapTrim, AFloodTrimsWhenOverAndWhenItsTransactionsAreGone)
{
    Sweeps sweeps;
    sweeps.run(10, 5);
    sweeps.run(3000, 25);
    EXPECT_TRUE(sweeps.trims.empty()) << "trimmed during the flood";
    const uint64_t over = sweeps.now;
    sweeps.run(10, 60);
    ASSERT_EQ(sweeps.trims.size(), 3u);
    EXPECT_EQ(sweeps.trims[0], over + SweepMs) << "the first quiet second";
    EXPECT_EQ(sweeps.trims[1], over + SweepMs + HeapTrim::LateTrimsMs[0]) << "answered transactions ended";
    EXPECT_EQ(sweeps.trims[2], over + SweepMs + HeapTrim::LateTrimsMs[1]) << "unacknowledged INVITEs ended";
    sweeps.run(10, 120);
    EXPECT_EQ(sweeps.trims.size(), 3u);
    EXPECT_EQ(sweeps.heap.trimCount(), 3u);
}

TEST(HeapTrim, AFloodThatOnlySlowsDoesNotTrimUntilItFallsBack)
{
    Sweeps sweeps;
    sweeps.run(3000, 10);
    sweeps.run(1000, 10); // a third of the peak: still a flood
    EXPECT_TRUE(sweeps.trims.empty());
    sweeps.run(100, 1);
    EXPECT_EQ(sweeps.trims.size(), 1u);
}

TEST(HeapTrim, FloodsInBurstsTrimAtMostEveryGap)
{
    Sweeps sweeps;
    for (int burst = 0; burst < 30; ++burst) {
        sweeps.run(3000, 1);
        sweeps.run(0, 1);
    }
    ASSERT_FALSE(sweeps.trims.empty());
    for (std::size_t index = 1; index < sweeps.trims.size(); ++index)
        EXPECT_GE(sweeps.trims[index] - sweeps.trims[index - 1], HeapTrim::MinTrimGapMs);
    EXPECT_LE(sweeps.trims.size(), 60 * SweepMs / HeapTrim::MinTrimGapMs + 1);
}

TEST(HeapTrim, TheLateTrimWaitsForAFloodThatCameBack)
{
    Sweeps sweeps;
    sweeps.run(3000, 10);
    sweeps.run(0, 20);
    ASSERT_EQ(sweeps.trims.size(), 2u) << "the flood's end, and 6 s later";
    sweeps.run(3000, 30); // the last late trim falls in here: not taken
    EXPECT_EQ(sweeps.trims.size(), 2u);
    sweeps.run(0, 1);
    EXPECT_EQ(sweeps.trims.size(), 3u) << "the second flood's end";
}

} // namespace
