// The call records (sip.cdr) of real calls through a board whose card is
// SIP lines, with callers that write their SIP by hand and the test playing
// the console. Each row is a call and the line it leaves in the file, read
// back with Python's csv module: answered and hung up by either side,
// cancelled, refused (403, 486, 488), over the card's trunk, with SRTP over
// TLS; hostile display names come out as text no spreadsheet runs. The
// sip.cdr key is judged at start, a file that cannot be written is said
// once in the trace while the calls go on, and a file begun before the
// direction's column keeps its header.
#include "Board.h"
#include "BoardDispatch.h"
#include "BoardStatus.h"
#include "HandSip.h"
#include "SipCallLines.h"
#include "TestIdentity.h"
#include "TestPorts.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

// Failures show Qt's texts as text.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

constexpr char Phone[] = "127.0.0.1";
constexpr char Registrar[] = "127.0.0.2"; // the card's registrar, and the trunk's calls
constexpr char Stranger[] = "127.0.0.3"; // outside sip.allow
constexpr char ChannelNumber[] = "1140041234";

const QStringList Columns{"inicio",
                          "atendimento",
                          "fim",
                          "placa",
                          "porta",
                          "canal",
                          "uri_chamador",
                          "nome_chamador",
                          "numero_chamado",
                          "servidor",
                          "codec",
                          "criptografia",
                          "status",
                          "motivo",
                          "encerrada_por",
                          "quadros_recebidos",
                          "quadros_perdidos",
                          "quadros_descartados",
                          "direcao"};
// The header of a file begun before the lines said which way a call went.
const QStringList ColumnsBeforeDirection = Columns.first(Columns.size() - 1);

constexpr char PlainMedia[] = "m=audio {port} RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"
                              "a=rtpmap:101 telephone-event/8000\r\n";
constexpr char G729Only[] = "m=audio {port} RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n";
constexpr char SrtpMedia[] = "m=audio {port} RTP/SAVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";

// The file as Python's csv module reads it, strict about quotes: its
// records, the header first; an empty list when it cannot be read. Spawned,
// not forked: ThreadSanitizer cannot follow a fork of a threaded process.
QList<QStringList> csvRecords(const QString &path)
{
    QTemporaryFile output;
    if (!output.open())
        return {};
    const QByteArray file = QFile::encodeName(path);
    const QByteArray outputFile = QFile::encodeName(output.fileName());
    char python[] = "/usr/bin/python3";
    char option[] = "-c";
    char script[] = "import csv, json, sys\n"
                    "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                    "    json.dump(list(csv.reader(f, strict=True)), sys.stdout)\n";
    char *argv[] = {python, option, script, const_cast<char *>(file.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.constData(), O_WRONLY | O_TRUNC, 0);
    pid_t reader = 0;
    const int spawned = ::posix_spawn(&reader, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(reader, &status, 0) != reader || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "csv.reader could not read " << path.toStdString() << " (its error above)";
        return {};
    }
    QList<QStringList> records;
    for (const QJsonValue &record : QJsonDocument::fromJson(output.readAll()).array())
        records.append(record.toVariant().toStringList());
    return records;
}

// One caller's signalling from an address of its own: datagrams, or one TLS
// connection whose stream is cut into messages by their Content-Length.
class Signalling
{
public:
    Signalling(const char *ip, uint16_t boardPort, bool tls)
        : fd(::socket(AF_INET, tls ? SOCK_STREAM : SOCK_DGRAM, 0))
        , board(address(Phone, boardPort))
    {
        const struct sockaddr_in local = address(ip, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const struct sockaddr *>(&local), sizeof local), 0) << ip;
        EXPECT_EQ(::connect(fd, reinterpret_cast<const struct sockaddr *>(&board), sizeof board), 0);
        if (tls) {
            context.reset(SSL_CTX_new(TLS_client_method()));
            ssl.reset(SSL_new(context.get()));
            SSL_set_fd(ssl.get(), fd);
            EXPECT_EQ(SSL_connect(ssl.get()), 1) << "TLS handshake with the board";
        }
    }
    ~Signalling() { ::close(fd); }

    bool overTls() const { return ssl != nullptr; }
    QByteArray sentBy() const
    {
        struct sockaddr_in local
        {
        };
        socklen_t size = sizeof local;
        ::getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &size);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        return QByteArray(text) + ':' + QByteArray::number(ntohs(local.sin_port));
    }

    void send(const QByteArray &message)
    {
        const ssize_t sent = ssl ? SSL_write(ssl.get(), message.constData(), int(message.size()))
                                 : ::send(fd, message.constData(), size_t(message.size()), 0);
        EXPECT_EQ(sent, message.size());
    }

    std::optional<SipMessage> receive(int timeoutMs)
    {
        for (;;) {
            if (std::optional<SipMessage> message = takeMessage())
                return message;
            struct pollfd ready
            {
                fd, POLLIN, 0
            };
            if ((!ssl || SSL_pending(ssl.get()) == 0) && ::poll(&ready, 1, timeoutMs) <= 0)
                return std::nullopt;
            char chunk[65536];
            const int got = ssl ? SSL_read(ssl.get(), chunk, sizeof chunk) : int(::recv(fd, chunk, sizeof chunk, 0));
            if (got <= 0)
                return std::nullopt;
            received.append(chunk, got);
            if (!ssl) {
                const SipMessage datagram = SipMessage::parse(received);
                received.clear();
                return datagram;
            }
        }
    }

private:
    static struct sockaddr_in address(const char *ip, uint16_t port)
    {
        struct sockaddr_in address
        {
        };
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        return address;
    }

    std::optional<SipMessage> takeMessage()
    {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        const SipMessage head = SipMessage::parse(received.left(end + 4));
        const qsizetype length = head.header("Content-Length").value_or(head.header("l").value_or("0")).toInt();
        if (received.size() < end + 4 + length)
            return std::nullopt;
        const SipMessage message = SipMessage::parse(received.left(end + 4 + length));
        received.remove(0, end + 4 + length);
        return message;
    }

    const int fd;
    const struct sockaddr_in board;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    QByteArray received;
};

// One call of a caller's: an INVITE and what follows in its dialog, and a
// media socket that sends the line a little RTP.
class HandCall
{
public:
    // toUser: To's, when it is not the Request-URI's (a trunk's call).
    HandCall(const char *ip, uint16_t boardPort, bool tls, const QByteArray &user, const QByteArray &displayName,
             const QByteArray &toUser = {})
        : signalling(ip, boardPort, tls)
        , ip(ip)
        , requestUri("sip:" + user + "@127.0.0.1:" + QByteArray::number(boardPort) + (tls ? ";transport=tls" : ""))
        , toHeader("<sip:" + (toUser.isEmpty() ? user : toUser) + "@127.0.0.1>")
        , fromHeader(displayName + (displayName.isEmpty() ? "" : " ") + "<sip:caller@127.0.0.1>;tag=" + randomToken())
    {
        EXPECT_TRUE(media.bind(QHostAddress(QString::fromLatin1(ip)), 0));
    }

    void invite(const char *mediaSection)
    {
        const QByteArray c = "c=IN IP4 " + QByteArray(ip) + "\r\n";
        const QByteArray offer = "v=0\r\no=a 1 1 IN IP4 " + QByteArray(ip) + "\r\ns=-\r\n" + c + "t=0 0\r\n" +
            QByteArray(mediaSection).replace("{port}", QByteArray::number(media.localPort()));
        inviteBranch = "z9hG4bK" + randomToken();
        send("INVITE", 1, inviteBranch, offer);
    }

    // The INVITE's response that `wanted` takes; the board's own requests
    // (its BYE) are answered 200 meanwhile.
    std::optional<SipMessage> awaitResponse(const QByteArray &method, const std::function<bool(int)> &wanted)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < HandSipWaitMs) {
            const std::optional<SipMessage> message = signalling.receive(50);
            if (!message)
                continue;
            if (!message->isResponse()) {
                answerRequest(*message);
                continue;
            }
            if (message->cseqMethod() == method && wanted(message->status()))
                return message;
        }
        return std::nullopt;
    }
    // The board's BYE, answered 200.
    bool awaitBye()
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < HandSipWaitMs) {
            const std::optional<SipMessage> message = signalling.receive(50);
            if (message && message->startLine.startsWith("BYE ")) {
                answerRequest(*message);
                return true;
            }
        }
        return false;
    }
    std::optional<SipMessage> awaitFinal(const QByteArray &method)
    {
        return awaitResponse(method, [](int status) { return status >= 200; });
    }

    // The ACK of a final answer: in the dialog for a 2xx, in the INVITE's
    // transaction otherwise.
    void acknowledge(const SipMessage &final)
    {
        toHeader = final.header("To").value_or(toHeader);
        if (final.status() / 100 != 2)
            return send("ACK", 1, inviteBranch);
        const QByteArray contact = final.header("Contact").value_or("");
        requestUri = contact.mid(contact.indexOf('<') + 1, contact.indexOf('>') - contact.indexOf('<') - 1);
        linePort = quint16(final.sdpLine("m=audio ").split(' ').value(0).toUInt());
        lineAddress = QHostAddress(QString::fromLatin1(final.sdpLine("c=").split(' ').value(2)));
        send("ACK", 1, "z9hG4bK" + randomToken());
    }

    void cancel() { send("CANCEL", 1, inviteBranch); }
    void bye() { send("BYE", 2, "z9hG4bK" + randomToken()); }

    // RTP to the line: packets 1-4 and 7-10 (two lost on the way), and one
    // from another port of the caller's, which the line discards.
    void sendAudio()
    {
        QUdpSocket other;
        EXPECT_TRUE(other.bind(media.localAddress(), 0));
        for (quint16 sequence : {1, 2, 3, 4, 7, 8, 9, 10})
            media.writeDatagram(rtpPacket(sequence), lineAddress, linePort);
        other.writeDatagram(rtpPacket(11), lineAddress, linePort);
    }

    void answerRequest(const SipMessage &request)
    {
        if (request.startLine.startsWith("ACK "))
            return;
        QByteArray reply = "SIP/2.0 200 OK\r\n";
        for (const char *name : {"Via", "From", "To", "Call-ID", "CSeq"})
            reply += QByteArray(name) + ": " + request.header(name).value_or("") + "\r\n";
        signalling.send(reply + "Content-Length: 0\r\n\r\n");
    }

private:
    static QByteArray rtpPacket(quint16 sequence)
    {
        QByteArray packet(12 + 160, char(0xD5));
        packet[0] = char(0x80);
        packet[1] = char(8);
        packet[2] = char(sequence >> 8);
        packet[3] = char(sequence & 0xFF);
        const quint32 timestamp = quint32(sequence) * 160;
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = char(timestamp >> (24 - 8 * i));
            packet[8 + i] = char(0x5EED0000u >> (24 - 8 * i));
        }
        return packet;
    }

    void send(const QByteArray &method, int cseq, const QByteArray &branch, const QByteArray &body = {})
    {
        const QByteArray transport = signalling.overTls() ? "TLS" : "UDP";
        const QByteArray contact = "<sip:caller@" + signalling.sentBy() +
            (signalling.overTls() ? ";transport=tls>" : ">");
        QByteArray message = method + ' ' + requestUri + " SIP/2.0\r\nVia: SIP/2.0/" + transport + ' ' +
            signalling.sentBy() + ";branch=" + branch + ";rport\r\nMax-Forwards: 70\r\nFrom: " + fromHeader +
            "\r\nTo: " + toHeader + "\r\nCall-ID: " + callId + "\r\nCSeq: " + QByteArray::number(cseq) + ' ' +
            (method == "ACK" && cseq == 1 ? QByteArray("ACK") : method) + "\r\nContact: " + contact + "\r\n";
        if (!body.isEmpty())
            message += "Content-Type: application/sdp\r\n";
        signalling.send(message + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    Signalling signalling;
    const char *ip;
    QByteArray requestUri;
    QByteArray toHeader;
    const QByteArray fromHeader;
    const QByteArray callId = randomToken() + "@127.0.0.1";
    QByteArray inviteBranch;
    QUdpSocket media;
    QHostAddress lineAddress;
    quint16 linePort = 0;
};

// A board of one SIP card with two lines, listening on UDP and TLS, that
// registers at the test's registrar on 127.0.0.2 and writes its calls to
// calls.csv.
class CallRecordsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        ASSERT_TRUE(registrar.bind(QHostAddress(QString::fromLatin1(Registrar)), 0));
        udpPort = TestPorts::take();
        tlsPort = TestPorts::take();
        const int rtp = TestPorts::take(4, TestPorts::Start::Even);
        const QString identity = scratch.filePath(QStringLiteral("board.pem"));
        QFile pem(identity);
        ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
        pem.write(QByteArray::fromStdString(makeIdentityPem()));
        pem.close();
        ASSERT_EQ(::chmod(QFile::encodeName(identity).constData(), 0600), 0);
        board.attachCallLines(lines.get());
        const std::int16_t status = startWith(
            QStringLiteral("cards = 1\nports_per_card = 2\ncard.1.type = sip\npickup_delay_ms = 0\n"
                           "sip.listen = udp:127.0.0.1:%1, tls:127.0.0.1:%2\nsip.rtp_ports = %3-%4\n"
                           "sip.tls_certificate = %5\nsip.media_encryption = sdes\nsip.keepalive = 0\n"
                           "sip.allow = 127.0.0.1/32, 127.0.0.2/32\ncard.1.register = sip:trunk@%6:%7\n"
                           "sip.cdr = %8\n")
                .arg(udpPort)
                .arg(tlsPort)
                .arg(rtp)
                .arg(rtp + 3)
                .arg(identity, QLatin1String(Registrar))
                .arg(registrar.localPort())
                .arg(cdrPath())
                .toUtf8());
        ASSERT_EQ(status, 0) << errorText(status).toStdString();
        for (int port = 1; port <= 2; ++port) {
            ASSERT_EQ(board.createE1Thread(port), 0);
            ASSERT_EQ(board.setChannelNumber(port, QString::fromLatin1(ChannelNumber)), 0);
        }
        answerRegister();
    }

    void TearDown() override { board.stopDriver(); }

    virtual QString cdrPath() const { return scratch.filePath(QStringLiteral("calls.csv")); }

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

    QString errorText(std::int16_t status) const
    {
        TarvikLib::TextBuffer buffer{};
        board.getErrorMessage(status, buffer);
        return QString::fromLatin1(TarvikLib::bufferText(buffer));
    }

    // The card's REGISTER, accepted for 300 s.
    void answerRegister()
    {
        ASSERT_TRUE(waitUntil([&] { return registrar.hasPendingDatagrams(); })) << "no REGISTER";
        const QNetworkDatagram datagram = registrar.receiveDatagram();
        const SipMessage request = SipMessage::parse(datagram.data());
        QByteArray reply = "SIP/2.0 200 OK\r\n";
        for (const char *name : {"Via", "From", "Call-ID", "CSeq"})
            reply += QByteArray(name) + ": " + request.header(name).value_or("") + "\r\n";
        reply += "To: " + request.header("To").value_or("") + ";tag=" + randomToken() +
            "\r\nContact: " + request.header("Contact").value_or("") + "\r\nExpires: 300\r\nContent-Length: 0\r\n\r\n";
        registrar.writeDatagram(reply, datagram.senderAddress(), quint16(datagram.senderPort()));
        ASSERT_TRUE(waitUntil([&] {
            return firstRegistration(board.stateJson())[QStringLiteral("registered")].toBool();
        })) << board.stateJson().toStdString();
    }

    QString trace() const { return dispatch.calls().join(QLatin1Char('\n')); }
    QJsonObject sipState() const
    {
        return QJsonDocument::fromJson(board.stateJson()).object()[QStringLiteral("sip")].toObject();
    }
    QJsonObject framesOf(int port) const
    {
        return sipState()[QStringLiteral("lines")].toArray()[port - 1].toObject()[QStringLiteral("frames")].toObject();
    }

    // The records written so far, as column -> value, once there are `count`.
    QList<QMap<QString, QString>> records(qsizetype count)
    {
        // No field holds a line break: a record is a line.
        waitUntil([&] {
            QFile file(cdrPath());
            return file.open(QIODevice::ReadOnly) && file.readAll().count("\r\n") >= count + 1;
        });
        const QList<QStringList> read = csvRecords(cdrPath());
        EXPECT_EQ(read.size(), count + 1) << "records in " << cdrPath().toStdString();
        if (read.isEmpty())
            return {};
        EXPECT_EQ(read.front(), Columns);
        QList<QMap<QString, QString>> byColumn;
        for (const QStringList &record : read.mid(1)) {
            EXPECT_EQ(record.size(), Columns.size()) << record.join('|').toStdString();
            QMap<QString, QString> fields;
            for (qsizetype i = 0; i < std::min(record.size(), Columns.size()); ++i)
                fields.insert(Columns[i], record[i]);
            byColumn.append(fields);
        }
        return byColumn;
    }

    QTemporaryDir scratch;
    QUdpSocket registrar;
    quint16 udpPort = 0;
    quint16 tlsPort = 0;
    TarvikBoard::Board board{{}, {}};
    TarvikBoard::BoardDispatch dispatch{board};
    std::unique_ptr<TarvikBoard::CallLines> lines = TarvikSip::makeSipCallLines(
        board, [this](const QString &line) { dispatch.note(line); });
};

// ---- One call, one line ---------------------------------------------------

enum class Caller { Phone, Trunk, Stranger, PhoneOverTls };
enum class Ending {
    CallerHangsUp, // answered, then BYE
    ConsoleHangsUp, // answered, then the console's HangUp
    CallerCancels, // CANCEL while ringing
    ConsoleHangsUpRinging,
    Refused, // a final refusal at once
};

struct CallRow
{
    const char *name; // also the caller's display name
    Caller caller;
    QByteArray user; // the Request-URI's
    const char *media;
    Ending ending;
    int status;
    bool portAlreadyRinging = false; // another call rings port 1 first
    // Columns the row is about and their values; {server} is the
    // registrar's as the trace names it.
    std::vector<std::pair<const char *, const char *>> fields;
    // To's user, when it is not the Request-URI's: the number dialled.
    QByteArray dialled = {};
};

void PrintTo(const CallRow &row, std::ostream *out)
{
    *out << row.name;
}

class CallRecordRows : public CallRecordsTest, public testing::WithParamInterface<CallRow>
{
};

// What every record says of itself: times in order and in local time with
// the machine's offset, and the port's card and channel number with it.
void expectConsistent(const QMap<QString, QString> &record)
{
    const QRegularExpression isoTime(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    const QString offsetText = QStringLiteral("%1%2:%3")
                                   .arg(offset < 0 ? '-' : '+')
                                   .arg(std::abs(offset) / 3600, 2, 10, QLatin1Char('0'))
                                   .arg(std::abs(offset) / 60 % 60, 2, 10, QLatin1Char('0'));
    QList<QDateTime> times;
    for (const char *column : {"inicio", "atendimento", "fim"}) {
        const QString text = record[QLatin1String(column)];
        if (text.isEmpty() && QByteArray(column) == "atendimento")
            continue;
        EXPECT_TRUE(isoTime.match(text).hasMatch()) << column << ": " << text.toStdString();
        EXPECT_TRUE(text.endsWith(offsetText))
            << column << ": " << text.toStdString() << " not in " << offsetText.toStdString();
        times.append(QDateTime::fromString(text, Qt::ISODateWithMs));
    }
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << "times out of order";
    const bool onAPort = !record[QStringLiteral("porta")].isEmpty();
    EXPECT_EQ(record[QStringLiteral("placa")], onAPort ? QStringLiteral("1") : QString());
    EXPECT_EQ(record[QStringLiteral("canal")], onAPort ? QLatin1String(ChannelNumber) : QString());
}

TEST_P(CallRecordRows, TheCallLeavesItsLine)
{
    const CallRow &row = GetParam();
    std::unique_ptr<HandCall> blocker;
    if (row.portAlreadyRinging) {
        blocker = std::make_unique<HandCall>(Phone, udpPort, false, "1", "Blocker");
        blocker->invite(PlainMedia);
        ASSERT_TRUE(blocker->awaitResponse("INVITE", [](int status) { return status == 180; }));
    }
    const char *ip = row.caller == Caller::Trunk ? Registrar : row.caller == Caller::Stranger ? Stranger : Phone;
    const bool tls = row.caller == Caller::PhoneOverTls;
    HandCall call(ip, tls ? tlsPort : udpPort, tls, row.user, '"' + QByteArray(row.name) + '"', row.dialled);
    call.invite(row.media);
    const int port = row.user == "2" ? 2 : 1;
    QJsonObject frames;
    if (row.ending == Ending::Refused) {
        const std::optional<SipMessage> final = call.awaitFinal("INVITE");
        ASSERT_TRUE(final) << "no answer";
        EXPECT_EQ(final->status(), row.status);
        call.acknowledge(*final);
    } else {
        ASSERT_TRUE(call.awaitResponse("INVITE", [](int status) { return status == 180; })) << trace().toStdString();
        if (row.ending == Ending::CallerCancels || row.ending == Ending::ConsoleHangsUpRinging) {
            if (row.ending == Ending::CallerCancels)
                call.cancel();
            else
                ASSERT_EQ(board.hangUp(port), 0);
            const std::optional<SipMessage> final = call.awaitFinal("INVITE");
            ASSERT_TRUE(final);
            EXPECT_EQ(final->status(), row.status);
            call.acknowledge(*final);
        } else {
            ASSERT_EQ(board.pickUp(port), 0);
            const std::optional<SipMessage> ok = call.awaitFinal("INVITE");
            ASSERT_TRUE(ok && ok->status() == 200) << trace().toStdString();
            call.acknowledge(*ok);
            if (!tls) {
                call.sendAudio();
                ASSERT_TRUE(waitUntil([&] {
                    return framesOf(port)[QStringLiteral("received")].toInt() == 8 &&
                        framesOf(port)[QStringLiteral("discarded")].toInt() >= 1;
                })) << QJsonDocument(framesOf(port)).toJson().toStdString();
            }
            frames = framesOf(port);
            if (row.ending == Ending::CallerHangsUp) {
                call.bye();
                ASSERT_TRUE(call.awaitFinal("BYE"));
            } else {
                ASSERT_EQ(board.hangUp(port), 0);
                ASSERT_TRUE(call.awaitBye());
            }
        }
    }
    if (blocker)
        blocker->cancel();

    const QList<QMap<QString, QString>> written = records(blocker ? 2 : 1);
    const auto mine = std::find_if(written.begin(), written.end(), [&](const QMap<QString, QString> &record) {
        return record[QStringLiteral("nome_chamador")] == QLatin1String(row.name);
    });
    ASSERT_NE(mine, written.end()) << "no line for " << row.name;
    const QMap<QString, QString> &record = *mine;
    expectConsistent(record);
    EXPECT_EQ(record[QStringLiteral("status")], QString::number(row.status));
    EXPECT_EQ(record[QStringLiteral("uri_chamador")], QStringLiteral("sip:caller@127.0.0.1"));
    EXPECT_EQ(record[QStringLiteral("direcao")], QStringLiteral("entrada"));
    EXPECT_EQ(record[QStringLiteral("numero_chamado")],
              QString::fromLatin1(row.dialled.isEmpty() ? row.user : row.dialled));
    const QString server = QStringLiteral("%1 %1:%2 udp").arg(QLatin1String(Registrar)).arg(registrar.localPort());
    for (const auto &[column, value] : row.fields)
        EXPECT_EQ(record[QLatin1String(column)], QString::fromUtf8(value).replace(QStringLiteral("{server}"), server))
            << column;
    if (row.ending == Ending::Refused) {
        // The reason the trace gives the refusal.
        EXPECT_TRUE(trace().contains(QStringLiteral("= %1 (%2)").arg(row.status).arg(record[QStringLiteral("motivo")])))
            << record[QStringLiteral("motivo")].toStdString() << "\n"
            << trace().toStdString();
    }
    if (!frames.isEmpty()) {
        EXPECT_EQ(record[QStringLiteral("quadros_recebidos")],
                  QString::number(frames[QStringLiteral("received")].toInt()));
        EXPECT_EQ(record[QStringLiteral("quadros_perdidos")], QString::number(frames[QStringLiteral("lost")].toInt()));
        EXPECT_EQ(record[QStringLiteral("quadros_descartados")],
                  QString::number(frames[QStringLiteral("discarded")].toInt()));
    }
    EXPECT_EQ(sipState()[QStringLiteral("cdr")].toObject()[QStringLiteral("lines")].toInt(), written.size());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallRecordRows,
    testing::Values(
        CallRow{"AnsweredHungUpByTheCaller",
                Caller::Phone,
                "1",
                PlainMedia,
                Ending::CallerHangsUp,
                200,
                false,
                {{"porta", "1"},
                 {"servidor", ""},
                 {"codec", "PCMA"},
                 {"criptografia", "nenhuma"},
                 {"motivo", "o chamador desligou"},
                 {"encerrada_por", "chamador"},
                 {"quadros_recebidos", "8"},
                 {"quadros_perdidos", "2"}}},
        CallRow{"AnsweredHungUpByTheConsole",
                Caller::Phone,
                "2",
                PlainMedia,
                Ending::ConsoleHangsUp,
                200,
                false,
                {{"porta", "2"}, {"codec", "PCMA"}, {"motivo", "o console desligou"}, {"encerrada_por", "console"}}},
        CallRow{"CancelledWhileRinging",
                Caller::Phone,
                "1",
                PlainMedia,
                Ending::CallerCancels,
                487,
                false,
                {{"porta", "1"},
                 {"atendimento", ""},
                 {"codec", ""},
                 {"criptografia", ""},
                 {"motivo", "o chamador desistiu antes do atendimento"},
                 {"encerrada_por", "chamador"},
                 {"quadros_recebidos", "0"}}},
        CallRow{"HungUpByTheConsoleWhileRinging",
                Caller::Phone,
                "1",
                PlainMedia,
                Ending::ConsoleHangsUpRinging,
                486,
                false,
                {{"atendimento", ""}, {"motivo", "o console desligou"}, {"encerrada_por", "console"}}},
        CallRow{"FromAStranger",
                Caller::Stranger,
                "1",
                PlainMedia,
                Ending::Refused,
                403,
                false,
                {{"porta", ""},
                 {"atendimento", ""},
                 {"motivo", "127.0.0.3 fora de sip.allow"},
                 {"encerrada_por", ""},
                 {"quadros_recebidos", ""}}},
        CallRow{"ToABusyPort",
                Caller::Phone,
                "1",
                PlainMedia,
                Ending::Refused,
                486,
                true,
                {{"motivo", "a porta 1 já tem uma chamada"}, {"codec", ""}}},
        CallRow{"WithoutACommonCodec",
                Caller::Phone,
                "1",
                G729Only,
                Ending::Refused,
                488,
                false,
                {{"porta", "1"}, {"codec", ""}, {"criptografia", ""}, {"encerrada_por", ""}}},
        CallRow{"ThroughTheRegistrar",
                Caller::Trunk,
                "trunk",
                PlainMedia,
                Ending::CallerHangsUp,
                200,
                false,
                {{"porta", "1"}, {"servidor", "{server}"}, {"codec", "PCMA"}, {"encerrada_por", "chamador"}},
                "4830001000"},
        CallRow{"EncryptedOverTls",
                Caller::PhoneOverTls,
                "1",
                SrtpMedia,
                Ending::CallerHangsUp,
                200,
                false,
                {{"servidor", ""}, {"codec", "PCMA"}, {"criptografia", "SRTP AES_CM_128_HMAC_SHA1_80"}}}),
    [](const testing::TestParamInfo<CallRow> &info) { return std::string(info.param.name); });

// ---- What callers write in From -------------------------------------------

struct NameRow
{
    const char *name;
    QByteArray displayName; // as the From header carries it
    const char *shown; // nome_chamador, as the CSV reader gives it back
};

// Every row calls a user the board does not have (404): the record is
// written from the INVITE alone.
TEST_F(CallRecordsTest, HostileDisplayNamesComeOutAsText)
{
    const NameRow rows[] = {
        {"Comma", "\"Silva, João\"", "Silva, João"},
        {"Quotes", "\"say \\\"hi\\\"\"", "say \"hi\""},
        {"Formula", "\"=cmd|' /C calc'!A0\"", "'=cmd|' /C calc'!A0"},
        {"Plus", "+5511912345678", "'+5511912345678"},
        {"Minus", "\"-1+2\"", "'-1+2"},
        {"At", "\"@SUM(1+1)\"", "'@SUM(1+1)"},
        {"Tab", "\"\t=1+1\"", "'\t=1+1"},
        {"FoldedNewline", "\"line\r\n =1+1\"", "line?? =1+1"},
        {"Control",
         "\"\x01"
         "bell\"",
         "?bell"},
        {"SemicolonSeparated", "\"a;=1+1\"", "a;'=1+1"},
    };
    for (qsizetype i = 0; i < qsizetype(std::size(rows)); ++i) {
        const NameRow &row = rows[i];
        SCOPED_TRACE(row.name);
        HandCall call(Phone, udpPort, false, "nobody", row.displayName);
        call.invite(PlainMedia);
        const std::optional<SipMessage> final = call.awaitFinal("INVITE");
        ASSERT_TRUE(final && final->status() == 404) << (final ? final->startLine.toStdString() : "no answer");
        call.acknowledge(*final);
        const QList<QMap<QString, QString>> written = records(i + 1);
        ASSERT_EQ(written.size(), i + 1);
        EXPECT_EQ(written.back()[QStringLiteral("nome_chamador")], QString::fromUtf8(row.shown));
        EXPECT_EQ(written.back()[QStringLiteral("numero_chamado")], QStringLiteral("nobody"));
    }
    // One record a call, CRLF-ended, and no field a formula however the
    // file is split: at its commas, or at semicolons.
    QFile file(cdrPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(bytes.count("\r\n"), qsizetype(std::size(rows)) + 1);
    EXPECT_EQ(bytes.count('\n'), bytes.count("\r\n"));
    for (const QStringList &record : csvRecords(cdrPath())) {
        for (const QString &field : record) {
            for (const QString &cell : field.split(QLatin1Char(';')))
                EXPECT_FALSE(QRegularExpression(QStringLiteral("^[=+\\-@\t\r]")).match(cell).hasMatch())
                    << field.toStdString();
        }
    }
}

// A formula in the number dialled fares the same.
TEST_F(CallRecordsTest, AHostileNumberDialledComesOutAsText)
{
    HandCall call(Phone, udpPort, false, "=1+1", "\"Dialler\"");
    call.invite(PlainMedia);
    const std::optional<SipMessage> final = call.awaitFinal("INVITE");
    ASSERT_TRUE(final && final->status() == 404);
    call.acknowledge(*final);
    const QList<QMap<QString, QString>> written = records(1);
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(written.front()[QStringLiteral("numero_chamado")], QStringLiteral("'=1+1"));
}

// A stranger may forge any source: a flood of its INVITEs cannot fill the
// disk, and a caller's call after it still gets its line. Each comes from
// another address, as only one 403 an address a second is sent.
TEST_F(CallRecordsTest, StrangersGetAtMostSixtyLinesAMinute)
{
    constexpr int Flood = 70;
    for (int i = 0; i < Flood; ++i) {
        const std::string forged = "127.0.3." + std::to_string(i + 1);
        HandCall call(forged.c_str(), udpPort, false, "1", "\"Flood\"");
        call.invite(PlainMedia);
        const std::optional<SipMessage> final = call.awaitFinal("INVITE");
        ASSERT_TRUE(final && final->status() == 403) << "INVITE " << i;
    }
    HandCall after(Phone, udpPort, false, "nobody", "\"After\"");
    after.invite(PlainMedia);
    ASSERT_TRUE(after.awaitFinal("INVITE"));
    const QList<QMap<QString, QString>> written = records(61);
    ASSERT_EQ(written.size(), 61);
    EXPECT_EQ(written.back()[QStringLiteral("nome_chamador")], QStringLiteral("After"));
    EXPECT_EQ(sipState()[QStringLiteral("forbiddenRequests")].toInt(), Flood);
}

// ---- The file -------------------------------------------------------------

// The file lives in a folder of its own, which the test can take away.
class FailingFileTest : public CallRecordsTest
{
protected:
    QString cdrPath() const override { return folder() + QStringLiteral("/calls.csv"); }
    QString folder() const { return scratch.filePath(QStringLiteral("cdr")); }

    void SetUp() override
    {
        ASSERT_TRUE(QDir(scratch.path()).mkdir(QStringLiteral("cdr")));
        CallRecordsTest::SetUp();
    }

    void refusedCall()
    {
        HandCall call(Phone, udpPort, false, "nobody", "\"Refused\"");
        call.invite(PlainMedia);
        const std::optional<SipMessage> final = call.awaitFinal("INVITE");
        ASSERT_TRUE(final && final->status() == 404);
        call.acknowledge(*final);
    }

    QStringList cdrTrace() const { return dispatch.calls().filter(QRegularExpression(QStringLiteral("^SIP cdr "))); }
};

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The start writes nothing: the first record makes the file, header first,
// with the records' mode.
TEST_F(FailingFileTest, TheFirstRecordMakesTheFile)
{
    ASSERT_FALSE(QFile::exists(cdrPath())) << "written at start";
    refusedCall();
    ASSERT_EQ(records(1).size(), 1);
    struct stat status;
    ASSERT_EQ(::stat(QFile::encodeName(cdrPath()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u & ~currentUmask());
}

struct ExistingFile
{
    const char *name;
    QList<QStringList> before; // the file's records before the first call
    QList<QStringList> kept; // what the first call's line follows
};

void PrintTo(const ExistingFile &row, std::ostream *out)
{
    *out << row.name;
}

class ExistingFileTest : public FailingFileTest, public testing::WithParamInterface<ExistingFile>
{
};

// A header goes only into an empty file: one begun before the direction's
// column keeps its own, and the line that follows it has one field more,
// at the end, every other where that header names it.
TEST_P(ExistingFileTest, TheFirstLineFollowsWhatTheFileHolds)
{
    const ExistingFile &row = GetParam();
    QFile file(cdrPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (const QStringList &record : row.before)
        file.write(record.join(QLatin1Char(',')).toUtf8() + "\r\n");
    file.close();

    refusedCall();
    ASSERT_TRUE(waitUntil([&] {
        QFile written(cdrPath());
        return written.open(QIODevice::ReadOnly) && written.readAll().count("\r\n") >= row.kept.size() + 1;
    }));
    const QList<QStringList> read = csvRecords(cdrPath());
    ASSERT_EQ(read.size(), row.kept.size() + 1);
    EXPECT_EQ(read.first(row.kept.size()), row.kept);
    const QStringList &line = read.back();
    ASSERT_EQ(line.size(), Columns.size()) << line.join('|').toStdString();
    EXPECT_EQ(line.back(), QStringLiteral("entrada"));
    EXPECT_EQ(line[Columns.indexOf(QStringLiteral("nome_chamador"))], QStringLiteral("Refused"));
    EXPECT_EQ(line[Columns.indexOf(QStringLiteral("numero_chamado"))], QStringLiteral("nobody"));
    EXPECT_EQ(line[Columns.indexOf(QStringLiteral("status"))], QStringLiteral("404"));
}

const QStringList EarlierRecord{"2027-01-02T15:04:05.123-03:00",
                                "",
                                "2027-01-02T15:04:05.130-03:00",
                                "",
                                "",
                                "",
                                "sip:caller@127.0.0.3",
                                "Earlier",
                                "1",
                                "",
                                "",
                                "",
                                "403",
                                "127.0.0.3 fora de sip.allow",
                                "",
                                "",
                                "",
                                ""};

INSTANTIATE_TEST_SUITE_P(Files, ExistingFileTest,
                         testing::Values(ExistingFile{"Empty", {}, {Columns}},
                                         ExistingFile{"BegunBeforeTheDirection",
                                                      {ColumnsBeforeDirection, EarlierRecord},
                                                      {ColumnsBeforeDirection, EarlierRecord}}),
                         [](const testing::TestParamInfo<ExistingFile> &info) { return std::string(info.param.name); });

TEST_F(FailingFileTest, AWriteThatFailsIsSaidOnceAndTheLinesFollowLater)
{
    // The folder becomes a file: nothing can be written under it.
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    QFile blocker(folder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    refusedCall();
    ASSERT_TRUE(waitUntil([&] { return !cdrTrace().isEmpty(); })) << trace().toStdString();
    refusedCall();
    const QJsonObject failing = sipState()[QStringLiteral("cdr")].toObject();
    EXPECT_EQ(failing[QStringLiteral("lines")].toInt(), 0);
    EXPECT_FALSE(failing[QStringLiteral("failing")].toString().isEmpty())
        << QJsonDocument(failing).toJson().toStdString();
    // The console goes on: a call is answered meanwhile.
    HandCall answered(Phone, udpPort, false, "1", "\"Answered\"");
    answered.invite(PlainMedia);
    ASSERT_TRUE(answered.awaitResponse("INVITE", [](int status) { return status == 180; }));
    ASSERT_EQ(board.pickUp(1), 0);
    const std::optional<SipMessage> ok = answered.awaitFinal("INVITE");
    ASSERT_TRUE(ok && ok->status() == 200);
    answered.acknowledge(*ok);
    answered.bye();
    ASSERT_TRUE(answered.awaitFinal("BYE"));

    // The operator puts the folder back; the writer never makes it itself.
    ASSERT_TRUE(QFile::remove(folder()));
    ASSERT_TRUE(QDir().mkdir(folder()));
    const QList<QMap<QString, QString>> written = records(3);
    ASSERT_EQ(written.size(), 3);
    EXPECT_EQ(written[2][QStringLiteral("nome_chamador")], QStringLiteral("Answered"));
    ASSERT_TRUE(waitUntil([&] { return cdrTrace().size() == 2; })) << trace().toStdString();
    EXPECT_TRUE(cdrTrace()[0].startsWith(QStringLiteral("SIP cdr %1 failed (").arg(cdrPath())))
        << trace().toStdString();
    EXPECT_EQ(cdrTrace()[1], QStringLiteral("SIP cdr %1 resumed").arg(cdrPath()));
    EXPECT_FALSE(sipState()[QStringLiteral("cdr")].toObject().contains(QStringLiteral("failing")));
}

// ---- The key --------------------------------------------------------------

struct KeyRow
{
    const char *name;
    const char *value; // {scratch} is the test's folder
    const char *error; // a piece of the start's error
};

void PrintTo(const KeyRow &row, std::ostream *out)
{
    *out << row.name;
}

class CdrKeyTest : public testing::TestWithParam<KeyRow>
{
protected:
    QTemporaryDir scratch;
    TarvikBoard::Board board{{}, {}};
    std::unique_ptr<TarvikBoard::CallLines> lines = TarvikSip::makeSipCallLines(board, [](const QString &) {});
};

TEST_P(CdrKeyTest, StartRefusesWhatIsNoFileToAppendTo)
{
    const KeyRow &row = GetParam();
    board.attachCallLines(lines.get());
    ASSERT_TRUE(QDir(scratch.path()).mkdir(QStringLiteral("folder")));
    const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const int rtp = TestPorts::take(2, TestPorts::Start::Even);
    file.write(QStringLiteral("cards = 1\nports_per_card = 1\ncard.1.type = sip\nsip.listen = 127.0.0.1:%1\n"
                              "sip.rtp_ports = %2-%3\nsip.cdr = %4\n")
                   .arg(TestPorts::take())
                   .arg(rtp)
                   .arg(rtp + 1)
                   .arg(QString::fromUtf8(row.value).replace(QStringLiteral("{scratch}"), scratch.path()))
                   .toUtf8());
    file.close();
    board.setConfigPath(path);
    const std::int16_t status = board.startDriver();
    EXPECT_EQ(status, TarvikBoard::Status::BadConfiguration);
    TarvikLib::TextBuffer buffer{};
    board.getErrorMessage(status, buffer);
    const QString error = QString::fromLatin1(TarvikLib::bufferText(buffer));
    EXPECT_TRUE(error.contains(QStringLiteral("linha 6: ")) &&
                error.contains(QString::fromUtf8(row.error).replace(QStringLiteral("{scratch}"), scratch.path())))
        << error.toStdString();
    board.stopDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Values, CdrKeyTest,
    testing::Values(KeyRow{"Empty", "", "falta o valor de sip.cdr"},
                    KeyRow{"Relative", "calls.csv", "sip.cdr = \"calls.csv\" não é um caminho absoluto"},
                    KeyRow{"FolderWithASlash", "{scratch}/folder/", "sip.cdr = \"{scratch}/folder/\" é uma pasta"},
                    KeyRow{"Folder", "{scratch}/folder", "sip.cdr = \"{scratch}/folder\" é uma pasta"},
                    KeyRow{"MissingFolder", "{scratch}/missing/calls.csv",
                           "sip.cdr: a pasta {scratch}/missing não existe (crie-a com mkdir -p {scratch}/missing"},
                    KeyRow{"NoRegularFile", "/dev/null", "sip.cdr = \"/dev/null\" não é um arquivo comum"}),
    [](const testing::TestParamInfo<KeyRow> &info) { return std::string(info.param.name); });

} // namespace
