// The console's answer or hangup for a ringing call reaches the SIP lines
// late: meanwhile the caller has cancelled and a new call rings the same
// port. The late command must not touch the new call, which rings on until
// the console's own pickup answers it; the trace says what was dropped.
//
// The lines' thread takes a command whenever it gets to it; here the board's
// commands pass a gate the test opens, so that the late one comes exactly
// after the new call rings. The callers write their SIP by hand.
#include "Board.h"
#include "BoardDispatch.h"
#include "HandSip.h"
#include "SipCallLines.h"
#include "TestPorts.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Failures show Qt's texts as text.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using TarvikBoard::Board;
using TarvikBoard::CallLines;
using TarvikBoard::Outcome;
using TarvikLib::DispId;

namespace {

constexpr int WaitMs = HandSipWaitMs;
constexpr int Port = 1;
constexpr int RtpPorts = 4;

// One caller on a UDP socket of its own, with one INVITE dialog.
class Caller
{
public:
    explicit Caller(quint16 boardPort)
        : boardPort(boardPort)
        , callId(randomToken() + "@127.0.0.1")
        , fromTag(randomToken())
        , inviteBranch("z9hG4bK" + randomToken())
    {
        EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, 0)) << socket.errorString().toStdString();
        EXPECT_TRUE(media.bind(QHostAddress::LocalHost, 0)) << media.errorString().toStdString();
    }

    void invite()
    {
        const QByteArray sdp = "v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                               "m=audio " +
            QByteArray::number(media.localPort()) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
        send(request("INVITE", inviteBranch, toOfInvite) + "Contact: <sip:a@" + address() +
             ">\r\nContent-Type: application/sdp\r\nContent-Length: " + QByteArray::number(sdp.size()) + "\r\n\r\n" +
             sdp);
    }

    // CANCEL goes in the INVITE's transaction: its branch, CSeq and To.
    void cancel() { send(request("CANCEL", inviteBranch, toOfInvite) + "Content-Length: 0\r\n\r\n"); }

    // The ACK of the INVITE's final answer: in the dialog for a 2xx, in the
    // INVITE's own transaction otherwise.
    void acknowledge(const SipMessage &final)
    {
        const bool success = final.status() / 100 == 2;
        send(request("ACK", success ? "z9hG4bK" + randomToken() : inviteBranch, final.header("To").value_or("")) +
             "Content-Length: 0\r\n\r\n");
    }

    // The first response to method with this status; nothing within WaitMs.
    std::optional<SipMessage> awaitStatus(const QByteArray &method, int status)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < WaitMs) {
            for (const SipMessage &response : responses) {
                if (response.cseqMethod() == method && response.status() == status)
                    return response;
            }
            if (socket.waitForReadyRead(50))
                receive();
        }
        return std::nullopt;
    }

    // Every response the board sent before it answered an OPTIONS sent now:
    // what reached the caller so far, with none still on its way.
    QList<SipMessage> responsesSoFar()
    {
        const QByteArray probeId = "probe-" + randomToken();
        send(request("OPTIONS", "z9hG4bK" + randomToken(), toOfInvite, probeId) + "Content-Length: 0\r\n\r\n");
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < WaitMs) {
            if (std::any_of(responses.begin(), responses.end(),
                            [&](const SipMessage &response) { return response.callId() == probeId; }))
                break;
            if (socket.waitForReadyRead(50))
                receive();
        }
        QList<SipMessage> ours = responses;
        ours.removeIf([&](const SipMessage &response) { return response.callId() == probeId; });
        return ours;
    }

    // Takes what has arrived: responses are kept, the board's requests
    // (its BYE) answered with 200.
    void receive()
    {
        while (socket.hasPendingDatagrams()) {
            const SipMessage message = SipMessage::parse(socket.receiveDatagram().data());
            if (message.isResponse())
                responses.append(message);
            else if (!message.startLine.startsWith("ACK "))
                answer(message);
        }
    }

    int requestsAnswered() const { return answered; }

    // The INVITE's final answers with this status that reached the caller.
    int invitesAnsweredWith(int status)
    {
        const QList<SipMessage> all = responsesSoFar();
        return int(std::count_if(all.begin(), all.end(), [&](const SipMessage &response) {
            return response.cseqMethod() == "INVITE" && response.status() == status;
        }));
    }

private:
    QByteArray address() const { return "127.0.0.1:" + QByteArray::number(socket.localPort()); }

    // A request's start and its headers common to all, CSeq 1.
    QByteArray request(const QByteArray &method, const QByteArray &branch, const QByteArray &to) const
    {
        return request(method, branch, to, callId);
    }
    QByteArray request(const QByteArray &method, const QByteArray &branch, const QByteArray &to,
                       const QByteArray &callIdOfRequest) const
    {
        return method + " sip:" + QByteArray::number(Port) + "@127.0.0.1:" + QByteArray::number(boardPort) +
            " SIP/2.0\r\nVia: SIP/2.0/UDP " + address() + ";branch=" + branch +
            ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:a@127.0.0.1>;tag=" + fromTag + "\r\nTo: " + to +
            "\r\nCall-ID: " + callIdOfRequest + "\r\nCSeq: 1 " + method + "\r\n";
    }

    void send(const QByteArray &message)
    {
        EXPECT_EQ(socket.writeDatagram(message, QHostAddress::LocalHost, boardPort), message.size());
    }

    void answer(const SipMessage &request)
    {
        QByteArray reply = "SIP/2.0 200 OK\r\n";
        for (const char *copied : {"Via", "From", "To", "Call-ID", "CSeq"})
            reply += QByteArray(copied) + ": " + request.header(copied).value_or("") + "\r\n";
        send(reply + "Content-Length: 0\r\n\r\n");
        ++answered;
    }

    QUdpSocket socket;
    QUdpSocket media; // where the call's audio goes, unread
    const quint16 boardPort;
    const QByteArray callId;
    const QByteArray fromTag;
    const QByteArray inviteBranch;
    const QByteArray toOfInvite = "<sip:" + QByteArray::number(Port) + "@127.0.0.1>";
    QList<SipMessage> responses;
    int answered = 0;
};

// The board's call lines behind a gate: while it is shut, answer and release
// wait in order, as a command waits for the lines' thread to take it.
class GatedLines final : public CallLines
{
public:
    explicit GatedLines(std::unique_ptr<CallLines> lines)
        : lines(std::move(lines))
    { }

    void shut() { isShut = true; }
    // The commands held pass now, in order; the next ones pass at once.
    void open()
    {
        isShut = false;
        for (const std::function<Outcome()> &command : std::exchange(held, {}))
            EXPECT_TRUE(command().ok());
    }

    QByteArray settingsPrefix() const override { return lines->settingsPrefix(); }
    Outcome checkConfig(const TarvikBoard::BoardConfig &config) override { return lines->checkConfig(config); }
    Outcome start(const TarvikBoard::BoardConfig &config) override { return lines->start(config); }
    void driverRunning() override { lines->driverRunning(); }
    void stop() override { lines->stop(); }
    void channelNumberSet(int port, const QString &number) override { lines->channelNumberSet(port, number); }
    Outcome answer(int port, TarvikBoard::LineCallId call) override
    {
        return pass([=, this] { return lines->answer(port, call); });
    }
    Outcome release(int port, TarvikBoard::LineCallId call) override
    {
        return pass([=, this] { return lines->release(port, call); });
    }
    void roomsChanged(const TarvikBoard::RoomMembers &rooms) override { lines->roomsChanged(rooms); }
    QJsonObject state() const override { return lines->state(); }

private:
    Outcome pass(std::function<Outcome()> command)
    {
        if (!isShut)
            return command();
        held.push_back(std::move(command));
        return {};
    }

    std::unique_ptr<CallLines> lines;
    bool isShut = false;
    std::vector<std::function<Outcome()>> held;
};

struct RaceRow
{
    const char *name;
    const char *command; // what the console's action tells the lines
    std::function<std::int16_t(Board &)> console; // done while the first call rings
    int endsOfFirstCall; // OnE1StateChange(EndOfCall) the console hears for it
};

void PrintTo(const RaceRow &row, std::ostream *out)
{
    *out << row.name;
}

class SipCommandRaceTest : public testing::TestWithParam<RaceRow>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        sipPort = TestPorts::take();
        const int rtpFirst = TestPorts::take(RtpPorts, TestPorts::Start::Even);
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("cards = 1\nports_per_card = 1\ncard.1.type = sip\npickup_delay_ms = 0\n"
                                  "sip.listen = 127.0.0.1:%1\nsip.rtp_ports = %2-%3\n")
                       .arg(sipPort)
                       .arg(rtpFirst)
                       .arg(rtpFirst + RtpPorts - 1)
                       .toUtf8());
        file.close();
        board.attachCallLines(&lines);
        board.setConfigPath(path);
        ASSERT_EQ(board.startDriver(), 0);
        ASSERT_EQ(board.createE1Thread(Port), 0);
    }

    void TearDown() override { board.stopDriver(); }

    void record(DispId id, const TarvikLib::VariantList &args)
    {
        QList<int> values;
        for (const TarvikLib::Variant &arg : args)
            values.push_back(std::holds_alternative<std::int16_t>(arg) ? std::get<std::int16_t>(arg) : -1);
        const std::lock_guard lock(eventMutex);
        events.push_back({id, values});
    }

    int eventCount(DispId id, std::optional<int> second = std::nullopt) const
    {
        const std::lock_guard lock(eventMutex);
        return int(std::count_if(events.begin(), events.end(), [&](const Event &event) {
            return event.id == id && event.args.value(0) == Port && (!second || event.args.value(1) == *second);
        }));
    }

    // The state is asked of the lines' thread: every command handed to it
    // before has run.
    QJsonObject state() const { return QJsonDocument::fromJson(board.stateJson()).object(); }
    QString boardLine() const
    {
        return state()[QStringLiteral("ports")].toArray()[Port - 1].toObject()[QStringLiteral("line")].toString();
    }
    QJsonObject sipLine() const
    {
        return state()[QStringLiteral("sip")].toObject()[QStringLiteral("lines")].toArray()[0].toObject();
    }
    QString sipCall() const { return sipLine()[QStringLiteral("call")].toString(); }
    qint64 lineCall() const { return sipLine()[QStringLiteral("lineCall")].toInteger(); }

    QStringList traceOf(const QString &prefix) const
    {
        QStringList lines = dispatch.calls();
        lines.removeIf([&](const QString &line) { return !line.startsWith(prefix); });
        return lines;
    }

    // A caller's INVITE to the port, rung: its 180 arrives once the board rang.
    bool rings(Caller &caller)
    {
        caller.invite();
        return caller.awaitStatus("INVITE", 180).has_value();
    }

    struct Event
    {
        DispId id;
        QList<int> args;
    };

    mutable std::mutex eventMutex;
    std::vector<Event> events; // raised on the lines' thread
    QTemporaryDir scratch;
    quint16 sipPort = 0;
    Board board{[this](DispId id, const TarvikLib::VariantList &args) { record(id, args); }, {}};
    TarvikBoard::BoardDispatch dispatch{board};
    GatedLines lines{TarvikSip::makeSipCallLines(board, [this](const QString &line) { dispatch.note(line); })};
};

TEST_P(SipCommandRaceTest, ALateCommandLeavesTheNextCallAlone)
{
    const RaceRow &row = GetParam();
    Caller first(sipPort);
    ASSERT_TRUE(rings(first)) << "the first call did not ring";
    const qint64 firstCall = lineCall();
    ASSERT_NE(firstCall, 0);

    lines.shut();
    ASSERT_EQ(row.console(board), 0);
    first.cancel();
    ASSERT_TRUE(first.awaitStatus("CANCEL", 200)) << "the CANCEL got no 200";
    const std::optional<SipMessage> cancelled = first.awaitStatus("INVITE", 487);
    ASSERT_TRUE(cancelled) << "the cancelled INVITE got no 487";
    first.acknowledge(*cancelled);
    ASSERT_TRUE(waitUntil([&] {
        return sipCall() == QStringLiteral("livre") && boardLine() == QStringLiteral("idle");
    })) << "after the CANCEL the line is "
        << sipCall().toStdString() << ", the board's port " << boardLine().toStdString();

    Caller second(sipPort);
    ASSERT_TRUE(rings(second)) << "the second call did not ring";
    const qint64 secondCall = lineCall();
    EXPECT_NE(secondCall, firstCall) << "two calls of the port share a call id";

    lines.open();
    EXPECT_EQ(boardLine(), QStringLiteral("ringing"));
    EXPECT_EQ(sipCall(), QStringLiteral("chamando"));
    EXPECT_EQ(second.invitesAnsweredWith(200) + second.invitesAnsweredWith(486), 0)
        << "the late " << row.command << " for the first call reached the second";
    const QStringList dropped = traceOf(QStringLiteral("SIP %1 ").arg(QLatin1String(row.command)));
    EXPECT_EQ(dropped,
              QStringList{QStringLiteral("SIP %1 %2 call %3 dropped (a chamada %3 já terminou; a porta %2 tem "
                                         "agora a chamada %4)")
                              .arg(QLatin1String(row.command))
                              .arg(Port)
                              .arg(firstCall)
                              .arg(secondCall)});

    // The console's own pickup answers the second call, and only it.
    ASSERT_EQ(board.pickUp(Port), 0);
    const std::optional<SipMessage> answered = second.awaitStatus("INVITE", 200);
    ASSERT_TRUE(answered) << "the console's pickup did not answer the second call";
    second.acknowledge(*answered);
    EXPECT_TRUE(waitUntil([&] { return eventCount(DispId::OnAfterPickup) == 1; })) << "no OnAfterPickup";
    EXPECT_EQ(sipCall(), QStringLiteral("em chamada"));
    EXPECT_EQ(boardLine(), QStringLiteral("off-hook"));
    EXPECT_EQ(first.invitesAnsweredWith(200), 0) << "the first call was answered after its CANCEL";
    EXPECT_EQ(eventCount(DispId::OnE1StateChange, TarvikLib::E1State::EndOfCall), row.endsOfFirstCall);

    // The console's hangup ends the second call, with its BYE.
    ASSERT_EQ(board.hangUp(Port), 0);
    EXPECT_TRUE(waitUntil([&] {
        second.receive();
        return second.requestsAnswered() == 1 && sipCall() == QStringLiteral("livre");
    })) << "the console's hangup did not end the second call: "
        << sipCall().toStdString();
    EXPECT_EQ(boardLine(), QStringLiteral("idle"));
}

INSTANTIATE_TEST_SUITE_P(ConsoleCommands, SipCommandRaceTest,
                         testing::Values(RaceRow{"PickUp", "answer", [](Board &b) { return b.pickUp(Port); }, 1},
                                         // The console hung up first: the CANCEL ends nothing it still holds.
                                         RaceRow{"HangUp", "release", [](Board &b) { return b.hangUp(Port); }, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
