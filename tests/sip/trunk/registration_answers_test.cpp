// Registrars that answer what a card will not or cannot take, written by hand
// on UDP sockets of the test's own: a challenge we refuse to answer, a 401
// larger than libre reads from a datagram, an answer libre cannot decode. Each
// card's registration fails with a reason that names what came back, never
// with "o registrador não respondeu".
#include "Board.h"
#include "BoardDispatch.h"
#include "SipCallLines.h"
#include "TestPorts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// The header of the request with this name, with its line end; empty if none.
QByteArray headerOf(const QByteArray &request, const QByteArray &name)
{
    for (const QByteArray &line : request.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.trimmed() + "\r\n";
    }
    return {};
}

// A response to the request's transaction: its Via, From, To, Call-ID and CSeq.
QByteArray answerTo(const QByteArray &request, const QByteArray &statusLine, const QByteArray &headers)
{
    QByteArray to = headerOf(request, "To");
    to.insert(to.size() - 2, ";tag=hostile");
    return statusLine + "\r\n" + headerOf(request, "Via") + headerOf(request, "From") + to +
        headerOf(request, "Call-ID") + headerOf(request, "CSeq") + headers + "Content-Length: 0\r\n\r\n";
}

QByteArray challenge(const QByteArray &parameters)
{
    return "WWW-Authenticate: Digest " + parameters + "\r\n";
}

struct HostileRegistrar
{
    const char *name;
    std::function<QByteArray(const QByteArray &request)> answer;
    const char *reason; // what the card's reason must hold
};

const std::vector<HostileRegistrar> Registrars{
    {"EmptyRealmAndNonce",
     [](const QByteArray &request) {
         return answerTo(request, "SIP/2.0 401 Unauthorized", challenge(R"(realm="", nonce="")"));
     },
     "o registrador pediu uma autenticação que não respondemos: realm vazio (401)"},
    {"MissingRealm",
     [](const QByteArray &request) {
         return answerTo(request, "SIP/2.0 401 Unauthorized", challenge(R"(nonce="4b1d")"));
     },
     "que não respondemos: desafio sem realm (401)"},
    {"EmptyNonce",
     [](const QByteArray &request) {
         return answerTo(request, "SIP/2.0 407 Proxy Authentication Required",
                         "Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"\"\r\n");
     },
     "que não respondemos: nonce vazio (407)"},
    {"UnknownAlgorithm",
     [](const QByteArray &request) {
         return answerTo(request, "SIP/2.0 401 Unauthorized",
                         challenge(R"(realm="pbx", nonce="4b1d", algorithm=SHA-512-256)"));
     },
     "que não respondemos: algoritmo \"SHA-512-256\" desconhecido (só MD5 e SHA-256) (401)"},
    {"Oversized401",
     [](const QByteArray &request) {
         return answerTo(request, "SIP/2.0 401 Unauthorized",
                         challenge(R"(realm="pbx", nonce="4b1d")") + "X-Padding: " + QByteArray(9000, 'a') + "\r\n");
     },
     "o registrador respondeu, mas a resposta chegou num datagrama UDP grande demais (8192 bytes ou mais)"},
    {"StatusNotANumber",
     [](const QByteArray &request) {
         return answerTo(request, "SIP/2.0 4O1 Unauthorized", challenge(R"(realm="pbx", nonce="4b1d")"));
     },
     "o registrador respondeu, mas a resposta chegou ilegível (não é uma mensagem SIP"},
};

class HostileRegistrars : public testing::Test
{
protected:
    void SetUp() override
    {
        board.attachCallLines(lines.get());
        for (std::size_t i = 0; i < Registrars.size(); ++i) {
            sockets.push_back(std::make_unique<QUdpSocket>());
            ASSERT_TRUE(sockets.back()->bind(QHostAddress::LocalHost, 0));
        }
    }

    // One SIP card of one line per registrar, each registering at its own.
    QByteArray configuration()
    {
        const QString secrets = scratch.filePath(QStringLiteral("secrets"));
        QFile file(secrets);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const int rtp = TestPorts::take(2 * int(Registrars.size()), TestPorts::Start::Even);
        QByteArray text = "cards = " + QByteArray::number(qsizetype(Registrars.size())) +
            "\nports_per_card = 1\nsip.listen = 127.0.0.1:" + QByteArray::number(TestPorts::take()) +
            "\nsip.rtp_ports = " + QByteArray::number(rtp) + '-' +
            QByteArray::number(rtp + 2 * int(Registrars.size()) - 1) + "\nsip.secrets = " + secrets.toUtf8() + '\n';
        for (std::size_t i = 0; i < Registrars.size(); ++i) {
            const QByteArray card = QByteArray::number(qsizetype(i + 1));
            text += "card." + card + ".type = sip\ncard." + card + ".register = sip:trunk" + card +
                "@127.0.0.1:" + QByteArray::number(sockets[i]->localPort()) + '\n';
            file.write("trunk" + card + "@127.0.0.1 = s3nha-" + card + '\n');
        }
        file.close();
        EXPECT_EQ(::chmod(secrets.toLocal8Bit().constData(), 0600), 0);
        return text;
    }

    // Every request a registrar got is answered its way.
    void answerAll()
    {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            while (sockets[i]->hasPendingDatagrams()) {
                const QNetworkDatagram request = sockets[i]->receiveDatagram();
                sockets[i]->writeDatagram(request.makeReply(Registrars[i].answer(request.data())));
            }
        }
    }

    QJsonArray registrations() const
    {
        return QJsonDocument::fromJson(board.stateJson())
            .object()[QStringLiteral("sip")]
            .toObject()[QStringLiteral("registrations")]
            .toArray();
    }

    static bool allFailed(const QJsonArray &entries)
    {
        for (const QJsonValue &entry : entries) {
            if (entry[QStringLiteral("failures")].toInt() == 0)
                return false;
        }
        return !entries.isEmpty();
    }

    QTemporaryDir scratch;
    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    TarvikBoard::Board board{{}, {}};
    TarvikBoard::BoardDispatch dispatch{board};
    std::unique_ptr<TarvikBoard::CallLines> lines = TarvikSip::makeSipCallLines(
        board, [this](const QString &line) { dispatch.note(line); });
};

// An unreadable answer is known only when the server's answer deadline runs
// out: the unreadable datagram alone must not end an attempt, or anyone who
// forges the registrar's address could.
TEST_F(HostileRegistrars, EachFailureNamesWhatTheRegistrarSent)
{
    const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(configuration());
    file.close();
    board.setConfigPath(path);
    ASSERT_EQ(board.startDriver(), 0);

    const auto deadline = Clock::now() + std::chrono::seconds(90);
    QJsonArray entries;
    while (!allFailed(entries = registrations()) && Clock::now() < deadline) {
        answerAll();
        QThread::msleep(20);
    }
    ASSERT_EQ(entries.size(), qsizetype(Registrars.size()));
    for (std::size_t i = 0; i < Registrars.size(); ++i) {
        const QJsonObject entry = entries[qsizetype(i)].toObject();
        const std::string reason = entry[QStringLiteral("reason")].toString().toStdString();
        EXPECT_FALSE(entry[QStringLiteral("registered")].toBool()) << Registrars[i].name;
        EXPECT_NE(reason.find(Registrars[i].reason), std::string::npos) << Registrars[i].name << ": " << reason;
        EXPECT_EQ(reason.find("não respondeu"), std::string::npos) << Registrars[i].name << ": " << reason;
        EXPECT_EQ(reason.find("s3nha"), std::string::npos) << Registrars[i].name << ": " << reason;
    }
    board.stopDriver();
}

} // namespace
