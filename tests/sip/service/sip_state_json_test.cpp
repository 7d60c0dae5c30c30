// What `state` makes of the lines' statistics: the clock's lateness as
// percentiles of its histogram, each line's rooms as the board set them,
// and the parts shown only once there is something to show.
#include "SipStateJson.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TarvikLib::EnableMode;
using TarvikSip::LineStats;
using TarvikSip::RegistrationStatus;
using TarvikSip::sipStateJson;
using TarvikSip::SipStateSources;

namespace {

QJsonObject sipOf(const SipStateSources &sources)
{
    return sipStateJson(sources).value(QStringLiteral("sip")).toObject();
}

struct LatenessCase
{
    const char *name;
    std::vector<std::pair<std::size_t, uint64_t>> ticks; // ms late -> how many ticks
    qint64 p50;
    qint64 p99;
};

class ClockLateness : public testing::TestWithParam<LatenessCase>
{
};

TEST_P(ClockLateness, IsTheSmallestLatenessBelowWhichTheShareFell)
{
    SipStateSources sources;
    sources.stats.clockLatenessMs.assign(101, 0);
    for (const auto &[ms, count] : GetParam().ticks)
        sources.stats.clockLatenessMs[ms] = count;
    const QJsonObject lateness = sipOf(sources).value(QStringLiteral("clockLatenessMs")).toObject();
    EXPECT_EQ(lateness.value(QStringLiteral("p50")).toInteger(), GetParam().p50);
    EXPECT_EQ(lateness.value(QStringLiteral("p99")).toInteger(), GetParam().p99);
}

INSTANTIATE_TEST_SUITE_P(Histograms, ClockLateness,
                         testing::Values(LatenessCase{"NoTickYet", {}, 0, 0},
                                         LatenessCase{"AllOnTime", {{0, 500}}, 0, 0},
                                         LatenessCase{"FewLateOnes", {{1, 98}, {7, 2}}, 1, 7},
                                         // A share reached exactly counts: 99 of 100 on time is a p99 of 0.
                                         LatenessCase{"ShareReachedExactly", {{0, 99}, {100, 1}}, 0, 0},
                                         LatenessCase{"HalfAndHalf", {{2, 50}, {3, 50}}, 2, 3},
                                         LatenessCase{"AllInTheLastBucket", {{100, 3}}, 100, 100}),
                         [](const testing::TestParamInfo<LatenessCase> &info) { return std::string(info.param.name); });

LineStats lineAt(int port)
{
    LineStats line;
    line.port = port;
    return line;
}

// Each line lists the rooms it is in, with its mode in each, and no other's.
TEST(SipStateJson, EachLineShowsItsOwnRooms)
{
    SipStateSources sources;
    sources.stats.lines = {lineAt(1), lineAt(2), lineAt(3)};
    sources.rooms = {{4, {{1, EnableMode::TalkAndListen}, {2, EnableMode::ListenOnly}}},
                     {9, {{1, EnableMode::TalkOnly}}}};
    const QJsonArray lines = sipOf(sources).value(QStringLiteral("lines")).toArray();
    ASSERT_EQ(lines.size(), 3);
    const auto roomsOf = [&](int index) {
        return QString::fromUtf8(QJsonDocument(lines[index].toObject().value(QStringLiteral("rooms")).toArray())
                                     .toJson(QJsonDocument::Compact));
    };
    EXPECT_EQ(roomsOf(0), QStringLiteral(R"([{"mode":2,"room":4},{"mode":3,"room":9}])"));
    EXPECT_EQ(roomsOf(1), QStringLiteral(R"([{"mode":1,"room":4}])"));
    EXPECT_EQ(roomsOf(2), QStringLiteral("[]"));
}

// The call records' part only with sip.cdr; a registration's server only
// once one has accepted the card.
TEST(SipStateJson, ShowsWhatThereIsToShow)
{
    SipStateSources sources;
    RegistrationStatus waiting;
    waiting.card = 1;
    RegistrationStatus accepted;
    accepted.card = 2;
    accepted.server = {"sbc1.provider.test", "198.51.100.9", 5060, "udp"};
    sources.stats.registrations = {waiting, accepted};
    QJsonObject sip = sipOf(sources);
    EXPECT_FALSE(sip.contains(QStringLiteral("cdr")));
    const QJsonArray registrations = sip.value(QStringLiteral("registrations")).toArray();
    ASSERT_EQ(registrations.size(), 2);
    EXPECT_EQ(registrations[0].toObject().value(QStringLiteral("server")).toObject(), QJsonObject{});
    EXPECT_EQ(registrations[1].toObject().value(QStringLiteral("server")).toObject(),
              (QJsonObject{{QStringLiteral("name"), QStringLiteral("sbc1.provider.test")},
                           {QStringLiteral("address"), QStringLiteral("198.51.100.9")},
                           {QStringLiteral("port"), 5060},
                           {QStringLiteral("transport"), QStringLiteral("udp")}}));

    sources.cdr = {{QStringLiteral("path"), QStringLiteral("/var/log/cdr.csv")}};
    sip = sipOf(sources);
    EXPECT_EQ(sip.value(QStringLiteral("cdr")).toObject(), sources.cdr);
}

} // namespace
