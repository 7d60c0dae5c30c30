// The board's commands to its call lines carry the call they are for: the
// one the lines offered on the port, never the port's next call, and none
// once the caller has ended it.
#include "Board.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using TarvikBoard::Board;
using TarvikBoard::LineCallId;

namespace {

// Lines that take every command and write it down as "answer PORT call N".
class RecordingLines final : public TarvikBoard::CallLines
{
public:
    QStringList commands;

    QByteArray settingsPrefix() const override { return "sip."; }
    TarvikBoard::Outcome checkConfig(const TarvikBoard::BoardConfig &) override { return {}; }
    TarvikBoard::Outcome start(const TarvikBoard::BoardConfig &) override { return {}; }
    void driverRunning() override { }
    void stop() override { }
    void channelNumberSet(int, const QString &) override { }
    TarvikBoard::Outcome answer(int port, LineCallId call) override { return record("answer", port, call); }
    TarvikBoard::Outcome release(int port, LineCallId call) override { return record("release", port, call); }
    void roomsChanged(const TarvikBoard::RoomMembers &) override { }
    QJsonObject state() const override { return {}; }

private:
    TarvikBoard::Outcome record(const char *command, int port, LineCallId call)
    {
        commands.append(QStringLiteral("%1 %2 call %3").arg(QLatin1String(command)).arg(port).arg(quint64(call)));
        return {};
    }
};

struct CommandRow
{
    const char *name;
    // What the caller and the console do to port 1 of a started board.
    std::function<void(Board &)> steps;
    std::vector<const char *> commands; // what the lines are told, in order
};

void PrintTo(const CommandRow &row, std::ostream *out)
{
    *out << row.name;
}

class BoardCallLinesTest : public testing::TestWithParam<CommandRow>
{
protected:
    void SetUp() override
    {
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("cards = 1\nports_per_card = 2\ncard.1.type = sip\npickup_delay_ms = 0\n");
        file.close();
        board.attachCallLines(&lines);
        board.setConfigPath(path);
        ASSERT_EQ(board.startDriver(), 0);
        ASSERT_EQ(board.createE1Thread(1), 0);
    }

    QTemporaryDir scratch;
    RecordingLines lines;
    Board board{{}, {}};
};

void offer(Board &board, std::uint64_t call)
{
    ASSERT_EQ(board.offerCall(1, LineCallId(call)), TarvikBoard::CallOffer::Ringing);
}

TEST_P(BoardCallLinesTest, CommandsCarryTheCallOfThePort)
{
    const CommandRow &row = GetParam();
    row.steps(board);
    QStringList expected;
    for (const char *command : row.commands)
        expected.append(QString::fromLatin1(command));
    EXPECT_EQ(lines.commands, expected) << "told: " << lines.commands.join(QStringLiteral("; ")).toStdString();
}

const CommandRow Rows[] = {
    {"PickUpAndHangUp",
     [](Board &b) {
         offer(b, 7);
         ASSERT_EQ(b.pickUp(1), 0);
         ASSERT_EQ(b.hangUp(1), 0);
     },
     {"answer 1 call 7", "release 1 call 7"}},
    {"HangUpWhileRinging",
     [](Board &b) {
         offer(b, 7);
         ASSERT_EQ(b.hangUp(1), 0);
     },
     {"release 1 call 7"}},
    // The console's hangup after the caller's own ends nothing.
    {"HangUpAfterTheCallerEnded",
     [](Board &b) {
         offer(b, 7);
         ASSERT_EQ(b.pickUp(1), 0);
         ASSERT_TRUE(b.hangUpFromLine(1).ok());
         ASSERT_EQ(b.hangUp(1), 0);
     },
     {"answer 1 call 7"}},
    {"NextCallOfThePort",
     [](Board &b) {
         offer(b, 7);
         ASSERT_TRUE(b.hangUpFromLine(1).ok());
         offer(b, 8);
         ASSERT_EQ(b.pickUp(1), 0);
         ASSERT_EQ(b.hangUp(1), 0);
     },
     {"answer 1 call 8", "release 1 call 8"}},
    // A call the board would not ring leaves the port's own.
    {"RefusedOfferKeepsThePortsCall",
     [](Board &b) {
         offer(b, 7);
         ASSERT_EQ(b.offerCall(1, LineCallId(8)), TarvikBoard::CallOffer::Busy);
         ASSERT_EQ(b.pickUp(1), 0);
     },
     {"answer 1 call 7"}},
    // A stopped driver ends the calls itself, through the lines' stop.
    {"StopForgetsTheCall",
     [](Board &b) {
         offer(b, 7);
         ASSERT_EQ(b.stopDriver(), 0);
         ASSERT_EQ(b.startDriver(), 0);
         ASSERT_EQ(b.hangUp(1), 0);
     },
     {}},
};

INSTANTIATE_TEST_SUITE_P(Calls, BoardCallLinesTest, testing::ValuesIn(Rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
