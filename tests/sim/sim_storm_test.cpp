// Storms on a board of their own, run on this thread's event loop: how many
// events they raise, where, and how their rings and ends of call meet the
// board's lines. The event sink plays the console: it answers every ring.
#include "Board.h"
#include "BoardStatus.h"
#include "SimStorm.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using TarvikBoard::Board;
using TarvikLib::DispId;
using TarvikLib::VariantList;
using TarvikSim::SimStorm;
namespace Status = TarvikBoard::Status;

namespace {

constexpr int GenerousTimeoutMs = 30000;
constexpr std::int16_t EndOfCall = TarvikLib::E1State::EndOfCall;

struct SeenEvent
{
    DispId id;
    // The port, or the card of an alarm.
    int port;
    int value;
};

class StormTest : public testing::Test
{
protected:
    void startDriver(const QByteArray &configuration)
    {
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(configuration);
        file.close();
        board.setConfigPath(path);
        ASSERT_EQ(board.startDriver(), 0);
    }

    void runStorm(int rate, int seconds, int firstPort, int lastPort)
    {
        QSignalSpy finished(&storm, &SimStorm::finished);
        storm.start(board, rate, seconds, firstPort, lastPort);
        ASSERT_TRUE(finished.wait(GenerousTimeoutMs));
    }

    // The console's handlers, reduced to what the board sees of them.
    void consoleSees(DispId id, const VariantList &args)
    {
        events.push_back({id, TarvikLib::toInt32(args.at(0)), args.size() > 1 ? TarvikLib::toInt32(args[1]) : 0});
        if (id == DispId::OnRingDetected && answersRings)
            pickUps.push_back(board.pickUp(TarvikLib::toInt16(args[0])));
    }

    long count(DispId id, int value = 0) const
    {
        return std::count_if(events.begin(), events.end(), [id, value](const SeenEvent &event) {
            return event.id == id && (id != DispId::OnE1StateChange || event.value == value);
        });
    }

    QString line(int port) const
    {
        const QJsonArray ports = QJsonDocument::fromJson(board.stateJson()).object()[QStringLiteral("ports")].toArray();
        return ports[port - 1].toObject()[QStringLiteral("line")].toString();
    }

    bool answersRings = true;
    QTemporaryDir scratch;
    std::vector<SeenEvent> events;
    std::vector<int> pickUps;
    // Pickups complete at once, so that each one's event follows its ring.
    Board board{[this](DispId id, const VariantList &args) { consoleSees(id, args); },
                [](int, std::function<void()> action) { action(); }};
    SimStorm storm{[this](DispId id, const VariantList &args) { consoleSees(id, args); }};
};

// A console that answers every ring at once, and one that leaves them ringing.
class RunningDriverStorm : public StormTest, public testing::WithParamInterface<bool>
{
};

TEST_P(RunningDriverStorm, RingsAndEndsOfCallFollowTheLines)
{
    answersRings = GetParam();
    const int ports = 3;
    const int total = 3000;
    startDriver("cards = 1\nports_per_card = 3\n");
    runStorm(total, 1, 1, ports);

    EXPECT_EQ(long(events.size()) - count(DispId::OnAfterPickup), total);
    EXPECT_GT(count(DispId::OnRingDetected), 0);
    EXPECT_GT(count(DispId::OnE1StateChange, EndOfCall), 0);
    EXPECT_EQ(pickUps, std::vector<int>(pickUps.size(), 0));
    EXPECT_EQ(long(pickUps.size()), answersRings ? count(DispId::OnRingDetected) : 0);

    // A ring comes only to a line without a call, an answered one reports its
    // pickup right after the ring, and a call ends only where there is one.
    std::map<int, bool> inCall;
    for (std::size_t index = 0; index < events.size(); ++index) {
        const SeenEvent &event = events[index];
        if (event.id == DispId::OnRingDetected) {
            ASSERT_FALSE(inCall[event.port]) << "ring on port " << event.port << " in a call, at " << index;
            if (answersRings) {
                ASSERT_LT(index + 1, events.size());
                EXPECT_EQ(events[index + 1].id, DispId::OnAfterPickup);
                EXPECT_EQ(events[index + 1].port, event.port);
            }
            inCall[event.port] = true;
        } else if (event.id == DispId::OnE1StateChange && event.value == EndOfCall) {
            ASSERT_TRUE(inCall[event.port]) << "end of call on the free port " << event.port << " at " << index;
            inCall[event.port] = false;
        }
    }
    const QString callState = answersRings ? QStringLiteral("off-hook") : QStringLiteral("ringing");
    for (int port = 1; port <= ports; ++port)
        EXPECT_EQ(line(port), inCall[port] ? callState : QStringLiteral("idle")) << port;
}

INSTANTIATE_TEST_SUITE_P(Consoles, RunningDriverStorm, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Answering" : "Silent");
                         });

TEST_F(StormTest, WhileTheDriverIsStoppedEveryEventGoesOutAsDrawn)
{
    runStorm(500, 1, 2, 2);

    EXPECT_EQ(events.size(), 500u);
    EXPECT_EQ(pickUps.size(), std::size_t(count(DispId::OnRingDetected)));
    EXPECT_EQ(pickUps, std::vector<int>(pickUps.size(), Status::NotStarted));
    EXPECT_EQ(count(DispId::OnAfterPickup), 0);
    // No line has a call to end, and the ends of call still come.
    EXPECT_GT(count(DispId::OnE1StateChange, EndOfCall), 0);
    EXPECT_EQ(line(2), QStringLiteral("idle"));
}

// A new storm replaces the one running: once it ends, nothing runs.
TEST_F(StormTest, NewStormReplacesTheRunningOne)
{
    storm.start(board, SimStorm::MaxRate, SimStorm::MaxSeconds, 7, 7);
    runStorm(300, 1, 8, 8);

    EXPECT_FALSE(storm.isRunning());
    EXPECT_EQ(events.size(), 300u);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const SeenEvent &event) { return event.id != DispId::OnE1Alarm && event.port == 7; }));
}

} // namespace
