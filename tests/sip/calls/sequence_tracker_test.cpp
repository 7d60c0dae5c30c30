// Counting an RTP stream's lost, duplicate and reordered packets.
#include "SequenceTracker.h"

#include <gtest/gtest.h>

#include <vector>

using TarvikSip::SequenceTracker;
using Arrival = SequenceTracker::Arrival;

namespace {

struct StreamCase
{
    const char *name;
    std::vector<uint16_t> sequence;
    // The count once the whole stream is in, so a gap filled in time no longer shows.
    uint64_t lost;
    int duplicates;
    int reordered;
};

class SequenceTrackerTest : public testing::TestWithParam<StreamCase>
{
};

TEST_P(SequenceTrackerTest, CountsWhatHappenedToTheStream)
{
    SequenceTracker tracker;
    int duplicates = 0;
    int reordered = 0;
    for (uint16_t sequence : GetParam().sequence) {
        const Arrival arrival = tracker.note(sequence);
        // The comparison adds 0 or 1, so arrivals of other kinds leave both counts alone.
        duplicates += arrival == Arrival::Duplicate;
        reordered += arrival == Arrival::Reordered;
    }
    EXPECT_EQ(tracker.lost(), GetParam().lost);
    EXPECT_EQ(duplicates, GetParam().duplicates);
    EXPECT_EQ(reordered, GetParam().reordered);
}

// In GapFilledLate, 12 after 10 makes one packet lost and the late 11 takes it back, leaving 0
// lost and 1 reordered. WrapsAround treats 65535 to 0 as a single step, so only 1 is missing.
// RestartedStream's jump to 40000 is a new start, not a loss. In the last row 200 leaves 101 to
// 199 missing, 99 in all, and 101 comes too late to be taken off.
INSTANTIATE_TEST_SUITE_P(Streams, SequenceTrackerTest,
                         testing::Values(StreamCase{"InOrder", {10, 11, 12, 13}, 0, 0, 0},
                                         StreamCase{"Gap", {10, 11, 14, 15}, 2, 0, 0},
                                         StreamCase{"GapFilledLate", {10, 12, 13, 11}, 0, 0, 1},
                                         StreamCase{"Duplicate", {10, 11, 11, 12, 10}, 0, 2, 0},
                                         StreamCase{"WrapsAround", {65534, 65535, 0, 2}, 1, 0, 0},
                                         StreamCase{"RestartedStream", {10, 11, 40000, 40001}, 0, 0, 0},
                                         StreamCase{"TooOldIsNeitherLostNorFound", {100, 200, 101}, 99, 0, 0}),
                         [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

} // namespace
