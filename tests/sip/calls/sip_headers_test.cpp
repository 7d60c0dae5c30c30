// What the lines read from a caller's Require and Session-Expires headers:
// tags we lack are named (and only those), and a session interval is read
// with its refresher or not at all.
#include "SipHeaders.h"

#include <gtest/gtest.h>

using namespace TarvikSip;

namespace {

struct RequireCase
{
    const char *value;
    const char *unsupported;
};

TEST(SipHeaders, RequireNamesOnlyTheTagsWeLack)
{
    const RequireCase cases[] = {
        {"timer", ""},
        {"Timer", ""},
        {" timer , ", ""},
        {"", ""},
        {"100rel", "100rel"},
        {"timer, 100rel,precondition", "100rel, precondition"},
        {"foo\x01\xff", "foo??"},
    };
    for (const RequireCase &row : cases)
        EXPECT_EQ(unsupportedOptions(row.value), row.unsupported) << "Require: " << row.value;
}

struct IntervalCase
{
    const char *value;
    std::optional<uint32_t> seconds;
    bool refresherIsUs;
};

TEST(SipHeaders, SessionExpiresGivesTheIntervalAndWhoRefreshes)
{
    const IntervalCase cases[] = {
        {"1800", 1800, false},
        {"1800;refresher=uac", 1800, false},
        {"90 ; refresher = UAS", 90, true},
        {"600;foo=bar;refresher=uas", 600, true},
        {"30", 30, false}, // too short, but read: the caller is told so with 422
        {"", std::nullopt, false},
        {";refresher=uas", std::nullopt, false},
        {"99999999999999999999", std::nullopt, false},
        {"86401", std::nullopt, false},
    };
    for (const IntervalCase &row : cases) {
        const std::optional<SessionInterval> interval = sessionIntervalOf(row.value);
        ASSERT_EQ(interval.has_value(), row.seconds.has_value()) << "Session-Expires: " << row.value;
        if (interval) {
            EXPECT_EQ(interval->seconds, *row.seconds) << row.value;
            EXPECT_EQ(interval->refresherIsUs, row.refresherIsUs) << row.value;
        }
    }
}

} // namespace
