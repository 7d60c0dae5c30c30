// The SIP cards of a board: the board core's call lines carried by SipLines.
// Callers reach port N at sip:N@ADDRESS; the board decides whether a call may
// ring, and the console answers, hangs up and puts lines in rooms through the
// control as for any port.
#pragma once

#include "CallLines.h"
#include "SipLines.h"

#include <QString>

#include <functional>
#include <map>
#include <mutex>

namespace TarvikBoard {
class Board;
}

namespace TarvikSip {

class SipBoardLines final : public TarvikBoard::CallLines, private SipLineEvents
{
public:
    // note writes one line to the board's call trace.
    SipBoardLines(TarvikBoard::Board &board, std::function<void(const QString &)> note);
    ~SipBoardLines() override;

    QByteArray settingsPrefix() const override;
    TarvikBoard::Outcome checkConfig(const TarvikBoard::BoardConfig &config) override;
    TarvikBoard::Outcome start(const TarvikBoard::BoardConfig &config) override;
    void stop() override;
    TarvikBoard::Outcome answer(int port) override;
    TarvikBoard::Outcome release(int port) override;
    void roomsChanged(const TarvikBoard::RoomMembers &rooms) override;
    QJsonObject state() const override;

private:
    Refusal incomingCall(int port, const std::string &peer) override;
    void ringing(int port) override;
    void callUp(int port) override;
    void digit(int port, char digit) override;
    void farEndHungUp(int port) override;
    void callFailed(int port, const std::string &peer, const std::string &reason) override;
    void refused(const std::string &request, const std::string &peer, int status, const std::string &reason) override;

    // A command the lines could not take, noted in the trace.
    TarvikBoard::Outcome noted(const char *command, int port, const TarvikBoard::Outcome &outcome);
    QJsonObject lineState(const LineStats &line) const;

    TarvikBoard::Board &board;
    std::function<void(const QString &)> note;
    SipLines lines{*this};

    mutable std::mutex mutex;
    QString listening;
    TarvikBoard::RoomMembers rooms;
    // SIP status -> how many requests got it.
    std::map<int, quint64> refusals;
};

// The factory a board's control takes, so that SIP cards carry real calls.
std::unique_ptr<TarvikBoard::CallLines> makeSipCallLines(TarvikBoard::Board &board,
                                                         std::function<void(const QString &)> note);

} // namespace TarvikSip
