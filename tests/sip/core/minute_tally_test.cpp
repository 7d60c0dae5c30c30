// The count behind the traces a flood must not multiply: a key's first event
// is said at once, the next ones within its minute only counted, and the
// count said with the first event past that minute or at a flush; quiet keys
// are forgotten, and past the bound every new key shares one.
#include "MinuteTally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TarvikSip::MinuteTally;

namespace {

constexpr uint64_t Minute = MinuteTally::WindowMs;

// One event (a key) or, without one, a flush; then the lines said, each as
// "key count", "first" after a key's first.
struct Step
{
    const char *key;
    uint64_t atMs;
    std::vector<std::string> said;
};

struct TallyCase
{
    const char *name;
    std::size_t capacity;
    std::vector<Step> steps;
};

void PrintTo(const TallyCase &row, std::ostream *out)
{
    *out << row.name;
}

std::string textOf(const MinuteTally::Line &line)
{
    return line.key + " " + std::to_string(line.count) + (line.first ? " first" : "");
}

class MinuteTallyTest : public testing::TestWithParam<TallyCase>
{
};

TEST_P(MinuteTallyTest, SaysTheLinesDue)
{
    const TallyCase &row = GetParam();
    MinuteTally tally(row.capacity, "rest");
    for (const Step &step : row.steps) {
        std::vector<std::string> said;
        if (step.key) {
            if (const std::optional<MinuteTally::Line> line = tally.note(step.key, step.atMs))
                said.push_back(textOf(*line));
        } else {
            for (const MinuteTally::Line &line : tally.flush(step.atMs))
                said.push_back(textOf(line));
        }
        EXPECT_EQ(said, step.said) << (step.key ? step.key : "flush") << " at " << step.atMs;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinuteTallyTest,
    testing::Values(
        TallyCase{"FirstAtOnceThenTheCountAMinuteOn",
                  8,
                  {{"a", 1000, {"a 1 first"}},
                   {"a", 1001, {}},
                   {"a", 1000 + Minute - 1, {}},
                   {"a", 1000 + Minute, {"a 3"}},
                   {"a", 1000 + 2 * Minute - 1, {}},
                   {"a", 1000 + 2 * Minute, {"a 2"}}}},
        TallyCase{"EachKeyHasItsOwnMinute",
                  8,
                  {{"a", 0, {"a 1 first"}},
                   {"b", Minute / 2, {"b 1 first"}},
                   {"a", Minute / 2 + 1, {}},
                   {"b", Minute / 2 + 2, {}},
                   {"a", Minute, {"a 2"}},
                   {nullptr, Minute + Minute / 2 - 1, {}},
                   {nullptr, Minute + Minute / 2, {"b 1"}}}},
        TallyCase{"AFlushSaysTheCountsDueAndForgetsTheQuiet",
                  8,
                  {{"a", 0, {"a 1 first"}},
                   {"a", 10, {}},
                   {"b", 20, {"b 1 first"}},
                   {nullptr, Minute - 1, {}},
                   {nullptr, Minute + 20, {"a 1"}},
                   // b, quiet all its minute, went at that flush; a, quiet
                   // since its count, goes now: its next event is a first.
                   {nullptr, 2 * Minute + 20, {}},
                   {"a", 2 * Minute + 21, {"a 1 first"}}}},
        TallyCase{"PastTheBoundNewKeysShareTheLast",
                  3,
                  {{"a", 0, {"a 1 first"}},
                   {"b", 0, {"b 1 first"}},
                   {"c", 0, {"rest 1 first"}},
                   {"d", 1, {}},
                   {"a", 2, {}},
                   {"c", Minute, {"rest 2"}}}}));

TEST(MinuteTally, TheBoundHoldsAndTotalsCountEveryEvent)
{
    MinuteTally tally(3, "rest");
    for (const char *key : {"a", "b", "c", "d", "a", "e"})
        tally.note(key, 0);
    EXPECT_EQ(tally.keyCount(), 3u);
    EXPECT_EQ(tally.keyOf("a"), "a");
    EXPECT_EQ(tally.keyOf("f"), "rest");
    const std::map<std::string, uint64_t> expected{{"a", 2}, {"b", 1}, {"rest", 3}};
    EXPECT_EQ(tally.totals(), expected);
    // Once quiet keys are forgotten, new ones have room of their own again.
    tally.flush(Minute);
    tally.flush(2 * Minute);
    EXPECT_EQ(tally.keyCount(), 0u);
    EXPECT_EQ(tally.keyOf("f"), "f");
}

} // namespace
