// A card registered behind a NAT, at registrars written by hand that say
// where they see it (Via received/rport), as a provider across a router
// does: the card registers that address instead of its own, keeps the
// router's mapping open with keep-alives, registers again the moment the
// router gives it another port, shows its public address to the calls that
// come over the trunk (and only to those), and over TCP opens a closed
// connection again at once.
#include "Board.h"
#include "BoardDispatch.h"
#include "HandSip.h"
#include "SipCallLines.h"
#include "TestPorts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace {

constexpr char PublicAddress[] = "203.0.113.7";
constexpr int KeepaliveSeconds = 5;
// A keep-alive and the answer deadline after it, with room for a slow build.
constexpr int KeepaliveWaitMs = (KeepaliveSeconds + 4) * 1000;

QList<QByteArray> headersNamed(const SipMessage &message, const QByteArray &name)
{
    QList<QByteArray> values;
    for (const auto &[key, value] : message.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

// The response to a request, its Via marked with where the "router" let it
// out, as a registrar with received/rport does.
QByteArray answerTo(const SipMessage &request, const QByteArray &statusLine, int seenPort,
                    const QByteArray &seenAddress = PublicAddress)
{
    QByteArray via = request.header("Via").value_or("");
    via.replace(";rport", "");
    QByteArray reply = statusLine + "\r\nVia: " + via + ";received=" + seenAddress +
        ";rport=" + QByteArray::number(seenPort) + "\r\n";
    for (const char *name : {"From", "Call-ID", "CSeq"})
        reply += QByteArray(name) + ": " + request.header(name).value_or("") + "\r\n";
    reply += "To: " + request.header("To").value_or("") + ";tag=" + randomToken() + "\r\n";
    for (const QByteArray &contact : headersNamed(request, "Contact"))
        reply += "Contact: " + contact + "\r\n";
    return reply + "Content-Length: 0\r\n\r\n";
}

// The Contact URIs of a REGISTER, each with the expiry it asks.
QMap<QByteArray, int> contactsOf(const SipMessage &request)
{
    QMap<QByteArray, int> contacts;
    for (const QByteArray &value : headersNamed(request, "Contact")) {
        const qsizetype open = value.indexOf('<');
        const qsizetype close = value.indexOf('>');
        const qsizetype expires = value.indexOf("expires=");
        contacts.insert(value.mid(open + 1, close - open - 1), expires < 0 ? -1 : value.mid(expires + 8).toInt());
    }
    return contacts;
}

class TrunkBehindNat : public testing::Test
{
protected:
    void SetUp() override
    {
        board.attachCallLines(lines.get());
        ASSERT_TRUE(registrar.bind(QHostAddress::LocalHost, 0));
    }

    void TearDown() override { board.stopDriver(); }

    void startDriver(const QByteArray &transport, quint16 registrarPort)
    {
        boardPort = quint16(TestPorts::take());
        const int rtp = TestPorts::take(2, TestPorts::Start::Even);
        const QByteArray listen = transport == "tcp" ? "tcp:127.0.0.1:" + QByteArray::number(boardPort) +
                ", udp:127.0.0.1:" + QByteArray::number(TestPorts::take())
                                                     : "127.0.0.1:" + QByteArray::number(boardPort);
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("cards = 1\nports_per_card = 1\npickup_delay_ms = 10\ncard.1.type = sip\n"
                   "card.1.register = sip:trunk@127.0.0.1:" +
                   QByteArray::number(registrarPort) + (transport == "tcp" ? ";transport=tcp" : "") +
                   "\nsip.listen = " + listen + "\nsip.rtp_ports = " + QByteArray::number(rtp) + '-' +
                   QByteArray::number(rtp + 1) + "\nsip.keepalive = " + QByteArray::number(KeepaliveSeconds) + '\n');
        file.close();
        board.setConfigPath(path);
        ASSERT_EQ(board.startDriver(), 0);
        ASSERT_EQ(board.createE1Thread(1), 0);
    }

    // The next request the UDP registrar gets, within timeoutMs.
    std::optional<SipMessage> nextRequest(int timeoutMs = HandSipWaitMs)
    {
        if (!waitUntil([&] { return registrar.hasPendingDatagrams(); }, timeoutMs))
            return std::nullopt;
        const QNetworkDatagram datagram = registrar.receiveDatagram();
        lastSender = datagram.senderPort();
        return SipMessage::parse(datagram.data());
    }

    void reply(const QByteArray &message)
    {
        registrar.writeDatagram(message, QHostAddress::LocalHost, lastSender);
    }

    // Registered, answered with the public port: the REGISTER of our local
    // address, then the one of the public address that takes its place.
    void registerBehindNat(int publicPort)
    {
        const std::optional<SipMessage> first = nextRequest();
        ASSERT_TRUE(first && first->startLine.startsWith("REGISTER ")) << "no REGISTER";
        EXPECT_TRUE(first->header("Via").value_or("").contains(";rport")) << "no rport to learn the public port by";
        const QByteArray local = "sip:trunk@127.0.0.1:" + QByteArray::number(boardPort);
        EXPECT_EQ(contactsOf(*first), (QMap<QByteArray, int>{{local, 300}}));
        reply(answerTo(*first, "SIP/2.0 200 OK", publicPort));
        const std::optional<SipMessage> second = nextRequest();
        ASSERT_TRUE(second && second->startLine.startsWith("REGISTER ")) << "no REGISTER of the public address";
        EXPECT_EQ(second->callId(), first->callId());
        EXPECT_GT(second->cseq(), first->cseq());
        EXPECT_EQ(contactsOf(*second), (QMap<QByteArray, int>{{publicContact(publicPort), 300}, {local, 0}}));
        reply(answerTo(*second, "SIP/2.0 200 OK", publicPort));
        ASSERT_TRUE(waitUntil([&] { return registration()[QStringLiteral("registered")].toBool(); }))
            << board.stateJson().toStdString() << trace().toStdString();
    }

    static QByteArray publicContact(int port)
    {
        return "sip:trunk@" + QByteArray(PublicAddress) + ":" + QByteArray::number(port);
    }

    QString trace() const { return dispatch.calls().join('\n'); }

    QJsonObject registration() const { return firstRegistration(board.stateJson()); }

    QTemporaryDir scratch;
    QUdpSocket registrar;
    quint16 lastSender = 0;
    quint16 boardPort = 0;
    TarvikBoard::Board board{{}, {}};
    TarvikBoard::BoardDispatch dispatch{board};
    std::unique_ptr<TarvikBoard::CallLines> lines = TarvikSip::makeSipCallLines(
        board, [this](const QString &line) { dispatch.note(line); });
};

TEST_F(TrunkBehindNat, RegistersThePublicAddressAndFollowsItsChanges)
{
    startDriver("udp", registrar.localPort());
    registerBehindNat(40000);
    EXPECT_EQ(registration()[QStringLiteral("publicAddress")].toString(), QStringLiteral("203.0.113.7:40000"));
    const QJsonObject server = registration()[QStringLiteral("server")].toObject();
    EXPECT_EQ(server[QStringLiteral("address")].toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(server[QStringLiteral("port")].toInt(), registrar.localPort());
    EXPECT_EQ(server[QStringLiteral("transport")].toString(), QStringLiteral("udp"));

    // The keep-alive holds the mapping; its answer shows the router has
    // given us another port, which is registered at once.
    const std::optional<SipMessage> keepalive = nextRequest(KeepaliveWaitMs);
    ASSERT_TRUE(keepalive && keepalive->startLine.startsWith("OPTIONS ")) << "no keep-alive";
    EXPECT_TRUE(keepalive->header("Via").value_or("").contains(";rport"));
    reply(answerTo(*keepalive, "SIP/2.0 200 OK", 40002));
    const std::optional<SipMessage> moved = nextRequest(2000);
    ASSERT_TRUE(moved && moved->startLine.startsWith("REGISTER ")) << "the new port was not registered at once";
    EXPECT_EQ(contactsOf(*moved), (QMap<QByteArray, int>{{publicContact(40002), 300}, {publicContact(40000), 0}}));
    reply(answerTo(*moved, "SIP/2.0 200 OK", 40002));
    ASSERT_TRUE(waitUntil([&] {
        return registration()[QStringLiteral("publicAddress")].toString() == QStringLiteral("203.0.113.7:40002");
    }));

    // A keep-alive nobody answers is a lost link: the card tries the server
    // again, and with no answer there either, raises the alarm.
    const std::optional<SipMessage> unanswered = nextRequest(KeepaliveWaitMs);
    ASSERT_TRUE(unanswered && unanswered->startLine.startsWith("OPTIONS ")) << "no second keep-alive";
    EXPECT_TRUE(registration()[QStringLiteral("registered")].toBool());
    ASSERT_TRUE(waitUntil([&] { return !registration()[QStringLiteral("registered")].toBool(); }, 25000))
        << "the alarm never rose";
    EXPECT_EQ(registration()[QStringLiteral("reason")].toString(), QStringLiteral("o servidor não respondeu em 8 s"));
    EXPECT_TRUE(trace().contains(QStringLiteral("failed (o servidor não respondeu ao keep-alive em 8 s)")))
        << trace().toStdString();
}

// A path whose address flips at every answer (two routers, a balancing
// link) is registered once more, not chased REGISTER after REGISTER.
TEST_F(TrunkBehindNat, AnAddressThatFlipsIsNotChased)
{
    startDriver("udp", registrar.localPort());
    int registers = 0;
    // One request a turn, so that a card that chases its address cannot
    // keep the test in here.
    waitUntil(
        [&] {
            const std::optional<SipMessage> request = nextRequest(10);
            if (request && request->startLine.startsWith("REGISTER ")) {
                ++registers;
                reply(answerTo(*request, "SIP/2.0 200 OK", registers % 2 ? 40000 : 40001));
            }
            return false;
        },
        2000);
    EXPECT_TRUE(registration()[QStringLiteral("registered")].toBool()) << trace().toStdString();
    EXPECT_LE(registers, 3) << "REGISTERs in 2 s";
}

// The trunk's calls see the address the provider sees; a call from the LAN
// sees the local one.
TEST_F(TrunkBehindNat, OnlyCallsOverTheTrunkSeeThePublicAddress)
{
    startDriver("udp", registrar.localPort());
    registerBehindNat(40000);
    QUdpSocket lanPhone;
    ASSERT_TRUE(lanPhone.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));

    struct Row
    {
        QUdpSocket *from;
        QByteArray seen; // the address our Contact and SDP must name
    };
    for (const Row &row : {Row{&registrar, PublicAddress}, Row{&lanPhone, "127.0.0.1"}}) {
        SCOPED_TRACE(row.seen.toStdString());
        QUdpSocket media;
        ASSERT_TRUE(media.bind(row.from->localAddress(), 0));
        const QByteArray callId = randomToken();
        const QByteArray from = row.from->localAddress().toString().toUtf8() + ":" +
            QByteArray::number(row.from->localPort());
        const QByteArray sdp = "v=0\r\no=- 1 1 IN IP4 " + row.from->localAddress().toString().toUtf8() +
            "\r\ns=-\r\nc=IN IP4 " + row.from->localAddress().toString().toUtf8() +
            "\r\nt=0 0\r\nm=audio " + QByteArray::number(media.localPort()) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
        const QByteArray invite = "INVITE sip:trunk@127.0.0.1:" + QByteArray::number(boardPort) +
            " SIP/2.0\r\nVia: SIP/2.0/UDP " + from + ";branch=z9hG4bK" + randomToken() +
            "\r\nFrom: <sip:caller@example.net>;tag=" + randomToken() + "\r\nTo: <sip:trunk@127.0.0.1>\r\nCall-ID: " +
            callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@" + from +
            ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
            QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp;
        row.from->writeDatagram(invite, QHostAddress::LocalHost, boardPort);
        std::optional<SipMessage> ringing;
        std::optional<SipMessage> answer;
        std::optional<qint64> firstMediaBytes; // what reached the caller's media port before the pickup
        QByteArray heard; // for a failure's message
        ASSERT_TRUE(waitUntil([&] {
            while (row.from->hasPendingDatagrams()) {
                const SipMessage message = SipMessage::parse(row.from->receiveDatagram().data());
                heard += message.startLine + '\n';
                if (message.callId() != callId)
                    continue;
                if (message.status() == 180)
                    ringing = message;
                if (message.status() == 200)
                    answer = message;
            }
            if (ringing && !answer && !firstMediaBytes) {
                // Sent before the 180: on loopback it is here by now.
                firstMediaBytes = media.hasPendingDatagrams() ? media.pendingDatagramSize() : -1;
                board.pickUp(1);
            }
            return answer.has_value();
        })) << "no 200 to the call, only:\n" << heard.toStdString() << trace().toStdString();
        ASSERT_TRUE(ringing);
        const QByteArray contact = "<sip:1@" + row.seen + ":" +
            (row.seen == PublicAddress ? QByteArray("40000") : QByteArray::number(boardPort)) + ">";
        EXPECT_EQ(ringing->header("Contact").value_or(""), contact);
        // Over the trunk an empty datagram opens the router's mapping of our
        // media port before the caller sends; nothing goes to a LAN caller.
        EXPECT_EQ(firstMediaBytes, row.seen == PublicAddress ? 0 : -1);
        EXPECT_EQ(answer->header("Contact").value_or(""), contact);
        EXPECT_EQ(answer->sdpLine("c="), "IN IP4 " + row.seen);
        EXPECT_TRUE(answer->sdpLine("o=").endsWith("IN IP4 " + row.seen)) << answer->sdpLine("o=").toStdString();
        const QByteArray ack = "ACK " + contact.mid(1, contact.size() - 2) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + from +
            ";branch=z9hG4bK" + randomToken() + "\r\nFrom: " + answer->header("From").value_or("") +
            "\r\nTo: " + answer->header("To").value_or("") + "\r\nCall-ID: " + callId +
            "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        row.from->writeDatagram(ack, QHostAddress::LocalHost, boardPort);
        board.hangUp(1);
        ASSERT_TRUE(waitUntil([&] {
            while (row.from->hasPendingDatagrams()) {
                const QNetworkDatagram datagram = row.from->receiveDatagram();
                const SipMessage message = SipMessage::parse(datagram.data());
                if (message.startLine.startsWith("BYE ")) {
                    EXPECT_TRUE(message.header("Via").value_or("").contains(";rport"));
                    row.from->writeDatagram(answerTo(message, "SIP/2.0 200 OK", 0), datagram.senderAddress(),
                                            quint16(datagram.senderPort()));
                    return true;
                }
            }
            return false;
        })) << "no BYE";
        // The registrar's own requests (keep-alives) are not the call's.
        while (registrar.hasPendingDatagrams())
            registrar.receiveDatagram();
    }
}

// A connection to the registrar that closes is opened again at once, and the
// card registers over it before any refresh, the alarm never raised.
TEST_F(TrunkBehindNat, ATcpConnectionThatClosesIsOpenedAgainAtOnce)
{
    QTcpServer tcpRegistrar;
    ASSERT_TRUE(tcpRegistrar.listen(QHostAddress::LocalHost, 0));
    startDriver("tcp", tcpRegistrar.serverPort());

    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        ASSERT_TRUE(waitUntil([&] { return tcpRegistrar.waitForNewConnection(10); })) << "no connection";
        std::unique_ptr<QTcpSocket> socket(tcpRegistrar.nextPendingConnection());
        // Every REGISTER on it is taken, as a registrar that sees us where
        // we are; registered once our Contact says so.
        QByteArray received;
        int answered = 0;
        ASSERT_TRUE(waitUntil([&] {
            socket->waitForReadyRead(10);
            received += socket->readAll();
            for (qsizetype end; (end = received.indexOf("\r\n\r\n")) >= 0; received.remove(0, end + 4)) {
                const SipMessage request = SipMessage::parse(received.left(end + 4));
                if (request.startLine.startsWith("REGISTER ")) {
                    socket->write(answerTo(request, "SIP/2.0 200 OK", socket->peerPort(), "127.0.0.1"));
                    ++answered;
                }
            }
            socket->flush();
            return answered > 0 && registration()[QStringLiteral("registered")].toBool();
        })) << "not registered over connection " << connection;
        socket->close();
    }
    EXPECT_EQ(registration()[QStringLiteral("failures")].toInt(), 0);
    EXPECT_FALSE(trace().contains(QStringLiteral("not registered"))) << trace().toStdString();
    EXPECT_TRUE(trace().contains(QStringLiteral("a conexão com o servidor caiu")))
        << trace().toStdString();
}

} // namespace
