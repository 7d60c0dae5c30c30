// A board whose card is SIP lines, driven through the control as the console
// drives it: the start opens the SIP address or fails naming it, refuses a
// file with a sip. key the lines do not read, the state shows the lines, and
// the stop closes the address again. A command for a call the lines no
// longer hold is dropped and noted.
#include "Board.h"
#include "BoardDispatch.h"
#include "BoardStatus.h"
#include "SipCallLines.h"
#include "TestPorts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

using TarvikBoard::Board;
using TarvikBoard::BoardDispatch;
using TarvikLib::DispId;

namespace {

class SipBoardTest : public testing::Test
{
protected:
    // A free UDP port on loopback, held by `holder` until released.
    quint16 takeFreePort()
    {
        EXPECT_TRUE(holder.bind(QHostAddress::LocalHost, 0));
        return holder.localPort();
    }

    std::int16_t start(quint16 sipPort)
    {
        return startWith(QStringLiteral("cards = 1\nports_per_card = 2\ncard.1.type = sip\n"
                                        "sip.listen = 127.0.0.1:%1\nsip.rtp_ports = 0-0\n")
                             .arg(sipPort)
                             .toUtf8()
                             .replace("0-0", rtpRange()));
    }

    std::int16_t startWith(const QByteArray &configuration)
    {
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(configuration);
        file.close();
        board.setConfigPath(path);
        return board.startDriver();
    }

    // Four ports: two lines, two ports each.
    QByteArray rtpRange() const { return QByteArray::number(rtpFirst) + '-' + QByteArray::number(rtpFirst + 3); }

    QString errorText(std::int16_t status)
    {
        TarvikLib::TextBuffer buffer{};
        board.getErrorMessage(status, buffer);
        return QString::fromLatin1(TarvikLib::bufferText(buffer));
    }

    QJsonObject state() const { return QJsonDocument::fromJson(board.stateJson()).object(); }

    QTemporaryDir scratch;
    QUdpSocket holder;
    int rtpFirst = 0;
    Board board{{}, {}};
    BoardDispatch dispatch{board};
    std::unique_ptr<TarvikBoard::CallLines> lines = TarvikSip::makeSipCallLines(
        board, [this](const QString &line) { dispatch.note(line); });

    void SetUp() override
    {
        board.attachCallLines(lines.get());
        rtpFirst = TestPorts::take(4, TestPorts::Start::Even);
    }
};

TEST_F(SipBoardTest, StartFailsNamingTheAddressInUse)
{
    const quint16 taken = takeFreePort();
    const std::int16_t status = start(taken);
    EXPECT_EQ(status, TarvikBoard::Status::LinesUnavailable);
    EXPECT_TRUE(errorText(status).contains(QStringLiteral("127.0.0.1:%1").arg(taken)))
        << errorText(status).toStdString();
    EXPECT_FALSE(board.driverEnabled());
}

struct KeysCase
{
    const char *name;
    const char *configuration;
    // A piece of the start's error; none for a start that succeeds.
    const char *error;
};

class SipBoardKeys : public SipBoardTest, public testing::WithParamInterface<KeysCase>
{
};

// The board keeps the sip. keys for the lines, which judge them even on a
// board without SIP cards.
TEST_P(SipBoardKeys, StartJudgesTheSipKeys)
{
    const KeysCase &c = GetParam();
    const std::int16_t status = startWith(c.configuration);
    if (c.error == nullptr) {
        EXPECT_EQ(status, 0) << errorText(status).toStdString();
        return;
    }
    EXPECT_EQ(status, TarvikBoard::Status::BadConfiguration);
    EXPECT_TRUE(errorText(status).contains(QString::fromUtf8(c.error))) << errorText(status).toStdString();
    EXPECT_FALSE(board.driverEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Files, SipBoardKeys,
    testing::Values(KeysCase{"UnknownOnASipCard", "cards = 1\ncard.1.type = sip\nsip.proxy = x\n",
                             "tarvik.conf\", linha 3: chave desconhecida \"sip.proxy\" (use sip.listen, "},
                    KeysCase{"UnknownWithoutSipCards", "cards = 1\nsip.proxy = x\n", "linha 2: chave desconhecida"},
                    KeysCase{"KnownWithoutSipCards", "cards = 1\nsip.codecs = PCMU\n", nullptr},
                    KeysCase{"OtherKeysNameTheSipPrefix", "cards = 1\ncolour = red\n",
                             "linha 2: chave desconhecida \"colour\" (use cards, ports_per_card, card.N.type, "
                             "pickup_delay_ms ou sip.*)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SipBoardTest, StartOpensTheLinesAndStopClosesTheAddress)
{
    const quint16 sipPort = TestPorts::take();
    ASSERT_EQ(start(sipPort), 0);
    const QJsonObject sip = state()[QStringLiteral("sip")].toObject();
    EXPECT_EQ(sip[QStringLiteral("listen")].toString(), QStringLiteral("udp:127.0.0.1:%1").arg(sipPort));
    const QJsonArray lineList = sip[QStringLiteral("lines")].toArray();
    ASSERT_EQ(lineList.size(), 2);
    EXPECT_EQ(lineList[1].toObject()[QStringLiteral("port")].toInt(), 2);
    EXPECT_EQ(lineList[1].toObject()[QStringLiteral("call")].toString(), QStringLiteral("livre"));
    EXPECT_FALSE(holder.bind(QHostAddress::LocalHost, sipPort));

    ASSERT_EQ(board.stopDriver(), 0);
    EXPECT_FALSE(state().contains(QStringLiteral("sip")));
    EXPECT_TRUE(holder.bind(QHostAddress::LocalHost, sipPort));
}

TEST_F(SipBoardTest, RoomMembershipReachesTheLinesState)
{
    const quint16 sipPort = TestPorts::take();
    ASSERT_EQ(start(sipPort), 0);
    const int room = board.createConference(1, 30);
    ASSERT_GT(room, 0);
    ASSERT_EQ(board.addMember(room, 2), 0);
    ASSERT_EQ(board.enableMember(room, 2, 3), 0);
    const QJsonArray lineList = state()[QStringLiteral("sip")].toObject()[QStringLiteral("lines")].toArray();
    const QJsonArray rooms = lineList[1].toObject()[QStringLiteral("rooms")].toArray();
    ASSERT_EQ(rooms.size(), 1);
    EXPECT_EQ(rooms[0].toObject()[QStringLiteral("room")].toInt(), room);
    EXPECT_EQ(rooms[0].toObject()[QStringLiteral("mode")].toInt(), 3);
    EXPECT_TRUE(lineList[0].toObject()[QStringLiteral("rooms")].toArray().isEmpty());
}

// The lines' thread takes a command after the board gave it: by then its
// call may have ended. Such a command does nothing, and the trace says so.
TEST_F(SipBoardTest, CommandsForACallTheLineDoesNotHoldAreDroppedAndNoted)
{
    const quint16 sipPort = TestPorts::take();
    ASSERT_EQ(start(sipPort), 0);
    constexpr auto Ended = TarvikBoard::LineCallId(424242);
    ASSERT_TRUE(lines->answer(2, Ended).ok());
    ASSERT_TRUE(lines->release(2, Ended).ok());
    // The state is asked of the lines' thread, after the commands.
    const QJsonArray lineList = state()[QStringLiteral("sip")].toObject()[QStringLiteral("lines")].toArray();
    EXPECT_EQ(lineList[1].toObject()[QStringLiteral("call")].toString(), QStringLiteral("livre"));
    QStringList dropped = dispatch.calls();
    dropped.removeIf([](const QString &line) { return !line.contains(QStringLiteral(" dropped (")); });
    EXPECT_EQ(dropped,
              (QStringList{QStringLiteral("SIP answer 2 call 424242 dropped (a chamada 424242 já terminou)"),
                           QStringLiteral("SIP release 2 call 424242 dropped (a chamada 424242 já terminou)")}))
        << dispatch.calls().join(QLatin1Char('\n')).toStdString();
}

} // namespace
