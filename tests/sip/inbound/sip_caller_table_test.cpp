// A caller that writes its SIP by hand, against a board whose card is SIP
// lines, with the test playing the console: it picks up a ringing port at
// once. Each case is what the caller sends, what it gets back, the state the
// port is left in, and that a good call to the same port is answered after.
#include "Board.h"
#include "BoardDispatch.h"
#include "BoardStatus.h"
#include "HandSip.h"
#include "DigestSession.h"
#include "SipCallLines.h"
#include "TestPorts.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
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
using TarvikBoard::BoardDispatch;
using TarvikLib::DispId;

// Requests and rows name only what they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int WaitMs = HandSipWaitMs;
// RFC 3261 timer H, 64 * T1, and room for a loaded machine.
constexpr int TimerHWaitMs = 45000;
constexpr int PcmaPayloadType = 8;
constexpr int SamplesPerFrame = 160;
constexpr char PcmaSilence = char(0xD5);
// sip.rtp_ports: two pairs, a call on each line and no more.
constexpr int RtpRangePorts = 4;

// The media section of a good offer: {port} is the caller's RTP port.
constexpr char GoodMedia[] = "m=audio {port} RTP/AVP 8 0 101\r\n"
                             "a=rtpmap:8 PCMA/8000\r\n"
                             "a=rtpmap:0 PCMU/8000\r\n"
                             "a=rtpmap:101 telephone-event/8000\r\n"
                             "a=fmtp:101 0-15\r\n";

// What the caller sends: its method, the headers it differs in, its body.
struct Request
{
    QByteArray method = "INVITE";
    QByteArray without; // a header left out
    QByteArray extraHeaders; // each ending in CRLF
    QByteArray contentType = "application/sdp";
    QByteArray body;
    int lengthOverstatement = 0; // Content-Length above the body sent
};

// One caller's SIP side: a UDP socket of its own on loopback and one dialog.
class SipCaller
{
public:
    // user: a port's number, the ports' channel number, or anything else.
    SipCaller(quint16 boardPort, const QByteArray &user)
        : requestUri("sip:" + user + "@127.0.0.1:" + QByteArray::number(boardPort))
        , toHeader("<sip:" + user + "@127.0.0.1>")
        , callId(randomToken() + "@127.0.0.1")
        , fromTag(randomToken())
        , board(QHostAddress::LocalHost)
        , boardPort(boardPort)
    {
        EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, 0)) << socket.errorString().toStdString();
    }

    // Sends the request in the dialog as it stands; its CSeq number.
    int send(const Request &request)
    {
        const int cseq = nextCseq++;
        const QByteArray branch = "z9hG4bK" + randomToken();
        if (request.method == "INVITE") {
            inviteBranch = branch;
            inviteCseq = cseq;
            inviteUri = requestUri;
        }
        lastSent = text(request, cseq, branch, requestUri);
        lastBranch = branch;
        write(lastSent);
        return cseq;
    }

    // The last request again, as its sender's transaction resends it.
    void resend() { write(lastSent); }

    // The last request again under a new Via branch, as a request forked by
    // a proxy arrives twice: the same Call-ID, From tag and CSeq.
    void resendOnAnotherBranch() { write(QByteArray(lastSent).replace(lastBranch, "z9hG4bK" + randomToken())); }

    // The response to request cseq of method that `wanted` accepts, passing
    // over others; the board's own requests (its BYE) are answered 200.
    std::optional<SipMessage> awaitResponse(int cseq, const QByteArray &method, const std::function<bool(int)> &wanted,
                                            int timeoutMs = WaitMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(50))
                continue;
            const SipMessage message = SipMessage::parse(socket.receiveDatagram().data());
            if (!message.isResponse()) {
                answerRequest(message);
                continue;
            }
            if (message.cseq() != cseq || message.cseqMethod() != method || !wanted(message.status()))
                continue;
            if (method == "INVITE" && message.status() / 100 == 2)
                learnDialog(message);
            return message;
        }
        return std::nullopt;
    }

    // Every response that arrives within ms; the board's requests answered.
    QList<SipMessage> responsesWithin(int ms)
    {
        QList<SipMessage> responses;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(50))
                continue;
            const SipMessage message = SipMessage::parse(socket.receiveDatagram().data());
            if (message.isResponse())
                responses.append(message);
            else
                answerRequest(message);
        }
        return responses;
    }

    std::optional<SipMessage> awaitFinal(int cseq, const QByteArray &method, int timeoutMs = WaitMs)
    {
        return awaitResponse(
            cseq, method, [](int status) { return status >= 200; }, timeoutMs);
    }

    // The ACK of an INVITE's final answer: in the dialog for a 2xx, in the
    // INVITE's own transaction otherwise.
    // body: an SDP answer, when the 200 carried our offer.
    void acknowledge(const SipMessage &final, const QByteArray &body = {})
    {
        Request ack{"ACK"};
        ack.body = body;
        if (final.status() / 100 == 2) {
            write(text(ack, inviteCseq, "z9hG4bK" + randomToken(), requestUri));
            return;
        }
        const QByteArray ourTo = toHeader;
        toHeader = final.header("To").value_or(toHeader);
        write(text(ack, inviteCseq, inviteBranch, inviteUri));
        toHeader = ourTo;
    }

    const QByteArray &peerCallId() const { return callId; }

private:
    QByteArray address() const { return "127.0.0.1:" + QByteArray::number(socket.localPort()); }

    QByteArray text(const Request &request, int cseq, const QByteArray &branch, const QByteArray &uri) const
    {
        QList<QByteArray> lines{
            request.method + ' ' + uri + " SIP/2.0",
            "Via: SIP/2.0/UDP " + address() + ";branch=" + branch + ";rport",
            "Max-Forwards: 70",
            "From: <sip:a@127.0.0.1>;tag=" + fromTag,
            "To: " + toHeader,
            "Call-ID: " + callId,
            "CSeq: " + QByteArray::number(cseq) + ' ' + request.method,
            "Contact: <sip:a@" + address() + ">",
        };
        if (!request.without.isEmpty())
            lines.removeIf([&](const QByteArray &line) { return line.startsWith(request.without + ':'); });
        QByteArray message = lines.join("\r\n") + "\r\n" + request.extraHeaders;
        if (!request.body.isEmpty())
            message += "Content-Type: " + request.contentType + "\r\n";
        message += "Content-Length: " + QByteArray::number(request.body.size() + request.lengthOverstatement) +
            "\r\n\r\n" + request.body;
        return message;
    }

    void write(const QByteArray &message)
    {
        EXPECT_EQ(socket.writeDatagram(message, board, boardPort), message.size())
            << socket.errorString().toStdString();
    }

    // Later requests go to the board's Contact, with its tag in To.
    void learnDialog(const SipMessage &ok)
    {
        toHeader = ok.header("To").value_or(toHeader);
        const QByteArray contact = ok.header("Contact").value_or("");
        const qsizetype open = contact.indexOf('<');
        const qsizetype close = contact.indexOf('>');
        if (open >= 0 && close > open)
            requestUri = contact.mid(open + 1, close - open - 1);
    }

    void answerRequest(const SipMessage &request)
    {
        if (request.startLine.startsWith("ACK "))
            return;
        QByteArray reply = "SIP/2.0 200 OK\r\n";
        for (const auto &[name, value] : request.headers) {
            for (const char *copied : {"Via", "From", "To", "Call-ID", "CSeq"}) {
                if (name.compare(copied, Qt::CaseInsensitive) == 0)
                    reply += name + ": " + value + "\r\n";
            }
        }
        write(reply + "Content-Length: 0\r\n\r\n");
    }

    QUdpSocket socket;
    QByteArray requestUri;
    QByteArray toHeader;
    const QByteArray callId;
    const QByteArray fromTag;
    const QHostAddress board;
    const quint16 boardPort;
    int nextCseq = 1;
    QByteArray lastSent;
    QByteArray lastBranch;
    int inviteCseq = 0;
    QByteArray inviteBranch;
    QByteArray inviteUri;
};

// One RTP stream of the caller's: its SSRC, sequence and clock.
class RtpStream
{
public:
    explicit RtpStream(quint32 ssrc)
        : ssrc(ssrc)
    { }

    QByteArray audio()
    {
        const QByteArray packet = rtp(PcmaPayloadType, false, timestamp, QByteArray(SamplesPerFrame, PcmaSilence));
        timestamp += SamplesPerFrame;
        return packet;
    }

    // A key press as RFC 4733 sends it: updates while it is held, then three
    // copies of its end, all with the timestamp of its start.
    QList<QByteArray> keyPress(int payloadType, int event)
    {
        QList<QByteArray> packets;
        constexpr int Updates = 3;
        constexpr int Ends = 3;
        for (int i = 0; i < Updates + Ends; ++i) {
            const bool end = i >= Updates;
            const int duration = SamplesPerFrame * std::min(i + 1, Updates);
            QByteArray payload;
            payload.append(char(event));
            payload.append(char((end ? 0x80 : 0x00) | 10));
            payload.append(char(duration >> 8));
            payload.append(char(duration & 0xFF));
            packets.append(rtp(payloadType, i == 0, timestamp, payload));
        }
        timestamp += SamplesPerFrame * Updates;
        return packets;
    }

private:
    QByteArray rtp(int payloadType, bool marker, quint32 time, const QByteArray &payload)
    {
        QByteArray packet(12, '\0');
        packet[0] = char(0x80);
        packet[1] = char((marker ? 0x80 : 0) | payloadType);
        packet[2] = char(sequence >> 8);
        packet[3] = char(sequence & 0xFF);
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = char(time >> (24 - 8 * i));
            packet[8 + i] = char(ssrc >> (24 - 8 * i));
        }
        ++sequence;
        return packet + payload;
    }

    const quint32 ssrc;
    quint16 sequence = 1;
    quint32 timestamp = 0;
};

// A UDP socket on loopback that sends RTP to a line and counts what the line sends.
class RtpPeer
{
public:
    RtpPeer() { EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, 0)) << socket.errorString().toStdString(); }

    quint16 port() const { return socket.localPort(); }

    void send(const QList<QByteArray> &packets, quint16 linePort)
    {
        for (const QByteArray &packet : packets)
            EXPECT_EQ(socket.writeDatagram(packet, QHostAddress::LocalHost, linePort), packet.size());
    }

    // RTP packets received so far.
    int received()
    {
        while (socket.hasPendingDatagrams()) {
            if (socket.receiveDatagram().data().size() > 12)
                ++count;
        }
        return count;
    }

    bool receivesMore(int packets)
    {
        const int target = received() + packets;
        return waitUntil([&] { return received() >= target; });
    }

    // What arrives in a quiet spell, once packets already on their way are in.
    int receivedWithin(int quietMs)
    {
        QThread::msleep(100);
        const int before = received();
        QThread::msleep(quietMs);
        return received() - before;
    }

private:
    QUdpSocket socket;
    int count = 0;
};

// A call of the test's caller: its SIP dialog, its media socket and the
// line's answer.
struct Call
{
    Call(quint16 boardPort, const QByteArray &user)
        : sip(boardPort, user)
    { }

    // An SDP offer with this media section, its {port} the media socket's.
    QByteArray offer(const QByteArray &media, const QByteArray &connection = "127.0.0.1")
    {
        return "v=0\r\no=a 1 " + QByteArray::number(++sdpVersion) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " +
            connection + "\r\nt=0 0\r\n" + QByteArray(media).replace("{port}", QByteArray::number(rtp.port()));
    }

    QString mediaAddress() const { return QStringLiteral("127.0.0.1:%1").arg(rtp.port()); }

    SipCaller sip;
    RtpPeer rtp;
    quint16 lineRtpPort = 0; // from the board's answer
    int sdpVersion = 0;
};

class SipCallerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        sipPort = TestPorts::take();
        rtpFirst = TestPorts::take(RtpRangePorts, TestPorts::Start::Even);
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("cards = 1\nports_per_card = 2\ncard.1.type = sip\npickup_delay_ms = 0\n"
                                  "sip.listen = 127.0.0.1:%1\nsip.rtp_ports = %2-%3\n")
                       .arg(sipPort)
                       .arg(rtpFirst)
                       .arg(rtpFirst + RtpRangePorts - 1)
                       .toUtf8() +
                   extraSettings());
        file.close();
        board.attachCallLines(lines.get());
        board.setConfigPath(path);
        const std::int16_t status = startAsTheConsoleDoes();
        ASSERT_EQ(status, 0) << errorText(status).toStdString();
    }

    // Lines of the configuration file a test adds to the board's.
    virtual QByteArray extraSettings() const { return {}; }

    // The console starts the driver, then creates each port's E1 thread.
    std::int16_t startAsTheConsoleDoes()
    {
        if (const std::int16_t status = board.startDriver())
            return status;
        for (int port = 1; port <= 2; ++port) {
            if (const std::int16_t status = board.createE1Thread(port))
                return status;
        }
        return 0;
    }

    QString errorText(std::int16_t status) const
    {
        TarvikLib::TextBuffer buffer{};
        board.getErrorMessage(status, buffer);
        return QString::fromLatin1(TarvikLib::bufferText(buffer));
    }

    void record(DispId id, const TarvikLib::VariantList &args)
    {
        std::vector<int> values;
        for (const TarvikLib::Variant &arg : args)
            values.push_back(std::holds_alternative<std::int16_t>(arg) ? std::get<std::int16_t>(arg) : -1);
        const std::lock_guard lock(eventMutex);
        events.push_back({id, values});
    }

    // Events of this id for port, and with this second argument when given.
    int eventCount(DispId id, int port, std::optional<int> second = std::nullopt) const
    {
        const std::lock_guard lock(eventMutex);
        return int(std::count_if(events.begin(), events.end(), [&](const Event &event) {
            return event.id == id && event.args.size() >= 1 && event.args[0] == port &&
                (!second || (event.args.size() >= 2 && event.args[1] == *second));
        }));
    }

    QString digitsOf(int port) const
    {
        const std::lock_guard lock(eventMutex);
        QString digits;
        for (const Event &event : events) {
            if (event.id == DispId::OnDigitDetected && event.args.size() == 2 && event.args[0] == port)
                digits += QChar(event.args[1]);
        }
        return digits;
    }

    QJsonObject state() const { return QJsonDocument::fromJson(board.stateJson()).object(); }
    QJsonObject sipState() const { return state()[QStringLiteral("sip")].toObject(); }

    QString boardLine(int port) const
    {
        return state()[QStringLiteral("ports")].toArray()[port - 1].toObject()[QStringLiteral("line")].toString();
    }

    QJsonObject sipLine(int port) const
    {
        for (const QJsonValue &line : sipState()[QStringLiteral("lines")].toArray()) {
            if (line.toObject()[QStringLiteral("port")].toInt() == port)
                return line.toObject();
        }
        return {};
    }

    QString callOf(int port) const { return sipLine(port)[QStringLiteral("call")].toString(); }
    qint64 frames(int port, const char *counter) const
    {
        return sipLine(port)[QStringLiteral("frames")].toObject()[QLatin1String(counter)].toInteger();
    }

    // Bad input counted in the state under kinds starting with prefix.
    qint64 diagnosticsOf(const QString &prefix) const
    {
        qint64 total = 0;
        const QJsonObject kinds = sipState()[QStringLiteral("diagnostics")].toObject();
        for (auto kind = kinds.begin(); kind != kinds.end(); ++kind) {
            if (kind.key().startsWith(prefix))
                total += kind.value().toInteger();
        }
        return total;
    }

    QStringList traceLines(const QString &prefix) const
    {
        return dispatch.calls().filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(prefix)));
    }

    // The trace gets a refusal line for method with this status, naming
    // `mentions`. The SIP thread may write it after the caller has the answer.
    bool traced(const QByteArray &method, int status, const QString &mentions = {}) const
    {
        const QString answer = QStringLiteral("= %1 (").arg(status);
        return waitUntil([&] {
            const QStringList lines = traceLines(QStringLiteral("SIP %1 ").arg(QLatin1String(method)));
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString &line) { return line.contains(answer) && line.contains(mentions); });
        });
    }

    void expectIdle(int port) const
    {
        EXPECT_EQ(boardLine(port), QStringLiteral("idle")) << "board port " << port;
        EXPECT_EQ(callOf(port), QStringLiteral("livre")) << "SIP line " << port;
    }

    std::unique_ptr<Call> newCall(int port) const { return std::make_unique<Call>(sipPort, QByteArray::number(port)); }

    // Sends the call's INVITE and waits for its 180 and for the port to ring,
    // as the console hears it; the INVITE's CSeq, or nothing.
    std::optional<int> ring(Call &call, int port, const Request &invite)
    {
        const int ringsBefore = eventCount(DispId::OnRingDetected, port);
        const int cseq = call.sip.send(invite);
        const std::optional<SipMessage> ringing = call.sip.awaitResponse(cseq, "INVITE",
                                                                         [](int status) { return status >= 180; });
        if (!ringing || ringing->status() != 180) {
            ADD_FAILURE() << "an INVITE to port " << port << " got "
                          << (ringing ? ringing->startLine.toStdString() : "no answer") << ", not 180";
            return std::nullopt;
        }
        if (!waitUntil([&] { return eventCount(DispId::OnRingDetected, port) > ringsBefore; })) {
            ADD_FAILURE() << "port " << port << " never rang (no OnRingDetected)";
            return std::nullopt;
        }
        return cseq;
    }

    // The console picks up at once: the caller gets 200 with SDP. Not acknowledged.
    std::optional<SipMessage> pickUp(Call &call, int port, int cseq)
    {
        const std::int16_t status = board.pickUp(port);
        if (status != 0) {
            ADD_FAILURE() << "PickUp(" << port << ") = " << status << ": " << errorText(status).toStdString();
            return std::nullopt;
        }
        const std::optional<SipMessage> final = call.sip.awaitFinal(cseq, "INVITE");
        if (!final || final->status() != 200) {
            ADD_FAILURE() << "a picked-up call got " << (final ? final->startLine.toStdString() : "no final answer");
            return std::nullopt;
        }
        call.lineRtpPort = quint16(final->sdpLine("m=audio ").split(' ').value(0).toUInt());
        return final;
    }

    // A call rung, picked up and acknowledged, its line up; null on failure.
    std::unique_ptr<Call> answeredCall(int port, const QByteArray &media = GoodMedia)
    {
        std::unique_ptr<Call> call = newCall(port);
        const std::optional<int> cseq = ring(*call, port, {.body = call->offer(media)});
        const std::optional<SipMessage> ok = cseq ? pickUp(*call, port, *cseq) : std::nullopt;
        if (!ok)
            return nullptr;
        call->sip.acknowledge(*ok);
        if (!waitUntil([&] { return callOf(port) == QStringLiteral("em chamada"); })) {
            ADD_FAILURE() << "line " << port << " not in call after the ACK: " << callOf(port).toStdString();
            return nullptr;
        }
        return call;
    }

    void hangUp(Call &call, int port)
    {
        const int cseq = call.sip.send({"BYE"});
        const std::optional<SipMessage> final = call.sip.awaitFinal(cseq, "BYE");
        ASSERT_TRUE(final) << "no answer to BYE on port " << port;
        EXPECT_EQ(final->status(), 200) << final->startLine.toStdString();
        EXPECT_TRUE(waitUntil([&] { return boardLine(port) == QStringLiteral("idle"); }))
            << "board port " << port << " still " << boardLine(port).toStdString() << " after BYE";
        EXPECT_TRUE(waitUntil([&] { return callOf(port) == QStringLiteral("livre"); }))
            << "SIP line " << port << " still " << callOf(port).toStdString() << " after BYE";
    }

    void expectGoodCallAnswered(int port)
    {
        const std::unique_ptr<Call> call = answeredCall(port);
        ASSERT_TRUE(call) << "a good call to port " << port << " was not answered";
        hangUp(*call, port);
    }

    struct Event
    {
        DispId id;
        std::vector<int> args;
    };

    mutable std::mutex eventMutex;
    std::vector<Event> events; // raised on the SIP thread
    QTemporaryDir scratch;
    quint16 sipPort = 0;
    quint16 rtpFirst = 0;
    // pickup_delay_ms = 0: OnAfterPickup follows the caller's ACK at once, without a scheduler.
    Board board{[this](DispId id, const TarvikLib::VariantList &args) { record(id, args); }, {}};
    BoardDispatch dispatch{board};
    std::unique_ptr<TarvikBoard::CallLines> lines = TarvikSip::makeSipCallLines(
        board, [this](const QString &line) { dispatch.note(line); });
};

// ---- A request out of a dialog, to port 1 -------------------------------

struct RequestRow
{
    const char *name;
    Request request;
    QByteArray media; // the SDP offer's media section; empty for no body
    int status; // 200 for an INVITE: it rings, is picked up and answered
    std::vector<std::pair<const char *, const char *>> replyHeaders; // name, text its value holds
};

void PrintTo(const RequestRow &row, std::ostream *out)
{
    *out << row.name;
}

class RequestTest : public SipCallerTest, public testing::WithParamInterface<RequestRow>
{
};

// The codecs an answer's m= line names, telephone events aside.
QList<QByteArray> answeredCodecs(const SipMessage &answer)
{
    QList<QByteArray> formats = answer.sdpLine("m=audio ").split(' ').mid(2);
    formats.removeAll("101");
    return formats;
}

QByteArray payloadTypeOf(const char *codec)
{
    return QByteArray(codec) == "PCMU" ? "0" : "8";
}

void expectHeaders(const SipMessage &reply, const std::vector<std::pair<const char *, const char *>> &headers)
{
    for (const auto &[name, text] : headers) {
        const QByteArray value = reply.header(name).value_or("<absent>");
        EXPECT_TRUE(value.contains(text)) << name << " should hold \"" << text << "\": " << value.toStdString();
    }
}

TEST_P(RequestTest, GetsItsAnswerAndLeavesThePortFree)
{
    const RequestRow &row = GetParam();
    std::unique_ptr<Call> call = newCall(1);
    Request request = row.request;
    if (!row.media.isEmpty())
        request.body = call->offer(row.media);

    if (request.method == "INVITE" && row.status == 200) {
        const std::optional<int> cseq = ring(*call, 1, request);
        ASSERT_TRUE(cseq);
        const std::optional<SipMessage> ok = pickUp(*call, 1, *cseq);
        ASSERT_TRUE(ok);
        expectHeaders(*ok, row.replyHeaders);
        // One codec, ours first among those offered: both directions use it.
        EXPECT_EQ(answeredCodecs(*ok), QList<QByteArray>{"8"}) << ok->body.toStdString();
        call->sip.acknowledge(*ok);
        ASSERT_TRUE(waitUntil([&] { return callOf(1) == QStringLiteral("em chamada"); })) << callOf(1).toStdString();
        EXPECT_EQ(sipLine(1)[QStringLiteral("codec")].toString(), QStringLiteral("PCMA"));
        hangUp(*call, 1);
    } else {
        const int cseq = call->sip.send(request);
        const std::optional<SipMessage> final = call->sip.awaitFinal(cseq, request.method);
        if (final) {
            EXPECT_EQ(final->status(), row.status) << final->startLine.toStdString();
            expectHeaders(*final, row.replyHeaders);
            if (request.method == "INVITE")
                call->sip.acknowledge(*final);
        } else {
            ADD_FAILURE() << "no final answer to " << row.name << ", expected " << row.status;
        }
        EXPECT_EQ(eventCount(DispId::OnRingDetected, 1), 0) << "the board rang for a refused call";
        if (row.status >= 300) {
            EXPECT_TRUE(traced(request.method, row.status)) << dispatch.calls().join('\n').toStdString();
        }
    }
    expectIdle(1);
    expectGoodCallAnswered(1);
}

INSTANTIATE_TEST_SUITE_P(
    SipCaller, RequestTest,
    testing::Values(
        RequestRow{"WithoutContact", {.without = "Contact"}, GoodMedia, 400, {}},
        RequestRow{"WithoutSdp", {}, "", 488, {}},
        RequestRow{"OnlyAnUnknownCodec", {}, "m=audio {port} RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n", 488, {}},
        RequestRow{"StaticTypesWithoutRtpmap",
                   {},
                   "m=audio {port} RTP/AVP 96 97 0 8 101\r\n"
                   "a=rtpmap:96 iLBC/8000\r\na=rtpmap:97 speex/16000\r\na=rtpmap:101 telephone-event/8000\r\n",
                   200,
                   {}},
        RequestRow{"RequiresAnUnknownExtension",
                   {.extraHeaders = "Require: foo\r\n"},
                   GoodMedia,
                   420,
                   {{"Unsupported", "foo"}}},
        RequestRow{"SessionIntervalTooShort",
                   {.extraHeaders = "Supported: timer\r\nSession-Expires: 30\r\n"},
                   GoodMedia,
                   422,
                   {{"Min-SE", "90"}}},
        // RFC 4028: a caller that supports timers is the one that refreshes.
        RequestRow{"SessionTimerAskedFor",
                   {.extraHeaders = "Supported: timer\r\nSession-Expires: 1800\r\n"},
                   GoodMedia,
                   200,
                   {{"Session-Expires", "1800;refresher=uac"}, {"Require", "timer"}}},
        RequestRow{"ContentLengthBeyondTheBody", {.lengthOverstatement = 40}, GoodMedia, 400, {}},
        RequestRow{"Options",
                   {.method = "OPTIONS"},
                   "",
                   200,
                   {{"Allow", "INVITE"}, {"Accept", "application/sdp"}, {"Supported", "timer"}}}),
    [](const testing::TestParamInfo<RequestRow> &info) { return info.param.name; });

// ---- Answers kept in a transaction, and answers that keep nothing -------
//
// A refused INVITE keeps its server transaction (RFC 3261 17.2.1): the
// refusal is resent until the ACK, which the transaction absorbs, as it does
// the INVITE resent; the same INVITE on another branch is a merged request
// (482). Every other request is answered statelessly (8.2.7): nothing is
// resent, and each copy, on its branch or another, reaches the lines again
// and gets the same status, a copy on the same branch the same To tag.

struct TransactionRow
{
    const char *name;
    QByteArray user; // of the request URI
    Request request;
    QByteArray media; // the SDP offer's media section; empty for no body
    int status;
    std::vector<std::pair<const char *, const char *>> replyHeaders; // name, text its value holds
};

void PrintTo(const TransactionRow &row, std::ostream *out)
{
    *out << row.name;
}

class TransactionTest : public SipCallerTest, public testing::WithParamInterface<TransactionRow>
{
protected:
    // Refusal lines of the trace for method with this status.
    int refusalLines(const QByteArray &method, int status) const
    {
        const QString answer = QStringLiteral("= %1 (").arg(status);
        const QStringList lines = traceLines(QStringLiteral("SIP %1 ").arg(QLatin1String(method)));
        return int(
            std::count_if(lines.begin(), lines.end(), [&](const QString &line) { return line.contains(answer); }));
    }
};

// Longer than T1 (500 ms), when the first resend of a refusal is due, and
// than the second after it.
constexpr int ResendWaitMs = 2000;
constexpr int QuietMs = 2500;

TEST_P(TransactionTest, AnInviteKeepsItsRefusalAndNothingElseIsKept)
{
    const TransactionRow &row = GetParam();
    Call call(sipPort, row.user);
    Request request = row.request;
    if (!row.media.isEmpty())
        request.body = call.offer(row.media);
    const QByteArray &method = request.method;
    const auto withStatus = [&](int status) { return [status](int got) { return got == status; }; };

    const int cseq = call.sip.send(request);
    const std::optional<SipMessage> first = call.sip.awaitFinal(cseq, method);
    ASSERT_TRUE(first) << "no answer to " << row.name;
    ASSERT_EQ(first->status(), row.status) << first->startLine.toStdString();
    expectHeaders(*first, row.replyHeaders);
    const QByteArray to = first->header("To").value_or("");
    EXPECT_TRUE(to.contains(";tag=")) << to.toStdString();

    if (method == "INVITE") {
        const std::optional<SipMessage> resent = call.sip.awaitResponse(cseq, method, withStatus(row.status),
                                                                        ResendWaitMs);
        ASSERT_TRUE(resent) << "the refusal was not resent before the ACK";
        EXPECT_EQ(resent->header("To"), to);
        call.sip.resend();
        const std::optional<SipMessage> again = call.sip.awaitResponse(cseq, method, withStatus(row.status));
        ASSERT_TRUE(again) << "no answer to the INVITE resent";
        EXPECT_EQ(again->header("To"), to) << "the INVITE resent got another answer than the first";
        call.sip.resendOnAnotherBranch();
        const std::optional<SipMessage> merged = call.sip.awaitResponse(cseq, method, withStatus(482));
        EXPECT_TRUE(merged) << "the INVITE on another branch was not seen as merged (482): no transaction held it";
        call.sip.acknowledge(*first);
        (void)call.sip.responsesWithin(100); // a resend already on its way
        for (const SipMessage &late : call.sip.responsesWithin(QuietMs)) {
            EXPECT_NE(late.cseqMethod(), "ACK") << "the ACK was answered: " << late.startLine.toStdString();
            EXPECT_NE(late.status(), row.status) << "the refusal was resent after its ACK";
        }
        EXPECT_TRUE(traced(method, row.status));
        EXPECT_EQ(refusalLines(method, row.status), 1) << "the INVITE resent reached the lines again";
        EXPECT_TRUE(traceLines(QStringLiteral("SIP ACK ")).isEmpty()) << dispatch.calls().join('\n').toStdString();
    } else {
        EXPECT_TRUE(call.sip.responsesWithin(QuietMs).isEmpty()) << "the answer was resent: a transaction holds it";
        call.sip.resend();
        const std::optional<SipMessage> again = call.sip.awaitResponse(cseq, method, withStatus(row.status));
        ASSERT_TRUE(again) << "no answer to the request resent";
        EXPECT_EQ(again->header("To"), to) << "a stateless answer's To tag is the request's own";
        call.sip.resendOnAnotherBranch();
        const std::optional<SipMessage> other = call.sip.awaitFinal(cseq, method);
        ASSERT_TRUE(other) << "no answer to the request on another branch";
        EXPECT_EQ(other->status(), row.status) << other->startLine.toStdString() << ": a transaction held the first";
        if (row.status >= 300) {
            EXPECT_TRUE(traced(method, row.status));
            EXPECT_TRUE(waitUntil([&] { return refusalLines(method, row.status) == 3; }))
                << "each copy is refused anew: " << dispatch.calls().join('\n').toStdString();
        }
    }
    EXPECT_EQ(eventCount(DispId::OnRingDetected, 1), 0);
    expectIdle(1);
    expectGoodCallAnswered(1);
}

INSTANTIATE_TEST_SUITE_P(
    SipCaller, TransactionTest,
    testing::Values(
        TransactionRow{"InviteToNoLine", "nobody", {}, GoodMedia, 404, {}},
        TransactionRow{"InviteWithoutSdp", "1", {}, "", 488, {}},
        TransactionRow{"InviteRequiringAnUnknownExtension",
                       "1",
                       {.extraHeaders = "Require: foo\r\n"},
                       GoodMedia,
                       420,
                       {{"Unsupported", "foo"}}},
        TransactionRow{"Options",
                       "1",
                       {.method = "OPTIONS"},
                       "",
                       200,
                       {{"Allow", "INVITE"}, {"Accept", "application/sdp"}, {"Supported", "timer"}}},
        TransactionRow{"OptionsRequiringAnUnknownExtension",
                       "1",
                       {.method = "OPTIONS", .extraHeaders = "Require: foo\r\n"},
                       "",
                       420,
                       {{"Unsupported", "foo"}}},
        TransactionRow{"Register", "1", {.method = "REGISTER"}, "", 405, {{"Allow", "INVITE"}}},
        TransactionRow{"Subscribe", "1", {.method = "SUBSCRIBE"}, "", 405, {{"Allow", "OPTIONS"}}},
        TransactionRow{"MessageShorterThanItsLength",
                       "1",
                       {.method = "MESSAGE", .contentType = "text/plain", .body = "hello", .lengthOverstatement = 40},
                       "",
                       400,
                       {}},
        TransactionRow{"StrayCancel", "1", {.method = "CANCEL"}, "", 481, {}}),
    [](const testing::TestParamInfo<TransactionRow> &info) { return info.param.name; });

// ---- Media encryption: SRTP keys never in the clear ---------------------

constexpr char SecureMediaWithKey[] =
    "m=audio {port} RTP/SAVP 8 101\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
constexpr char SecureMediaWithoutKey[] =
    "m=audio {port} RTP/SAVP 8 101\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n";

struct EncryptionRow
{
    const char *name;
    const char *mediaEncryption; // sip.media_encryption
    QByteArray media;
    int status; // 200: rung, picked up and answered in the clear
    const char *reason; // in the refusal's trace line
};

void PrintTo(const EncryptionRow &row, std::ostream *out)
{
    *out << row.name;
}

class EncryptionTest : public SipCallerTest, public testing::WithParamInterface<EncryptionRow>
{
protected:
    QByteArray extraSettings() const override
    {
        return QByteArray("sip.media_encryption = ") + GetParam().mediaEncryption + '\n';
    }
};

// These callers use UDP: a key in their offer would be published.
TEST_P(EncryptionTest, OverUdpOnlyPlainMedia)
{
    const EncryptionRow &row = GetParam();
    const std::unique_ptr<Call> call = newCall(1);
    const QByteArray offer = call->offer(row.media);
    if (row.status == 200) {
        const std::optional<int> cseq = ring(*call, 1, {.body = offer});
        ASSERT_TRUE(cseq);
        const std::optional<SipMessage> ok = pickUp(*call, 1, *cseq);
        ASSERT_TRUE(ok);
        call->sip.acknowledge(*ok);
        EXPECT_TRUE(ok->sdpLine("m=audio ").contains(" RTP/AVP ")) << ok->body.toStdString();
        EXPECT_FALSE(ok->body.contains("a=crypto")) << ok->body.toStdString();
        ASSERT_TRUE(waitUntil([&] { return callOf(1) == QStringLiteral("em chamada"); })) << callOf(1).toStdString();
        EXPECT_EQ(sipLine(1)[QStringLiteral("encryption")].toString(), QString());
        EXPECT_TRUE(call->rtp.receivesMore(5)) << "no RTP reaches the caller";
        hangUp(*call, 1);
        return;
    }
    const int cseq = call->sip.send({.body = offer});
    const std::optional<SipMessage> final = call->sip.awaitFinal(cseq, "INVITE");
    ASSERT_TRUE(final) << "no final answer to " << row.name;
    EXPECT_EQ(final->status(), row.status) << final->startLine.toStdString();
    call->sip.acknowledge(*final);
    EXPECT_TRUE(traced("INVITE", row.status, QString::fromUtf8(row.reason)))
        << dispatch.calls().join('\n').toStdString();
    EXPECT_EQ(eventCount(DispId::OnRingDetected, 1), 0) << "the board rang for a refused call";
    expectIdle(1);
}

INSTANTIATE_TEST_SUITE_P(
    SipCaller, EncryptionTest,
    testing::Values(EncryptionRow{"KeyOverUdp", "sdes", SecureMediaWithKey, 488,
                                  "chave SRTP em transporte sem TLS: ela seria publicada; use TLS"},
                    EncryptionRow{"PlainOfferWhenRequired", "sdes-required", GoodMedia, 488,
                                  "sip.media_encryption = sdes-required exige SRTP"},
                    EncryptionRow{"SecureProfileWhenOff", "none", SecureMediaWithoutKey, 488,
                                  "SRTP não habilitado (sip.media_encryption = none)"},
                    EncryptionRow{"PlainOfferWithSdes", "sdes", GoodMedia, 200, ""},
                    // Even with encryption off: the key has been read by anyone on the path.
                    EncryptionRow{"KeyOnPlainProfileWhenOff", "none",
                                  QByteArray(GoodMedia) +
                                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                      "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
                                  488, "chave SRTP em transporte sem TLS"}),
    [](const testing::TestParamInfo<EncryptionRow> &info) { return std::string(info.param.name); });

// ---- A request inside an answered call on port 1 ------------------------

struct InCallRow
{
    const char *name;
    QByteArray method;
    QByteArray contentType;
    QByteArray connection; // the offer's c= address
    QByteArray body; // the offer's media section, or the request's body
    int status;
    const char *answerDirection; // the 200's SDP
    const char *direction; // what the line does after
    const char *tracedAddress; // named in the refusal's trace line
    const char *codec = "PCMA"; // what the line sends after
};

void PrintTo(const InCallRow &row, std::ostream *out)
{
    *out << row.name;
}

class InCallTest : public SipCallerTest, public testing::WithParamInterface<InCallRow>
{
};

// A refusal changes nothing: the line keeps its media where it was. Then the
// caller resumes with a plain offer, and hangs up.
TEST_P(InCallTest, AnswersAndTheCallGoesOn)
{
    const InCallRow &row = GetParam();
    const std::unique_ptr<Call> call = answeredCall(1);
    ASSERT_TRUE(call);
    EXPECT_EQ(sipLine(1)[QStringLiteral("media")].toString(), call->mediaAddress());
    EXPECT_EQ(sipLine(1)[QStringLiteral("direction")].toString(), QStringLiteral("sendrecv"));

    const QByteArray body = row.method == "INVITE" ? call->offer(row.body, row.connection) : row.body;
    const int cseq = call->sip.send({.method = row.method, .contentType = row.contentType, .body = body});
    const std::optional<SipMessage> final = call->sip.awaitFinal(cseq, row.method);
    ASSERT_TRUE(final) << "no final answer to " << row.name;
    EXPECT_EQ(final->status(), row.status) << final->startLine.toStdString();
    if (row.method == "INVITE")
        call->sip.acknowledge(*final);
    if (row.status == 200) {
        EXPECT_TRUE(final->body.contains(QByteArray("a=") + row.answerDirection)) << final->body.toStdString();
        EXPECT_EQ(answeredCodecs(*final), QList<QByteArray>{payloadTypeOf(row.codec)}) << final->body.toStdString();
        // While held the room sends the caller nothing (ten frames' time).
        if (QByteArray(row.answerDirection) == "inactive") {
            EXPECT_EQ(call->rtp.receivedWithin(200), 0) << "the line kept sending to a caller on hold";
        }
    } else {
        EXPECT_TRUE(traced(row.method, row.status, QString::fromUtf8(row.tracedAddress)))
            << dispatch.calls().join('\n').toStdString();
        EXPECT_EQ(sipLine(1)[QStringLiteral("media")].toString(), call->mediaAddress());
        EXPECT_TRUE(call->rtp.receivesMore(5)) << "the line's RTP stopped reaching the caller after the refusal";
    }
    EXPECT_TRUE(waitUntil([&] { return sipLine(1)[QStringLiteral("direction")].toString() == row.direction; }))
        << "direction " << sipLine(1)[QStringLiteral("direction")].toString().toStdString() << ", expected "
        << row.direction;
    EXPECT_EQ(sipLine(1)[QStringLiteral("codec")].toString(), QLatin1String(row.codec));
    EXPECT_EQ(callOf(1), QStringLiteral("em chamada"));
    EXPECT_EQ(boardLine(1), QStringLiteral("off-hook"));

    const int resume = call->sip.send({.body = call->offer(QByteArray(GoodMedia) + "a=sendrecv\r\n")});
    const std::optional<SipMessage> resumed = call->sip.awaitFinal(resume, "INVITE");
    ASSERT_TRUE(resumed) << "no answer to the re-INVITE that resumes";
    EXPECT_EQ(resumed->status(), 200) << resumed->startLine.toStdString();
    call->sip.acknowledge(*resumed);
    EXPECT_TRUE(resumed->body.contains("a=sendrecv")) << resumed->body.toStdString();
    EXPECT_TRUE(
        waitUntil([&] { return sipLine(1)[QStringLiteral("direction")].toString() == QStringLiteral("sendrecv"); }));
    EXPECT_EQ(sipLine(1)[QStringLiteral("media")].toString(), call->mediaAddress());
    EXPECT_TRUE(call->rtp.receivesMore(5)) << "no RTP reaches the caller after it resumed";
    hangUp(*call, 1);
}

INSTANTIATE_TEST_SUITE_P(
    SipCaller, InCallTest,
    testing::Values(InCallRow{"HoldWithSendonly", "INVITE", "application/sdp", "127.0.0.1",
                              QByteArray(GoodMedia) + "a=sendonly\r\n", 200, "inactive", "inactive", ""},
                    InCallRow{"HoldWithInactive", "INVITE", "application/sdp", "127.0.0.1",
                              QByteArray(GoodMedia) + "a=inactive\r\n", 200, "inactive", "inactive", ""},
                    // The old way to hold: nowhere to send to.
                    InCallRow{"HoldWithZeroAddress", "INVITE", "application/sdp", "0.0.0.0", GoodMedia, 200, "inactive",
                              "inactive", ""},
                    InCallRow{"NewCodecFromOurList", "INVITE", "application/sdp", "127.0.0.1",
                              "m=audio {port} RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n", 200, "sendrecv",
                              "sendrecv", "", "PCMU"},
                    InCallRow{"MediaMovedOutsideAllow", "INVITE", "application/sdp", "192.0.2.2", GoodMedia, 488, "",
                              "sendrecv", "192.0.2.2"},
                    // A refused re-INVITE leaves the call in the clear as it was.
                    InCallRow{"SecureProfileWhenOff", "INVITE", "application/sdp", "127.0.0.1", SecureMediaWithoutKey, 488,
                              "", "sendrecv", "SRTP não habilitado"},
                    InCallRow{"InfoAsPlainText", "INFO", "text/plain", "", "5", 415, "", "sendrecv", ""}),
    [](const testing::TestParamInfo<InCallRow> &info) { return std::string(info.param.name); });

// ---- Telephone events at the payload type the caller named --------------

struct TelephoneEventRow
{
    const char *name;
    QByteArray media;
    int payloadType;
};

void PrintTo(const TelephoneEventRow &row, std::ostream *out)
{
    *out << row.name;
}

class TelephoneEventTest : public SipCallerTest, public testing::WithParamInterface<TelephoneEventRow>
{
};

// The events share the audio's SSRC and sequence numbers: they are no gap in it.
TEST_P(TelephoneEventTest, OneDigitPerKeyPressAndNoLostFrames)
{
    const TelephoneEventRow &row = GetParam();
    const std::unique_ptr<Call> call = answeredCall(1, row.media);
    ASSERT_TRUE(call);
    RtpStream stream(0x1234);
    constexpr int AudioBursts = 3;
    constexpr int FramesPerBurst = 5;
    const QList<int> keys{5, 11}; // '5', '#'
    for (int burst = 0; burst < AudioBursts; ++burst) {
        QList<QByteArray> packets;
        for (int i = 0; i < FramesPerBurst; ++i)
            packets.append(stream.audio());
        if (burst < keys.size())
            packets.append(stream.keyPress(row.payloadType, keys[burst]));
        call->rtp.send(packets, call->lineRtpPort);
    }
    EXPECT_TRUE(waitUntil([&] { return frames(1, "received") >= AudioBursts * FramesPerBurst; }))
        << "frames received " << frames(1, "received");
    EXPECT_TRUE(waitUntil([&] { return digitsOf(1).size() >= 2; })) << "digits " << digitsOf(1).toStdString();
    EXPECT_EQ(digitsOf(1), QStringLiteral("5#"));
    EXPECT_EQ(frames(1, "lost"), 0);
    hangUp(*call, 1);
}

INSTANTIATE_TEST_SUITE_P(SipCaller, TelephoneEventTest,
                         testing::Values(TelephoneEventRow{"Type101", GoodMedia, 101},
                                         TelephoneEventRow{"Type96",
                                                           "m=audio {port} RTP/AVP 8 96\r\na=rtpmap:8 PCMA/8000\r\n"
                                                           "a=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n",
                                                           96}),
                         [](const testing::TestParamInfo<TelephoneEventRow> &info) { return info.param.name; });

// ---- The driver stopped under a call, and started again at once ---------

struct StopRow
{
    const char *name;
    bool pickedUp; // answered with 200, never acknowledged
    int finalStatus;
};

void PrintTo(const StopRow &row, std::ostream *out)
{
    *out << row.name;
}

class StopTest : public SipCallerTest, public testing::WithParamInterface<StopRow>
{
};

TEST_P(StopTest, TheCallEndsAndTheAddressOpensAgain)
{
    const StopRow &row = GetParam();
    const std::unique_ptr<Call> call = newCall(1);
    const std::optional<int> cseq = ring(*call, 1, {.body = call->offer(GoodMedia)});
    ASSERT_TRUE(cseq);
    if (row.pickedUp) {
        ASSERT_TRUE(pickUp(*call, 1, *cseq));
    }
    ASSERT_EQ(board.stopDriver(), 0);
    if (!row.pickedUp) {
        const std::optional<SipMessage> final = call->sip.awaitFinal(*cseq, "INVITE");
        ASSERT_TRUE(final) << "a ringing call got no final answer at the stop";
        EXPECT_EQ(final->status(), row.finalStatus) << final->startLine.toStdString();
        call->sip.acknowledge(*final);
    }
    const std::int16_t status = startAsTheConsoleDoes();
    ASSERT_EQ(status, 0) << errorText(status).toStdString();
    expectGoodCallAnswered(1);
}

INSTANTIATE_TEST_SUITE_P(SipCaller, StopTest,
                         testing::Values(StopRow{"WhileRinging", false, 480},
                                         StopRow{"AnsweredNeverAcknowledged", true, 200}),
                         [](const testing::TestParamInfo<StopRow> &info) { return info.param.name; });

// ---- Cases of their own shape -------------------------------------------

// The range has a pair per line; a port of the second pair held by another
// program leaves the second call none.
TEST_F(SipCallerTest, NoFreeRtpPairGets503AndTheOtherCallGoesOn)
{
    QUdpSocket squatter;
    ASSERT_TRUE(squatter.bind(QHostAddress::LocalHost, quint16(rtpFirst + 2)));
    const std::unique_ptr<Call> first = answeredCall(1);
    ASSERT_TRUE(first);

    const std::unique_ptr<Call> second = newCall(2);
    const int cseq = second->sip.send({.body = second->offer(GoodMedia)});
    const std::optional<SipMessage> final = second->sip.awaitFinal(cseq, "INVITE");
    ASSERT_TRUE(final) << "no final answer to a call with no RTP pair free";
    EXPECT_EQ(final->status(), 503) << final->startLine.toStdString();
    second->sip.acknowledge(*final);
    EXPECT_EQ(eventCount(DispId::OnRingDetected, 2), 0) << "port 2 rang with no RTP pair for it";
    EXPECT_TRUE(traced("INVITE", 503)) << dispatch.calls().join('\n').toStdString();
    expectIdle(2);

    EXPECT_TRUE(first->rtp.receivesMore(5)) << "the first call's RTP stopped";
    EXPECT_EQ(callOf(1), QStringLiteral("em chamada"));
    hangUp(*first, 1);
    squatter.close();
    expectGoodCallAnswered(2);
}

// A re-INVITE without SDP: the line offers in its 200 and the caller answers
// in the ACK, here moving its media to another socket.
TEST_F(SipCallerTest, AnswerInTheAckMovesTheMedia)
{
    const std::unique_ptr<Call> call = answeredCall(1);
    ASSERT_TRUE(call);
    const int cseq = call->sip.send({});
    const std::optional<SipMessage> ok = call->sip.awaitFinal(cseq, "INVITE");
    ASSERT_TRUE(ok) << "no answer to a re-INVITE without SDP";
    ASSERT_EQ(ok->status(), 200) << ok->startLine.toStdString();
    EXPECT_TRUE(ok->body.contains("m=audio")) << "the 200 carries no offer: " << ok->body.toStdString();
    RtpPeer moved;
    call->sip.acknowledge(*ok, call->offer(GoodMedia).replace(QByteArray::number(call->rtp.port()),
                                                              QByteArray::number(moved.port())));
    const QString movedAddress = QStringLiteral("127.0.0.1:%1").arg(moved.port());
    EXPECT_TRUE(waitUntil([&] { return sipLine(1)[QStringLiteral("media")].toString() == movedAddress; }))
        << "media " << sipLine(1)[QStringLiteral("media")].toString().toStdString() << " after the answer in the ACK";
    EXPECT_TRUE(moved.receivesMore(5)) << "no RTP reaches the address the ACK's answer gave";
    hangUp(*call, 1);
}

// A registrar that never stops challenging, calling every nonce stale: the
// card answers a few challenges, then gives the attempt up with a reason and
// raises its alarm, instead of registering in a loop.
class EndlessChallengeTest : public SipCallerTest
{
protected:
    EndlessChallengeTest() { EXPECT_TRUE(registrar.bind(QHostAddress::LocalHost, 0)); }

    QByteArray extraSettings() const override
    {
        const QString secrets = scratch.filePath(QStringLiteral("secrets"));
        QFile file(secrets);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("trunk@127.0.0.1 = the-password\n");
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return "card.1.register = sip:trunk@127.0.0.1:" + QByteArray::number(registrar.localPort()) +
            "\nsip.secrets = " + secrets.toUtf8() + "\n";
    }

    // Answers every REGISTER for this long with a fresh stale challenge; how many came.
    int challengeEverything(int ms)
    {
        int registers = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (!registrar.hasPendingDatagrams() && !registrar.waitForReadyRead(20))
                continue;
            const QNetworkDatagram datagram = registrar.receiveDatagram();
            const SipMessage request = SipMessage::parse(datagram.data());
            if (!request.startLine.startsWith("REGISTER "))
                continue;
            ++registers;
            QByteArray reply = "SIP/2.0 401 Unauthorized\r\n";
            for (const char *name : {"Via", "From", "Call-ID", "CSeq"})
                reply += QByteArray(name) + ": " + request.header(name).value_or("") + "\r\n";
            reply += "To: " + request.header("To").value_or("") + ";tag=registrar\r\n"
                     "WWW-Authenticate: Digest realm=\"test\", nonce=\"n" + QByteArray::number(registers) +
                "\", stale=true, qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
            registrar.writeDatagram(reply, datagram.senderAddress(), quint16(datagram.senderPort()));
        }
        return registers;
    }

    QUdpSocket registrar;
};

TEST_F(EndlessChallengeTest, TheAttemptEndsWithAReasonAndTheAlarm)
{
    const int registers = challengeEverything(1500);
    // One REGISTER, then one answer to each challenge the attempt takes;
    // the next try is 5 s away.
    EXPECT_EQ(registers, 1 + int(TarvikSip::DigestSession::MaxChallengesPerAttempt));
    EXPECT_TRUE(waitUntil([&] { return eventCount(DispId::OnE1Alarm, 1, 0) == 1; })) << "no alarm for card 1";
    const QJsonArray registrations = sipState()[QStringLiteral("registrations")].toArray();
    ASSERT_EQ(registrations.size(), 1);
    const QJsonObject card = registrations[0].toObject();
    EXPECT_FALSE(card[QStringLiteral("registered")].toBool());
    EXPECT_TRUE(card[QStringLiteral("reason")].toString().contains(QStringLiteral("desafiou 3 vezes seguidas")))
        << card[QStringLiteral("reason")].toString().toStdString();
}

// Every port answers to the number the console gives it: calls to the number
// ring the lowest idle port, and with every port busy the caller hears busy.
TEST_F(SipCallerTest, CallsToTheNumberHuntTheLowestIdlePort)
{
    const QString number = QStringLiteral("4830001000");
    for (int port = 1; port <= 2; ++port) {
        ASSERT_EQ(board.setChannelNumber(port, number), 0);
        // The lines learn it on their own thread.
        ASSERT_TRUE(waitUntil([&] { return sipLine(port)[QStringLiteral("number")].toString() == number; }));
    }
    const auto callTheNumber = [&](int expectedPort) -> std::unique_ptr<Call> {
        auto call = std::make_unique<Call>(sipPort, number.toUtf8());
        const std::optional<int> cseq = ring(*call, expectedPort, {.body = call->offer(GoodMedia)});
        const std::optional<SipMessage> ok = cseq ? pickUp(*call, expectedPort, *cseq) : std::nullopt;
        if (!ok)
            return nullptr;
        call->sip.acknowledge(*ok);
        return call;
    };
    const std::unique_ptr<Call> first = callTheNumber(1);
    ASSERT_TRUE(first);
    const std::unique_ptr<Call> second = callTheNumber(2);
    ASSERT_TRUE(second);

    Call third(sipPort, number.toUtf8());
    const int cseq = third.sip.send({.body = third.offer(GoodMedia)});
    const std::optional<SipMessage> busy = third.sip.awaitFinal(cseq, "INVITE");
    ASSERT_TRUE(busy) << "no answer to a call with every port busy";
    EXPECT_EQ(busy->status(), 486) << busy->startLine.toStdString();
    third.sip.acknowledge(*busy);
    EXPECT_TRUE(traced("INVITE", 486, QStringLiteral("as 2 linhas de \"4830001000\" estão ocupadas")))
        << dispatch.calls().join('\n').toStdString();

    hangUp(*first, 1);
    const std::unique_ptr<Call> again = callTheNumber(1);
    ASSERT_TRUE(again) << "the freed lowest port did not take the next call";
    hangUp(*again, 1);
    hangUp(*second, 2);
    expectGoodCallAnswered(2);
}

// Datagrams that are no SIP at all: counted by kind in the state, nothing
// answered, and the port still takes calls.
TEST_F(SipCallerTest, GarbageIsCountedAndCallsGoOn)
{
    constexpr int Datagrams = 50;
    QUdpSocket sender;
    for (int i = 0; i < Datagrams; ++i)
        sender.writeDatagram(QByteArray("GARBAGE \x01\x02 not SIP at all ") + QByteArray::number(i),
                             QHostAddress::LocalHost, sipPort);
    const QString decodeError = QStringLiteral("sip: msg decode err");
    EXPECT_TRUE(waitUntil([&] { return diagnosticsOf(decodeError) >= Datagrams; }))
        << QJsonDocument(sipState()).toJson().toStdString();
    EXPECT_FALSE(sender.waitForReadyRead(100)) << "a datagram that is no SIP was answered";
    expectGoodCallAnswered(1);
}

// The lines are gone (their thread ended) while a port rings: the console's
// pickup fails, the board frees the port and says so as the far end hanging
// up, and the trace says why.
TEST_F(SipCallerTest, PickupTheLinesCannotTakeEndsTheCall)
{
    const std::unique_ptr<Call> call = newCall(1);
    ASSERT_TRUE(ring(*call, 1, {.body = call->offer(GoodMedia)}));
    lines->stop();

    EXPECT_EQ(board.pickUp(1), TarvikBoard::Status::LinesUnavailable);
    EXPECT_EQ(boardLine(1), QStringLiteral("idle"));
    EXPECT_EQ(eventCount(DispId::OnE1StateChange, 1, TarvikLib::E1State::EndOfCall), 1);
    EXPECT_EQ(traceLines(QStringLiteral("SIP answer 1 failed (")).size(), 1)
        << dispatch.calls().join('\n').toStdString();
}

// RFC 3261 timer H: libre retransmits the 200 for 64 * T1, 32 s, then gives up.
TEST_F(SipCallerTest, AnswerNeverAcknowledgedFreesThePort)
{
    const std::unique_ptr<Call> call = newCall(1);
    const std::optional<int> cseq = ring(*call, 1, {.body = call->offer(GoodMedia)});
    ASSERT_TRUE(cseq);
    ASSERT_TRUE(pickUp(*call, 1, *cseq));
    ASSERT_TRUE(waitUntil([&] { return eventCount(DispId::OnE1StateChange, 1, TarvikLib::E1State::EndOfCall) > 0; },
                          TimerHWaitMs))
        << "no OnE1StateChange(1, EndOfCall) within timer H for a 200 never acknowledged";
    EXPECT_EQ(eventCount(DispId::OnE1StateChange, 1, TarvikLib::E1State::EndOfCall), 1);
    expectIdle(1);
    waitUntil([&] { return !traceLines(QStringLiteral("SIP port 1 ")).isEmpty(); });
    const QStringList ended = traceLines(QStringLiteral("SIP port 1 "));
    EXPECT_EQ(ended.size(), 1) << dispatch.calls().join('\n').toStdString();
    EXPECT_TRUE(ended.value(0).startsWith(QStringLiteral("SIP port 1 from a@127.0.0.1 ended (")))
        << ended.value(0).toStdString();
    expectGoodCallAnswered(1);
}

// Another port of an allowed host sends into the line's RTP and RTCP ports
// while the caller's stream goes on: its packets are dropped, not played, and the
// caller's stream keeps its buffer and its count.
TEST_F(SipCallerTest, RtpFromAStrangerPortIsDiscarded)
{
    const std::unique_ptr<Call> call = answeredCall(1);
    ASSERT_TRUE(call);
    RtpStream caller(0x1111);
    RtpStream stranger(0x2222);
    RtpPeer strangerSocket;
    constexpr int CallerFrames = 20;
    constexpr int StrangerFrames = 5;
    QList<QByteArray> first;
    for (int i = 0; i < CallerFrames / 2; ++i)
        first.append(caller.audio());
    call->rtp.send(first, call->lineRtpPort);
    ASSERT_TRUE(waitUntil([&] { return frames(1, "received") >= CallerFrames / 2; }))
        << "frames received " << frames(1, "received");
    const qint64 discardedBefore = frames(1, "discarded");

    // RTCP has the same rule: a receiver report from the stranger, to the RTCP port.
    const QByteArray receiverReport = QByteArray::fromHex("80c90001") + QByteArray::fromHex("00002222");
    strangerSocket.send({receiverReport}, quint16(call->lineRtpPort + 1));
    for (int i = 0; i < CallerFrames / 2; ++i) {
        call->rtp.send({caller.audio()}, call->lineRtpPort);
        if (i < StrangerFrames)
            strangerSocket.send({stranger.audio()}, call->lineRtpPort);
    }
    EXPECT_TRUE(waitUntil([&] {
        return frames(1, "received") >= CallerFrames && frames(1, "discarded") >= discardedBefore + StrangerFrames + 1;
    })) << "received "
        << frames(1, "received") << ", discarded " << frames(1, "discarded") << " (" << discardedBefore << " before)";
    EXPECT_EQ(frames(1, "received"), CallerFrames) << "the stranger's packets were taken as the caller's";
    EXPECT_EQ(frames(1, "lost"), 0);
    hangUp(*call, 1);
}

} // namespace
