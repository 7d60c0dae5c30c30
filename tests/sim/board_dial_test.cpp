// A call out from a SIP port: the port goes off-hook at once with no ring,
// the answer raises OnAfterPickup, a call the lines cannot place leaves the
// port idle with their reason, and both hang-ups (the console's, the control
// socket's) hand the lines the call they placed.
#include "Board.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using TarvikBoard::Board;
using TarvikBoard::LineCallId;
using TarvikLib::DispId;

namespace {

// Differs from the port numbers the tests dial, so a recorded "release 1 call 7" proves that the
// board handed back the id dial returned and not the port.
constexpr LineCallId Placed{7};

// Lines that place every call as Placed, or refuse it when told why.
class DiallingLines final : public TarvikBoard::CallLines
{
public:
    // Empty places the call. Other text becomes the reason of the failed dial, so a test sets it
    // before dialling.
    QString refusal;
    // The calls received, in order, as text. Only dial and release add to it, and dial does so
    // before it looks at refusal, so a refused attempt would show up here too.
    QStringList commands;

    QByteArray settingsPrefix() const override { return "sip."; }
    TarvikBoard::Outcome checkConfig(const TarvikBoard::BoardConfig &) override { return {}; }
    TarvikBoard::Outcome start(const TarvikBoard::BoardConfig &) override { return {}; }
    void driverRunning() override { }
    void stop() override { }
    void channelNumberSet(int, const QString &) override { }
    TarvikBoard::Outcome answer(int, LineCallId) override { return {}; }
    TarvikBoard::Outcome release(int port, LineCallId call) override
    {
        commands.append(QStringLiteral("release %1 call %2").arg(port).arg(quint64(call)));
        return {};
    }
    TarvikBoard::Result<LineCallId> dial(int port, const QString &destination) override
    {
        commands.append(QStringLiteral("dial %1 %2").arg(port).arg(destination));
        if (!refusal.isEmpty())
            return TarvikBoard::fail(refusal);
        return Placed;
    }
    void roomsChanged(const TarvikBoard::RoomMembers &) override { }
    QJsonObject state() const override { return {}; }
};

class BoardDialTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Two cards of two ports give ports 1 to 4. Card 1 is SIP, with ports 1 and 2; card 2
        // keeps the default E1 type, with ports 3 and 4. Ports 1 and 3 get a thread below, and
        // port 2 stays without one for the refusal test.
        file.write("cards = 2\nports_per_card = 2\ncard.1.type = sip\npickup_delay_ms = 0\n");
        file.close();
        board.attachCallLines(&lines);
        board.setConfigPath(path);
        ASSERT_EQ(board.startDriver(), 0);
        ASSERT_EQ(board.createE1Thread(1), 0);
        ASSERT_EQ(board.createE1Thread(3), 0);
    }

    QJsonObject port(int number) const
    {
        // Ports are numbered from 1 and the JSON array from 0, so port 1 is element 0.
        return QJsonDocument::fromJson(board.stateJson()).object()[QStringLiteral("ports")][number - 1].toObject();
    }

    // An empty result stands for a placed call.
    QString dialReason(int number)
    {
        const TarvikBoard::Outcome dialled = board.dial(number, QStringLiteral("sip:sala@10.0.0.9"));
        return dialled ? QString() : dialled.reason();
    }

    QTemporaryDir scratch;
    DiallingLines lines;
    std::vector<std::pair<DispId, TarvikLib::VariantList>> events;
    // Declared last so that it is destroyed first: it was given the address of lines and a
    // callback that writes to events, and both must outlive it.
    Board board{[this](DispId id, const TarvikLib::VariantList &args) { events.emplace_back(id, args); }, {}};
};

TEST_F(BoardDialTest, PlacedCallIsOffHookWithoutRingAndItsAnswerIsThePickup)
{
    ASSERT_EQ(dialReason(1), QString());
    EXPECT_EQ(lines.commands, QStringList{QStringLiteral("dial 1 sip:sala@10.0.0.9")});
    EXPECT_EQ(port(1)[QStringLiteral("line")].toString(), QStringLiteral("off-hook"));
    EXPECT_TRUE(port(1)[QStringLiteral("outgoing")].toBool());
    EXPECT_FALSE(port(1)[QStringLiteral("answered")].toBool());
    EXPECT_TRUE(events.empty()) << "no ring for a call of ours";
    board.callUp(1);
    // The list was empty before callUp, so this one event comes from the answer.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, DispId::OnAfterPickup);
    EXPECT_TRUE(port(1)[QStringLiteral("answered")].toBool());
}

TEST_F(BoardDialTest, RefusedDialLeavesThePortIdle)
{
    lines.refusal = QStringLiteral("o destino não é um número");
    EXPECT_EQ(dialReason(1), lines.refusal);
    EXPECT_EQ(port(1)[QStringLiteral("line")].toString(), QStringLiteral("idle"));
    EXPECT_FALSE(port(1)[QStringLiteral("outgoing")].toBool());
    EXPECT_TRUE(events.empty());
}

TEST_F(BoardDialTest, OnlyAnIdleSipPortWithItsThreadOfARunningDriverDials)
{
    // The offered call makes port 1 ring, so it is no longer idle. Port 2 has no thread, port 3
    // sits on the E1 card and port 9 lies beyond the four configured. The empty command list at
    // the end shows that the board turned each of them down before asking the lines.
    ASSERT_EQ(board.offerCall(1, LineCallId{3}), TarvikBoard::CallOffer::Ringing);
    EXPECT_TRUE(dialReason(1).contains(QStringLiteral("não está livre"))) << dialReason(1).toStdString();
    EXPECT_TRUE(dialReason(2).contains(QStringLiteral("não tem thread E1"))) << dialReason(2).toStdString();
    EXPECT_TRUE(dialReason(3).contains(QStringLiteral("não é uma linha SIP"))) << dialReason(3).toStdString();
    EXPECT_TRUE(dialReason(9).contains(QStringLiteral("não existe"))) << dialReason(9).toStdString();
    ASSERT_EQ(board.stopDriver(), 0);
    EXPECT_TRUE(dialReason(1).contains(QStringLiteral("o driver não foi iniciado"))) << dialReason(1).toStdString();
    EXPECT_TRUE(lines.commands.isEmpty()) << lines.commands.join(u'|').toStdString();
}

TEST_F(BoardDialTest, EitherHangUpReleasesThePlacedCall)
{
    ASSERT_EQ(dialReason(1), QString());
    EXPECT_EQ(board.hangUp(1), 0);
    ASSERT_EQ(dialReason(1), QString());
    ASSERT_TRUE(board.hangUpRealCall(1));
    // Skips the first dial, which the assertion above has covered. The second dial succeeds only
    // because the first hang-up left the port idle, and it gets id 7 again since the lines give
    // that id to each call.
    EXPECT_EQ(lines.commands.mid(1),
              (QStringList{QStringLiteral("release 1 call 7"), QStringLiteral("dial 1 sip:sala@10.0.0.9"),
                           QStringLiteral("release 1 call 7")}));
    EXPECT_EQ(port(1)[QStringLiteral("line")].toString(), QStringLiteral("idle"));
    ASSERT_EQ(events.size(), 1u) << "the console hears only the control socket's hang-up";
    EXPECT_EQ(events[0].first, DispId::OnE1StateChange);
    // The arguments are the port and then the state. std::get throws if the state is not held as a
    // 16-bit integer, so the type is checked along with the value.
    EXPECT_EQ(std::get<std::int16_t>(events[0].second[1]), TarvikLib::E1State::EndOfCall);
    EXPECT_FALSE(board.hangUpRealCall(1)) << "nothing left to hang up";
}

} // namespace
