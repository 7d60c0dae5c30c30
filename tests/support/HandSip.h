// What the tests that write their SIP by hand share: a received message read
// just enough to check it, a random token for tags, branches and Call-IDs,
// and a wait for a condition that another thread makes true.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>

#include <functional>
#include <optional>

// How long a test waits for what should come at once.
constexpr int HandSipWaitMs = 5000;

// True once condition holds, false when timeoutMs passed first.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = HandSipWaitMs);

// The first card's entry in the board's state (sip.registrations), empty
// while there is none.
QJsonObject firstRegistration(const QByteArray &stateJson);

// 64 random bits in hexadecimal.
QByteArray randomToken();

struct SipMessage
{
    QByteArray startLine;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static SipMessage parse(const QByteArray &datagram);

    bool isResponse() const { return startLine.startsWith("SIP/2.0 "); }
    int status() const { return isResponse() ? startLine.mid(8, 3).toInt() : 0; }
    // The first header of that name, in any case.
    std::optional<QByteArray> header(const QByteArray &name) const;
    int cseq() const { return header("CSeq").value_or("").split(' ').value(0).toInt(); }
    QByteArray cseqMethod() const { return header("CSeq").value_or("").split(' ').value(1); }
    QByteArray callId() const { return header("Call-ID").value_or(""); }
    // The value of the SDP line starting with prefix ("m=audio "), or empty.
    QByteArray sdpLine(const QByteArray &prefix) const;
};
