// What the simulated board must do, modelled apart from it: the driver, the
// lines and E1 threads, the rooms and their members, and the outcomes
// scripted with `fail` and `refuse`. Every call of the console leaves here the
// line the board's trace must show, so a handler's expected trace is read off
// this model; the line side queues the events the board must raise.
#pragma once

#include "WalkConfigs.h"

#include "TarvikContract.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// An error raised inside a handler: a refused call or a failed conversion.
struct HandlerError
{
    QString message;
};

// Arguments are positional: a ring carries the port, an alarm carries card, E1 id, code and data.
// raise() queues whatever list it is given, so a consumer must check the size before it indexes.
struct BoardEvent
{
    TarvikLib::DispId id;
    QList<int> args;
};

// Calls from the console pass through call(), which either uses up a scripted outcome or runs the
// operation, and then writes the trace line. Commands from the line side change port state and
// queue events without touching the trace. An answered call is finished later by
// completePickups(), which queues one more event for takeEvent().
class BoardModel
{
public:
    enum class Line { Idle, Ringing, OffHook };
    struct Port
    {
        Line line = Line::Idle;
        // Set and cleared by setThread() and cleared by stop(); hanging up the line leaves it
        // alone.
        bool e1Thread = false;
        // Renewed at every change of line, so that a stale pickup is dropped.
        int callId = 0;
    };
    // Membership is kept per room, so the same port may be a member of two rooms, with a separate
    // mode in each.
    struct Member
    {
        int port;
        // 0 while disabled.
        int mode = 0;
    };
    // `size` is the limit given at creation, at least 1. Members stay in the order they were
    // added, and no port appears twice.
    struct Room
    {
        int size;
        std::vector<Member> members;
    };

    // Counts rooms that exist at the moment: deleting one makes space for another, while handles
    // go on rising.
    static constexpr std::size_t maxRooms = 1024;

    // `configs` is kept by reference and must outlive the model. The built-in shape gives the
    // model a matching set of ports before the first start.
    explicit BoardModel(const WalkConfigs &configs)
        : configs(configs)
        , shape(TarvikBoard::builtInConfig(QStringLiteral("not started")))
    {
        resetPorts();
    }

    // The console's side, in the contract's terms; a refused call throws.
    void setConfigPath(const QString &path)
    {
        const QString access = QStringLiteral("ConfigPath := ") + quoted(path);
        // Only refusals can be scripted for a property.
        if (takeScripted(TarvikLib::DispId::ConfigPath)) {
            trace.append(access + QStringLiteral(" raised"));
            throw HandlerError{refusal(TarvikLib::DispId::ConfigPath)};
        }
        // The path is only stored here. start() looks it up, so a change while the driver runs
        // takes effect at the next successful start.
        configPath = path;
        trace.append(access);
    }

    int startDriver()
    {
        // A scripted status takes the place of start(), so even a scripted 0 leaves `running` as
        // it was.
        return call(TarvikLib::DispId::StartDriver, {}, [this] { return start(); });
    }
    int stopDriver()
    {
        return call(TarvikLib::DispId::StopDriver, {}, [this] { return stop(); });
    }
    int getPortCount()
    {
        // A stopped driver reports 0 although `shape` and `ports` still hold the last
        // configuration.
        return call(TarvikLib::DispId::GetPortCount, {}, [this] { return running ? shape.portCount() : 0; });
    }
    int getCardCount()
    {
        return call(TarvikLib::DispId::GetCardCount, {}, [this] { return running ? shape.cards : 0; });
    }

    // The text the error buffer receives. The walk scripts no status for this
    // call: the buffer, kept for the program's lifetime, would show an older text.
    QString getErrorMessage(int status)
    {
        // The operation has no result to show, so its trace line ends after the closing bracket. A
        // scripted refusal still throws here, before any text is made.
        call(
            TarvikLib::DispId::GetErrorMessage, {QString::number(status), QStringLiteral("buffer")}, [] { return 0; },
            false);
        // The buffer holds 255 single-byte characters and its terminating zero.
        return statusText(status).left(255);
    }

    int pickUp(int port, int value)
    {
        // `value` appears in the trace but does not affect the outcome. Success means the line is
        // off hook and a pickup is waiting; the event comes from completePickups().
        return call(TarvikLib::DispId::PickUp, numbers({port, value}), [this, port] { return answer(port); });
    }
    int hangUp(int port)
    {
        // Hanging up an idle port also returns 0. A ringing or answered port gets a new call id,
        // which cancels a pickup still waiting.
        return call(TarvikLib::DispId::HangUp, numbers({port}), [this, port] {
            if (const int status = portStatus(port))
                return status;
            setLine(portAt(port), Line::Idle);
            return 0;
        });
    }
    int createE1Thread(int port)
    {
        return call(TarvikLib::DispId::CreateE1Thread, numbers({port}), [this, port] { return setThread(port, true); });
    }
    int destroyE1Thread(int port)
    {
        return call(TarvikLib::DispId::DestroyE1Thread, numbers({port}),
                    [this, port] { return setThread(port, false); });
    }
    int setChannelNumber(int port, const QString &number)
    {
        // The number is traced in quotes and not stored; the status depends on the driver and the
        // port alone.
        return call(TarvikLib::DispId::SetChannelNumber, {QString::number(port), quoted(number)},
                    [this, port] { return portStatus(port); });
    }
    int setChannelParameter(int port, int parameter, int value)
    {
        return call(TarvikLib::DispId::SetChannelParameter, numbers({port, parameter, value}),
                    [this, port] { return portStatus(port); });
    }
    int setCardOptionA(int card, int option)
    {
        return call(TarvikLib::DispId::SetCardOptionA, numbers({card, option}),
                    [this, card] { return cardStatus(card); });
    }
    int setCardOptionB(int card, int option)
    {
        return call(TarvikLib::DispId::SetCardOptionB, numbers({card, option}),
                    [this, card] { return cardStatus(card); });
    }
    int createConference(int type, int size)
    {
        return call(TarvikLib::DispId::CreateConference, numbers({type, size}),
                    [this, type, size] { return createRoom(type, size); });
    }
    int deleteConference(int type, int handle)
    {
        // The room may still have members: they go with it, and their lines are left as they are.
        // Each return is converted to int because a lambda without a declared return type must
        // deduce one type from all of them.
        return call(TarvikLib::DispId::DeleteConference, numbers({type, handle}), [this, type, handle] {
            if (!running)
                return int(NotStarted);
            if (type != 1)
                return int(BadConferenceType);
            return rooms.erase(handle) == 1 ? 0 : int(UnknownRoom);
        });
    }
    int conferenceAddPort(int handle, int port)
    {
        return call(TarvikLib::DispId::ConferenceAddPort, numbers({handle, port}),
                    [this, handle, port] { return addMember(handle, port); });
    }
    int conferenceRemovePort(int handle, int port)
    {
        return call(TarvikLib::DispId::ConferenceRemovePort, numbers({handle, port}), [this, handle, port] {
            Member *member = nullptr;
            if (const int status = findMember(handle, port, &member))
                return status;
            // findMember() returned 0, so the room exists and the subscript cannot create an empty
            // one. `member` points into this vector, which makes the pointer difference its index;
            // the pointer is invalid once the erase is done.
            std::vector<Member> &members = rooms[handle].members;
            members.erase(members.begin() + (member - members.data()));
            return 0;
        });
    }
    int conferenceEnablePort(int handle, int port, int mode)
    {
        return call(TarvikLib::DispId::ConferenceEnablePort, numbers({handle, port, mode}), [this, handle, port, mode] {
            // The mode is judged before room and port, but only while running. Mode 5 on a stopped
            // driver therefore gives 1104 from findMember(), and on a running one 1304 even when
            // the handle is unknown.
            if (running && (mode < 1 || mode > 3))
                return int(BadEnableMode);
            return setMode(handle, port, mode);
        });
    }
    int conferenceDisablePort(int handle, int port)
    {
        // Goes to setMode() directly, since 0 is outside the 1 to 3 that enabling accepts.
        return call(TarvikLib::DispId::ConferenceDisablePort, numbers({handle, port}),
                    [this, handle, port] { return setMode(handle, port, 0); });
    }

    // The line side: false when the board must answer the command with an error.
    bool ring(int port)
    {
        // A port that is already ringing may ring again: it keeps its call id, and a second event
        // is queued.
        if (!lineSideReady(port) || portAt(port).line == Line::OffHook)
            return false;
        setLine(portAt(port), Line::Ringing);
        events.push_back({TarvikLib::DispId::OnRingDetected, {port}});
        return true;
    }
    bool hangUpLine(int port)
    {
        if (!lineSideReady(port) || portAt(port).line == Line::Idle)
            return false;
        setLine(portAt(port), Line::Idle);
        // The renewed call id makes completePickups() drop an answer that was still pending for
        // this port.
        events.push_back({TarvikLib::DispId::OnE1StateChange, {port, 4116}});
        return true;
    }
    bool digits(int port, const QString &text)
    {
        if (!lineSideReady(port) || text.isEmpty())
            return false;
        // All characters are checked before the first event is queued, so "12x" is rejected whole.
        // "1#" queues two events, with codes 49 and 35.
        for (const QChar digit : text) {
            if (!QStringLiteral("0123456789*#ABCD").contains(digit))
                return false;
        }
        for (const QChar digit : text)
            events.push_back({TarvikLib::DispId::OnDigitDetected, {port, digit.unicode()}});
        return true;
    }
    bool e1State(int port, int state)
    {
        if (!lineSideReady(port))
            return false;
        // Reports a state without changing the modelled line; even 4116 sent this way leaves an
        // answered port off hook.
        events.push_back({TarvikLib::DispId::OnE1StateChange, {port, state}});
        return true;
    }
    bool alarm(int card, int e1Id, int code, int data)
    {
        // The card must exist, while the E1 id, code and data are passed on unchecked.
        if (!running || !shape.hasCard(card))
            return false;
        events.push_back({TarvikLib::DispId::OnE1Alarm, {card, e1Id, code, data}});
        return true;
    }
    // Takes any id and arguments, even while the driver is stopped.
    void raise(TarvikLib::DispId id, const QList<int> &args) { events.push_back({id, args}); }

    void fail(TarvikLib::DispId operation, int status, int count) { script(operation, {false, status}, count); }
    void refuse(TarvikLib::DispId operation, int count) { script(operation, {true, 0}, count); }
    // Drops scripted outcomes; queued events and waiting pickups remain.
    void clearPending() { scripted.clear(); }

    // The next event the board has raised and the console not yet handled.
    std::optional<BoardEvent> takeEvent()
    {
        if (events.empty())
            return std::nullopt;
        BoardEvent event = events.front();
        events.pop_front();
        return event;
    }

    // Pickups the board completes once the console's handlers are done: the
    // answered call must still be there.
    bool completePickups()
    {
        bool raised = false;
        // The list is emptied before the loop, so each pickup gets one attempt and a stale one is
        // not kept for later.
        for (const auto &[port, callId] : std::exchange(pickups, {})) {
            // hasPort() must come before portAt(), because a restart may have loaded a smaller
            // board. The line state alone is not enough: if an answer left id 7, then a hangup, a
            // ring and a new answer make 8, 9 and 10. The port is off hook again, but the pickup
            // for 7 must not complete.
            if (running && shape.hasPort(port) && portAt(port).callId == callId && portAt(port).line == Line::OffHook) {
                events.push_back({TarvikLib::DispId::OnAfterPickup, {port}});
                raised = true;
            }
        }
        return raised;
    }

    // Leaves the trace empty, so each taker receives just the calls made since the last take.
    QStringList takeTrace() { return std::exchange(trace, {}); }

    bool isRunning() const { return running; }
    const TarvikBoard::BoardConfig &config() const { return shape; }
    const std::map<int, Room> &roomList() const { return rooms; }
    const std::vector<Port> &portList() const { return ports; }

private:
    // Unscoped with int underneath, so the values return and compare as plain statuses.
    // createRoom() returns them negated. The numbers show up in traces and ConsoleModel matches
    // some as literals, so changing one here means changing it there too.
    enum Status : int {
        AlreadyStarted = 1101,
        BadConfiguration = 1102,
        NotStarted = 1104,
        PortOutOfRange = 1105,
        CardOutOfRange = 1106,
        PortNotRinging = 1107,
        FxoCard = 1110,
        ThreadAlreadyCreated = 1283,
        NoThread = 1284,
        UnknownRoom = 1301,
        AlreadyMember = 1302,
        NotMember = 1303,
        BadEnableMode = 1304,
        BadConferenceType = 1305,
        RoomFull = 1306,
        BadRoomSize = 1307,
        NoMoreRooms = 1308,
    };
    // `status` has no meaning when `refused` is set.
    struct Scripted
    {
        bool refused;
        int status;
    };

    static QStringList numbers(std::initializer_list<int> values)
    {
        QStringList shown;
        for (int value : values)
            shown.append(QString::number(value));
        return shown;
    }

    static QString quoted(const QString &text)
    {
        QString escaped = text;
        // Backslashes are doubled first. In the other order, the backslash put before a quote
        // would itself be doubled.
        escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        return QLatin1Char('"') + escaped + QLatin1Char('"');
    }

    static QString refusal(TarvikLib::DispId id)
    {
        return QStringLiteral("A placa simulada recusou a chamada de %1 (recusa programada).")
            .arg(TarvikLib::dispIdName(id));
    }

    // A scripted outcome answers in place of the operation, which then does not run.
    template<typename Operation>
    int call(TarvikLib::DispId id, const QStringList &args, Operation run, bool hasResult = true)
    {
        // Built before the outcome is known, so that a refused call shows its arguments too. A
        // call with 3 and 100 that returns 1107 ends in "(3, 100) = 1107", and a refused one in
        // "(3, 100) raised".
        const QString shown = TarvikLib::dispIdName(id) + QLatin1Char('(') + args.join(QStringLiteral(", ")) + u')';
        const std::optional<Scripted> outcome = takeScripted(id);
        if (outcome && outcome->refused) {
            trace.append(shown + QStringLiteral(" raised"));
            throw HandlerError{refusal(id)};
        }
        const int result = outcome ? outcome->status : run();
        trace.append(hasResult ? shown + QStringLiteral(" = ") + QString::number(result) : shown);
        return result;
    }

    void script(TarvikLib::DispId operation, Scripted outcome, int count)
    {
        // Outcomes join the end of the operation's queue and are used in the order scripted. A
        // count of 0 or less adds nothing and creates no map entry.
        for (int i = 0; i < count; ++i)
            scripted[operation].push_back(outcome);
    }

    std::optional<Scripted> takeScripted(TarvikLib::DispId id)
    {
        const auto found = scripted.find(id);
        if (found == scripted.end())
            return std::nullopt;
        // The queue cannot be empty here: script() creates an entry only together with an outcome,
        // and the erase below removes it with the last one.
        const Scripted outcome = found->second.front();
        found->second.pop_front();
        if (found->second.empty())
            scripted.erase(found);
        return outcome;
    }

    // The board's texts for the statuses a start can meet.
    QString statusText(int status) const
    {
        switch (status) {
        case 0:
            return QStringLiteral("Operação concluída com sucesso");
        case AlreadyStarted:
            return QStringLiteral("O driver já foi iniciado: finalize-o antes de iniciá-lo de novo");
        case BadConfiguration:
            // The text of the last start that failed on its configuration; a start that succeeds
            // clears it.
            return lastConfigError.isEmpty() ? QStringLiteral("Configuração da placa inválida") : lastConfigError;
        case NotStarted:
            return QStringLiteral("O driver não foi iniciado");
        default:
            return QStringLiteral("Código de erro desconhecido: %1").arg(status);
        }
    }

    int start()
    {
        if (running)
            return AlreadyStarted;
        const WalkBoardSetup *setup = configs.byPath(configPath);
        // A known path whose configuration failed to load ends the start, leaving the earlier
        // shape and ports in place. A path not in `configs` is no error and selects the built-in
        // board.
        if (setup != nullptr && !setup->config) {
            lastConfigError = setup->error;
            return BadConfiguration;
        }
        shape = setup != nullptr ? *setup->config : TarvikBoard::builtInConfig(QStringLiteral("no file"));
        lastConfigError.clear();
        // Must follow the new shape, which decides how many ports there are.
        resetPorts();
        running = true;
        return 0;
    }

    int stop()
    {
        if (!running)
            return NotStarted;
        // Rooms, members, queued events and scripted outcomes outlive a stop. setLine() is used
        // instead of a plain assignment so that busy ports get new call ids and their waiting
        // pickups are dropped.
        running = false;
        for (Port &port : ports) {
            setLine(port, Line::Idle);
            port.e1Thread = false;
        }
        return 0;
    }

    void resetPorts()
    {
        ports.assign(static_cast<std::size_t>(shape.portCount()), Port());
        // Ids continue from the last one used instead of restarting, so a pickup from before a
        // restart cannot match a port made here.
        for (Port &port : ports)
            port.callId = ++lastCallId;
    }

    // Ports count from 1, so port 1 is index 0. There is no range check: callers must have passed
    // portStatus(), lineSideReady() or hasPort() first.
    Port &portAt(int port) { return ports[static_cast<std::size_t>(port - 1)]; }

    void setLine(Port &port, Line line)
    {
        // A line that does not change keeps its call id, and with it a waiting pickup.
        if (port.line == line)
            return;
        port.line = line;
        port.callId = ++lastCallId;
    }

    // A stopped driver takes precedence over a bad port number, so port 0 gives 1104 before a
    // start and 1105 after it.
    int portStatus(int port) const
    {
        if (!running)
            return NotStarted;
        return shape.hasPort(port) ? 0 : int(PortOutOfRange);
    }

    int cardStatus(int card) const
    {
        if (!running)
            return NotStarted;
        return shape.hasCard(card) ? 0 : int(CardOutOfRange);
    }

    bool lineSideReady(int port) const { return running && shape.hasPort(port); }

    int answer(int port)
    {
        if (const int status = portStatus(port))
            return status;
        Port &line = portAt(port);
        if (line.line != Line::Ringing)
            return PortNotRinging;
        // The state changes first because setLine() issues the id the pickup must record. With the
        // ringing id, completePickups() would take the pickup for a stale one.
        setLine(line, Line::OffHook);
        pickups.push_back({port, line.callId});
        return 0;
    }

    int setThread(int port, bool created)
    {
        if (const int status = portStatus(port))
            return status;
        if (shape.typeOfCard(shape.cardOfPort(port)) != TarvikBoard::CardType::E1)
            return FxoCard;
        Port &line = portAt(port);
        // Repeating a request is an error: a second creation gives 1283, and destroying a thread
        // that is not there gives 1284.
        if (line.e1Thread == created)
            return created ? ThreadAlreadyCreated : NoThread;
        line.e1Thread = created;
        return 0;
    }

    int createRoom(int type, int size)
    {
        // Errors are negative because a positive result is a handle: a stopped driver gives -1104.
        if (!running)
            return -NotStarted;
        if (type != 1)
            return -BadConferenceType;
        if (size < 1)
            return -BadRoomSize;
        if (rooms.size() >= maxRooms)
            return -NoMoreRooms;
        const int handle = nextHandle++;
        rooms[handle] = Room{size, {}};
        return handle;
    }

    int addMember(int handle, int port)
    {
        if (!running)
            return NotStarted;
        const auto room = rooms.find(handle);
        if (room == rooms.end())
            return UnknownRoom;
        if (!shape.hasPort(port))
            return PortOutOfRange;
        std::vector<Member> &members = room->second.members;
        // The duplicate check comes before the size check, so adding a member again to a full room
        // gives 1302 and not 1306.
        for (const Member &member : members) {
            if (member.port == port)
                return AlreadyMember;
        }
        if (members.size() >= static_cast<std::size_t>(room->second.size))
            return RoomFull;
        // The new member has mode 0 and stays disabled until conferenceEnablePort().
        members.push_back({port});
        return 0;
    }

    // `found` is written only when the result is 0. It points into the room's vector and holds
    // until members are added or removed.
    int findMember(int handle, int port, Member **found)
    {
        if (!running)
            return NotStarted;
        const auto room = rooms.find(handle);
        if (room == rooms.end())
            return UnknownRoom;
        if (!shape.hasPort(port))
            return PortOutOfRange;
        for (Member &member : room->second.members) {
            if (member.port == port) {
                *found = &member;
                return 0;
            }
        }
        return NotMember;
    }

    int setMode(int handle, int port, int mode)
    {
        Member *member = nullptr;
        if (const int status = findMember(handle, port, &member))
            return status;
        // Setting the mode a member already has succeeds as well.
        member->mode = mode;
        return 0;
    }

    const WalkConfigs &configs;
    TarvikBoard::BoardConfig shape;
    QString configPath;
    QString lastConfigError;
    bool running = false;
    int lastCallId = 0;
    std::vector<Port> ports;
    std::map<int, Room> rooms;
    // Rises with each room created and is not reset, so a deleted room's handle is not given out
    // again.
    int nextHandle = 1;
    std::map<TarvikLib::DispId, std::deque<Scripted>> scripted;
    // Port and call id of each answered call, until completePickups() takes them.
    std::vector<std::pair<int, int>> pickups;
    std::deque<BoardEvent> events;
    QStringList trace;
};
