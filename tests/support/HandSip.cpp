/*
 * Small readers and a polling wait for tests that check SIP messages and board state as raw bytes.
 * parse splits a datagram into start line, headers and body, and header and sdpLine then search
 * those parts; what they do not find comes back as nullopt or an empty value, not as an error.
 */
#include "HandSip.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so it runs at least once and success after the
    // last sleep still counts.
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QThread::msleep(10);
    }
    return true;
}

QJsonObject firstRegistration(const QByteArray &stateJson)
{
    return QJsonDocument::fromJson(stateJson)
        .object()[QStringLiteral("sip")]
        .toObject()[QStringLiteral("registrations")]
        .toArray()
        .at(0)
        .toObject();
}

QByteArray randomToken()
{
    return QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

SipMessage SipMessage::parse(const QByteArray &datagram)
{
    SipMessage message;
    const qsizetype end = datagram.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = datagram.left(end).split('\n');
    message.startLine = lines.value(0).trimmed();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Only the first colon splits, so "a: b:c" gives the name "a" and the value "b:c".
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            message.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    message.body = end < 0 ? QByteArray() : datagram.mid(end + 4);
    return message;
}

std::optional<QByteArray> SipMessage::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

QByteArray SipMessage::sdpLine(const QByteArray &prefix) const
{
    for (const QByteArray &line : body.split('\n')) {
        // The prefix "m=audio " on "m=audio 4000 RTP/AVP 8" gives "4000 RTP/AVP 8"; trimmed also
        // drops the carriage return the split leaves.
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    }
    return {};
}
