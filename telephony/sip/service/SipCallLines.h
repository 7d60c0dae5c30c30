// The SIP cards of a board: the board core's call lines carried by SipService.
// Callers reach port N at sip:N@ADDRESS, or a card's ports by their number or
// its registered user; the board decides whether a call may ring, and the
// console answers, hangs up and puts lines in rooms through the control as
// for any port. A card's registration is its trunk's link: one that fails or
// lapses raises OnE1Alarm(card, 0, 16, 1), the next success (card, 0, 16, 0).
// With sip.cdr, every call and every refused INVITE gets a line there.
// A port calls out (dial) to a number through its card's registration, or to
// a sip:/sips: URI; the console sees no ring, the port off-hook at once, its
// E1 state while the far end rings (DialOutcome.h says which), and
// OnAfterPickup once it answers. An attempt that ends unanswered shows its
// E1 state, then the line hanging up.
#pragma once

#include "CallLines.h"
#include "CdrWriter.h"
#include "SipService.h"

#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace TarvikBoard {
class Board;
}

namespace TarvikSip {

class SipCallLines final : public TarvikBoard::CallLines, private SipLineEvents, private DialEvents
{
public:
    // note writes one line to the board's call trace.
    SipCallLines(TarvikBoard::Board &board, std::function<void(const QString &)> note);
    ~SipCallLines() override;

    QByteArray settingsPrefix() const override;
    TarvikBoard::Outcome checkConfig(const TarvikBoard::BoardConfig &config) override;
    TarvikBoard::Outcome start(const TarvikBoard::BoardConfig &config) override;
    void driverRunning() override;
    void stop() override;
    void channelNumberSet(int port, const QString &number) override;
    TarvikBoard::Outcome answer(int port, TarvikBoard::LineCallId call) override;
    TarvikBoard::Outcome release(int port, TarvikBoard::LineCallId call) override;
    TarvikBoard::Result<TarvikBoard::LineCallId> dial(int port, const QString &destination) override;
    void roomsChanged(const TarvikBoard::RoomMembers &rooms) override;
    QJsonObject state() const override;

private:
    Refusal incomingCall(int port, TarvikBoard::LineCallId call, const std::string &peer) override;
    void ringing(int port) override;
    void callUp(int port) override;
    void digit(int port, char digit) override;
    void farEndHungUp(int port) override;
    void callFailed(int port, const std::string &peer, const std::string &reason) override;
    void callRecorded(const CallRecord &record) override;
    void refused(const std::string &request, const std::string &peer, int status, const std::string &reason) override;
    void registrationChanged(const RegistrationStatus &status) override;
    void serverFailed(const RegistrationStatus &status, const std::string &server, const std::string &reason,
                      const std::string &next) override;
    void commandDropped(const char *command, int port, TarvikBoard::LineCallId call,
                        const std::string &reason) override;
    void warning(const std::string &warning) override;
    void dialProgress(int port, std::int16_t e1State) override;
    void dialFailed(int port, const DialFailure &failure) override;

    // A command the lines could not take, noted in the trace.
    TarvikBoard::Outcome noted(const char *command, int port, const TarvikBoard::Outcome &outcome);
    TarvikBoard::Result<SipSettings> settingsToStart(const TarvikBoard::BoardConfig &config);

    TarvikBoard::Board &board;
    std::function<void(const QString &)> note;
    // What checkConfig read, for the start that follows it (the console's thread).
    std::optional<SipSettings> checked;
    CdrWriter records{note}; // outlives the service, whose calls it writes
    SipService service{*this};

    mutable std::mutex mutex;
    QString listening;
    TarvikBoard::RoomMembers rooms;
    // SIP status -> how many requests got it.
    std::map<int, quint64> refusals;
    // Cards whose link alarm is on: a registration failed or lapsed, and
    // has not succeeded since.
    std::set<int> alarmedCards;
    std::set<int> registeringCards; // of the running configuration
    std::set<int> registeredCards; // registered now: their numbers can be dialled
    std::map<int, SipUri> registrarByCard; // of the running configuration
    std::map<int, CardDialing> dialingByCard; // of the running configuration
    int portsPerCard = 1; // of the running configuration
};

// The factory a board's control takes, so that SIP cards carry real calls.
std::unique_ptr<TarvikBoard::CallLines> makeSipCallLines(TarvikBoard::Board &board,
                                                         std::function<void(const QString &)> note);

} // namespace TarvikSip
