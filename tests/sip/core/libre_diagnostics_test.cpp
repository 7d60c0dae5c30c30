// libre's complaints about bad input are counted by kind, not printed one a
// packet: kinds fold the numbers a flood varies, a caller's bytes never reach
// the terminal as they came, and a kind reaches standard error once a minute.
#include "LibreDiagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>

using TarvikSip::LibreDiagnostics;

namespace {

struct KindCase
{
    const char *message;
    const char *kind;
};

TEST(LibreDiagnostics, KindsFoldNumbersAndShowOnlyPrintableText)
{
    const KindCase cases[] = {
        {"rtcp_sess: 0x1a2b3c4d: could not add member\n", "rtcp_sess: #: could not add member"},
        {"jbuf: get: seq=4711 too late\n", "jbuf: get: seq=# too late"},
        {"sip: msg decode err: Bad message", "sip: msg decode err: Bad message"},
        {"unhandled \x1b[31mred\x07", "unhandled ?[#mred"},
    };
    for (const KindCase &row : cases)
        EXPECT_EQ(LibreDiagnostics::kindOf(row.message), row.kind);
    EXPECT_LE(LibreDiagnostics::kindOf(std::string(500, 'x')).size(), 80u);
}

TEST(LibreDiagnostics, AFloodIsCountedAndPrintedOnce)
{
    testing::internal::CaptureStderr();
    for (int ssrc = 0; ssrc < 1000; ++ssrc)
        LibreDiagnostics::note("rtcp_sess: 0x" + std::to_string(ssrc) + ": could not add member\n");
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(LibreDiagnostics::counts().at("rtcp_sess: #: could not add member"), 1000u);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("rtcp_sess: #: could not add member"), std::string::npos) << printed;
}

} // namespace
