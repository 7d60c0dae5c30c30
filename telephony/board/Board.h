// The board core: cards, ports and their line states, E1 threads, channel
// settings, rooms with their members and enable modes, the statuses a board
// answers and the configuration it starts from. Both kinds of board share it;
// a line side (the control socket, SIP lines) makes its lines ring, send
// digits and hang up through the line-side calls below, and never the other
// way round: the core knows no line side.
//
// Thread-safe: the console calls it from the window's thread, line sides and
// timers from the board's. Events and scheduled actions are handed out after
// the lock is released.
#pragma once

#include "BoardConfig.h"
#include "CallLines.h"
#include "Result.h"
#include "TarvikContract.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace TarvikBoard {

enum class LineState { Idle, Ringing, OffHook };

// What the board makes of a real call offered to one of its ports.
enum class CallOffer { Ringing, NoSuchLine, DriverStopped, NoThread, Busy };

class Board
{
public:
    // Raises one event towards the console; called on the thread that made
    // the event happen (the board's thread for the line side and timers).
    using EventRaiser = std::function<void(TarvikLib::DispId, const TarvikLib::VariantList &)>;
    // Runs the action on the board's thread after delayMs milliseconds.
    using Scheduler = std::function<void(int delayMs, std::function<void()> action)>;

    // Rooms a board holds at once; handles still never repeat.
    static constexpr std::size_t MaxRooms = 1024;
    static constexpr int ConferenceType = 1;

    Board(EventRaiser raise, Scheduler schedule);

    // The lines of the SIP cards; none by default. Set before the first start
    // and kept for the board's lifetime.
    void attachCallLines(CallLines *lines);
    // A port of a SIP card: only real calls ring it and hang it up.
    bool carriesRealCalls(int port) const;

    // The control's operations, each answering its status as a board does.
    std::int16_t startDriver();
    std::int16_t stopDriver();
    bool driverEnabled() const;
    QString configPath() const;
    void setConfigPath(const QString &path);
    std::int16_t portCount() const;
    std::int16_t cardCount() const;
    // A successful pickup raises OnAfterPickup once the configured delay has passed.
    std::int16_t pickUp(int port);
    std::int16_t hangUp(int port);
    std::int16_t createE1Thread(int port);
    std::int16_t destroyE1Thread(int port);
    std::int16_t setChannelNumber(int port, const QString &number);
    std::int16_t setChannelParameter(int port, int parameter, std::int32_t value);
    std::int16_t setCardOption(int card, bool optionA, int value);
    // A handle above 0, or a status negated.
    std::int32_t createConference(int type, int size);
    std::int16_t deleteConference(int type, int handle);
    std::int16_t addMember(int handle, int port);
    std::int16_t removeMember(int handle, int port);
    std::int16_t enableMember(int handle, int port, int mode);
    std::int16_t disableMember(int handle, int port);
    std::int16_t getVersion(TarvikLib::TextBuffer &buffer, int selector) const;
    void getErrorMessage(int status, TarvikLib::TextBuffer &buffer) const;

    // The line side. Each fails with the reason (Portuguese) why not, with
    // nothing changed and no event raised.
    Outcome ring(int port);
    Outcome hangUpFromLine(int port);
    Outcome digits(int port, const QString &text);
    Outcome e1State(int port, int state);
    Outcome alarm(int card, int e1Id, int code, int data);
    // A storm's ring and end of call. While the driver runs they change the
    // line as ring and hangUpFromLine do, a ring only on an idle line, and
    // false means the line would not have it and nothing happened; while the
    // driver is stopped the event is raised as it is.
    bool stormRing(int port);
    bool stormHangUp(int port);
    // A real call for a port of a SIP card: it rings, unless the answer says
    // why not. The port keeps call for the commands it gives the lines.
    CallOffer offerCall(int port, LineCallId call);
    // A real call still unanswered rings again, at its line's cadence.
    void ringAgain(int port);
    // The caller has the answer a pickup gave, or the far end answered our
    // call: OnAfterPickup follows after the configured delay.
    void callUp(int port);
    // A call out from an idle port of a SIP card to destination. The port
    // goes off-hook at once, as a line seized to dial does: the console hears
    // no ring, and OnAfterPickup once the far end answers (callUp). Fails
    // with why, the port idle again, when the lines cannot place the call.
    Outcome dial(int port, const QString &destination);
    // The control socket's hang-up of a port of a SIP card: its real call
    // ends as at the console's hang-up (release), and the console hears the
    // line hang up.
    Outcome hangUpRealCall(int port);
    // Any event id with any 16-bit arguments, also ones the console ignores.
    void raiseEvent(TarvikLib::DispId id, const TarvikLib::VariantList &args);

    // One line of JSON: driver, configuration source, cards, ports, rooms.
    QByteArray stateJson() const;
    // Ports of the configuration in force (the built-in one before a start).
    int configuredPortCount() const;

private:
    struct Port
    {
        LineState line = LineState::Idle;
        // Renewed at every change of line state, so that a pickup scheduled
        // for an earlier call can tell it is stale.
        std::uint64_t callId = 0;
        // The real call on the port, as its lines named it; None without one.
        LineCallId lineCall = LineCallId::None;
        // The call on the port is ours, placed by dial.
        bool outgoing = false;
        // The real call on the port is up: its caller, or the far end we
        // called, has the answer.
        bool answered = false;
        bool e1Thread = false;
        std::optional<QString> channelNumber;
        std::map<int, std::int32_t> parameters;
    };
    struct Card
    {
        std::optional<int> optionA;
        std::optional<int> optionB;
    };
    struct Room
    {
        int size;
        std::vector<RoomMember> members;
    };
    using Event = std::pair<TarvikLib::DispId, TarvikLib::VariantList>;

    std::int16_t setMemberMode(int handle, int port, TarvikLib::EnableMode mode);
    std::int16_t portStatus(int port) const;
    std::int16_t e1PortStatus(int port) const;
    Port &portAt(int port);
    // The room's member entry for port, or the status why there is none.
    std::int16_t findMember(int handle, int port, RoomMember **member);
    void setLine(Port &port, LineState line);
    void resetBoard();
    void completePickup(int port, std::uint64_t callId);
    void schedulePickup(int port, std::uint64_t callId, int delayMs);
    std::int16_t dropUnanswerable(int port, std::uint64_t callId);
    // The status of a change of rooms, told to the call lines when it took place.
    std::int16_t publishRoomsIf(std::int16_t status);
    RoomMembers roomMembers() const;
    QJsonObject boardState() const;
    // The state's sections; under the lock.
    QJsonArray cardsState() const;
    QJsonArray portsState() const;
    QJsonArray roomsState() const;

    // Why the line side cannot act on this port now.
    Outcome lineSideProblem(int port) const;
    // Under the lock: ends the port's call, or says why it cannot.
    Outcome endCall(int port);
    // Why the port cannot dial now, under the lock.
    Outcome dialProblem(int port) const;
    void raiseAll(const std::vector<Event> &events);

    EventRaiser raise;
    Scheduler schedule;

    mutable std::mutex mutex;
    QString path;
    BoardConfig config;
    QString lastStartError;
    CallLines *callLines = nullptr;
    bool running = false;
    std::uint64_t lastCallId = 0;
    std::vector<Port> ports;
    std::vector<Card> cards;
    std::map<int, Room> rooms;
    int nextHandle = 1;
};

} // namespace TarvikBoard
