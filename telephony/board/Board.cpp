/*
 * Keeps the driver state, ports, cards and conference rooms behind one mutex and carries out the
 * console's commands on them. A command checks its arguments under the lock, changes the state and
 * answers 0 or a status; calls to the call lines and raised events wait until the lock is
 * released, because they may lead back into the board and the mutex is not recursive. Each change
 * of line state renews the port's callId, so that work finishing later can tell its call is gone.
 * Until startDriver has succeeded, ports, cards and rooms cannot be changed.
 */
#include "Board.h"

#include "BoardStatus.h"
#include "BoardText.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace TarvikBoard {

using TarvikLib::DispId;
using TarvikLib::VariantList;

Board::Board(EventRaiser raise, Scheduler schedule)
    : raise(std::move(raise))
    , schedule(std::move(schedule))
    , config(builtInConfig(QStringLiteral("o driver ainda não foi iniciado")))
{
    // Needs config already set, since the port and card tables are sized from it. They exist
    // before the first start, though commands are refused until then.
    resetBoard();
}

void Board::attachCallLines(CallLines *lines)
{
    const std::lock_guard lock(mutex);
    callLines = lines;
}

// Takes the lock itself, so code here that already holds it asks config directly instead.
bool Board::carriesRealCalls(int port) const
{
    const std::lock_guard lock(mutex);
    return config.carriesRealCalls(port);
}

// The call lines are asked with the lock released: opening and closing them
// waits for their own thread, which calls back into the board.
std::int16_t Board::startDriver()
{
    // callLines is read without the lock here, which relies on it being attached before the first
    // start and kept from then on.
    const QByteArray linePrefix = callLines != nullptr ? callLines->settingsPrefix() : QByteArray();
    std::optional<Result<BoardConfig>> loaded;
    {
        const std::lock_guard lock(mutex);
        if (running)
            return Status::AlreadyStarted;
        loaded = loadConfig(path, linePrefix);
    }
    if (*loaded && callLines != nullptr) {
        // A refusal by the call lines replaces the loaded configuration with a failure, so the
        // block below handles it like an unreadable file.
        if (const Outcome checked = callLines->checkConfig(loaded->value()); !checked)
            loaded = fail(checked.reason());
    }
    if (!*loaded) {
        const std::lock_guard lock(mutex);
        lastStartError = loaded->reason();
        return Status::BadConfiguration;
    }
    // The lines open before the board changes: if they fail, config, ports and running are still
    // as they were and only lastStartError is new.
    if (callLines != nullptr) {
        if (const Outcome opened = callLines->start(loaded->value()); !opened) {
            const std::lock_guard lock(mutex);
            lastStartError = opened.reason();
            return Status::LinesUnavailable;
        }
    }
    {
        const std::lock_guard lock(mutex);
        // Moved only now because callLines needed the value above, and before resetBoard, which
        // sizes the tables from config.
        config = std::move(loaded->value());
        lastStartError.clear();
        resetBoard();
        running = true;
    }
    // Comes after running is set and the lock released, so a call back into the board finds the
    // driver started.
    if (callLines != nullptr)
        callLines->driverRunning();
    // Rooms outlive a stop: the new lines carry them from the start.
    publishRoomsIf(0);
    return 0;
}

// A stopped board drops its E1 threads and hangs up every line; the channel
// settings stay on show until the next start sets the board up afresh.
std::int16_t Board::stopDriver()
{
    {
        const std::lock_guard lock(mutex);
        if (!running)
            return Status::NotStarted;
        running = false;
        for (Port &port : ports) {
            // Renews the callId of each port that was not idle, which makes a pickup still waiting
            // for its delay stale.
            setLine(port, LineState::Idle);
            port.e1Thread = false;
        }
    }
    if (callLines != nullptr)
        callLines->stop();
    return 0;
}

bool Board::driverEnabled() const
{
    const std::lock_guard lock(mutex);
    return running;
}

QString Board::configPath() const
{
    const std::lock_guard lock(mutex);
    return path;
}

void Board::setConfigPath(const QString &newPath)
{
    const std::lock_guard lock(mutex);
    path = newPath;
}

// Answers 0 while the driver is stopped; configuredPortCount gives the configured number
// regardless.
std::int16_t Board::portCount() const
{
    const std::lock_guard lock(mutex);
    return std::int16_t(running ? config.portCount() : 0);
}

std::int16_t Board::cardCount() const
{
    const std::lock_guard lock(mutex);
    return std::int16_t(running ? config.cards : 0);
}

std::int16_t Board::pickUp(int port)
{
    std::uint64_t callId = 0;
    LineCallId lineCall = LineCallId::None;
    int delayMs = 0;
    bool realCall = false;
    {
        const std::lock_guard lock(mutex);
        if (const std::int16_t status = portStatus(port))
            return status;
        Port &line = portAt(port);
        // A second pickup of the same call ends here too, as the first has already moved the port
        // to OffHook.
        if (line.line != LineState::Ringing)
            return Status::PortNotRinging;
        setLine(line, LineState::OffHook);
        // Read after setLine, so this is the id of the off-hook state: if the ringing port had 7
        // and that was the last id given, completePickup will look for 8. lineCall is still there
        // because setLine clears it only on the way to Idle.
        callId = line.callId;
        lineCall = line.lineCall;
        delayMs = config.pickupDelayMs;
        realCall = config.carriesRealCalls(port);
    }
    // A real call is up only once its caller has the answer: see callUp.
    if (realCall && callLines != nullptr) {
        if (!callLines->answer(port, lineCall))
            return dropUnanswerable(port, callId);
    } else {
        schedulePickup(port, callId, delayMs);
    }
    return 0;
}

// The lines could not take the answer: the call is gone, and the console
// learns it as the far end hanging up.
std::int16_t Board::dropUnanswerable(int port, std::uint64_t callId)
{
    {
        const std::lock_guard lock(mutex);
        // The lock was free while the lines were asked, so the port may have moved on. A different
        // callId means the call was already dealt with, and no end of call is raised for it.
        if (!running || portAt(port).callId != callId)
            return Status::LinesUnavailable;
        setLine(portAt(port), LineState::Idle);
    }
    raiseAll({{DispId::OnE1StateChange, {std::int16_t(port), TarvikLib::E1State::EndOfCall}}});
    return Status::LinesUnavailable;
}

// Must be called with the lock released: without a scheduler the pickup completes at once,
// ignoring delayMs, and completePickup takes the lock itself.
void Board::schedulePickup(int port, std::uint64_t callId, int delayMs)
{
    // Captures the board by pointer, so the board has to outlive the actions it schedules. The
    // port is looked up again by number because a restart rebuilds the table.
    std::function<void()> complete = [this, port, callId] { completePickup(port, callId); };
    if (schedule)
        schedule(delayMs, std::move(complete));
    else
        complete();
}

// A call hung up, or a driver stopped, before the pickup completes reports no
// pickup: the call it answered is gone.
void Board::completePickup(int port, std::uint64_t callId)
{
    {
        const std::lock_guard lock(mutex);
        // The port is checked again because a stop and a new start during the delay may have
        // loaded a configuration with fewer ports.
        if (!running || !config.hasPort(port))
            return;
        const Port &line = portAt(port);
        if (line.callId != callId || line.line != LineState::OffHook)
            return;
    }
    raiseAll({{DispId::OnAfterPickup, {std::int16_t(port)}}});
}

std::int16_t Board::hangUp(int port)
{
    LineCallId lineCall = LineCallId::None;
    {
        const std::lock_guard lock(mutex);
        if (const std::int16_t status = portStatus(port))
            return status;
        // Copied before setLine, which forgets the call when the port goes idle. Hanging up an
        // idle port changes nothing and still answers 0.
        lineCall = portAt(port).lineCall;
        setLine(portAt(port), LineState::Idle);
    }
    // The port is free on the board whatever the lines say; they note why
    // they could not end the call. A port whose call the caller already
    // ended has nothing to tell them.
    if (lineCall != LineCallId::None && callLines != nullptr)
        (void)callLines->release(port, lineCall);
    return 0;
}

std::int16_t Board::createE1Thread(int port)
{
    const std::lock_guard lock(mutex);
    if (const std::int16_t status = e1PortStatus(port))
        return status;
    // Ports of FXO cards were turned away by e1PortStatus; those of E1 and SIP cards get here.
    Port &line = portAt(port);
    if (line.e1Thread)
        return Status::ThreadAlreadyCreated;
    line.e1Thread = true;
    return 0;
}

std::int16_t Board::destroyE1Thread(int port)
{
    const std::lock_guard lock(mutex);
    if (const std::int16_t status = e1PortStatus(port))
        return status;
    Port &line = portAt(port);
    if (!line.e1Thread)
        return Status::NoThread;
    // Leaves the line state alone: a call on the port goes on.
    line.e1Thread = false;
    return 0;
}

std::int16_t Board::setChannelNumber(int port, const QString &number)
{
    bool realLine = false;
    {
        const std::lock_guard lock(mutex);
        if (const std::int16_t status = portStatus(port))
            return status;
        // Stored for every kind of port; only a port of a SIP card also passes the number on to
        // its lines, below, once the lock is free.
        portAt(port).channelNumber = number;
        realLine = running && config.carriesRealCalls(port);
    }
    if (realLine && callLines != nullptr)
        callLines->channelNumberSet(port, number);
    return 0;
}

std::int16_t Board::setChannelParameter(int port, int parameter, std::int32_t value)
{
    const std::lock_guard lock(mutex);
    if (const std::int16_t status = portStatus(port))
        return status;
    portAt(port).parameters[parameter] = value;
    return 0;
}

std::int16_t Board::setCardOption(int card, bool optionA, int value)
{
    const std::lock_guard lock(mutex);
    if (!running)
        return Status::NotStarted;
    if (!config.hasCard(card))
        return Status::CardOutOfRange;
    // Cards are numbered from 1 and stored from 0: card 1 is cards[0].
    Card &target = cards[static_cast<std::size_t>(card - 1)];
    (optionA ? target.optionA : target.optionB) = value;
    return 0;
}

// Handles start at 1 and statuses come back negated, so the sign tells them apart. The call lines
// are not told of the new room, which is still empty; they see it with the next change that is
// published.
std::int32_t Board::createConference(int type, int size)
{
    const std::lock_guard lock(mutex);
    if (!running)
        return -Status::NotStarted;
    if (type != ConferenceType)
        return -Status::BadConferenceType;
    if (size < 1)
        return -Status::BadRoomSize;
    // Deleting a room frees its place among MaxRooms but not its handle. The second test stops
    // before the increment below could overflow.
    if (rooms.size() >= MaxRooms || nextHandle == std::numeric_limits<int>::max())
        return -Status::NoMoreRooms;
    const int handle = nextHandle++;
    rooms.emplace(handle, Room{size, {}});
    return handle;
}

std::int16_t Board::deleteConference(int type, int handle)
{
    std::int16_t status = 0;
    {
        const std::lock_guard lock(mutex);
        if (!running)
            status = Status::NotStarted;
        else if (type != ConferenceType)
            status = Status::BadConferenceType;
        else if (rooms.erase(handle) == 0)
            status = Status::UnknownRoom;
    }
    return publishRoomsIf(status);
}

std::int16_t Board::addMember(int handle, int port)
{
    // A unique_lock, so that it can be released before publishRoomsIf: that locks the mutex again
    // through roomMembers and would deadlock otherwise.
    std::unique_lock lock(mutex);
    if (!running)
        return Status::NotStarted;
    const auto room = rooms.find(handle);
    if (room == rooms.end())
        return Status::UnknownRoom;
    if (!config.hasPort(port))
        return Status::PortOutOfRange;
    std::vector<RoomMember> &members = room->second.members;
    // Looks in this room only; the same port may be a member of another one.
    if (std::any_of(members.begin(), members.end(), [port](const RoomMember &member) { return member.port == port; }))
        return Status::AlreadyMember;
    // size is at least 1, as createConference ensures, so the cast cannot turn a negative into a
    // huge limit. A room of size 2 refuses its third member.
    if (members.size() >= static_cast<std::size_t>(room->second.size))
        return Status::RoomFull;
    members.push_back({port, TarvikLib::EnableMode::Disabled});
    lock.unlock();
    return publishRoomsIf(0);
}

std::int16_t Board::removeMember(int handle, int port)
{
    std::int16_t status = 0;
    {
        const std::lock_guard lock(mutex);
        RoomMember *member = nullptr;
        status = findMember(handle, port, &member);
        if (status == 0) {
            // findMember has just found the room, so the index operator cannot create one here.
            // The pointer is turned back into a position: the third member gives 2.
            std::vector<RoomMember> &members = rooms[handle].members;
            members.erase(members.begin() + (member - members.data()));
        }
    }
    return publishRoomsIf(status);
}

std::int16_t Board::enableMember(int handle, int port, int mode)
{
    std::int16_t status = 0;
    {
        const std::lock_guard lock(mutex);
        // A bad mode is reported only while the driver runs. When it is stopped, setMemberMode
        // answers NotStarted before the mode is used, so that status comes first as in the other
        // commands.
        status = running && !TarvikLib::isEnableMode(mode)
            ? Status::BadEnableMode
            : setMemberMode(handle, port, static_cast<TarvikLib::EnableMode>(mode));
    }
    return publishRoomsIf(status);
}

std::int16_t Board::disableMember(int handle, int port)
{
    std::int16_t status = 0;
    {
        const std::lock_guard lock(mutex);
        status = setMemberMode(handle, port, TarvikLib::EnableMode::Disabled);
    }
    return publishRoomsIf(status);
}

// Call with the lock released. The lines get a copy of all rooms each time, not just the change,
// and a non-zero status passes through with nothing published.
std::int16_t Board::publishRoomsIf(std::int16_t status)
{
    if (status == 0 && callLines != nullptr)
        callLines->roomsChanged(roomMembers());
    return status;
}

// Only the members and their modes are copied, by handle; the size limit stays with the board.
// Empty rooms are included.
RoomMembers Board::roomMembers() const
{
    const std::lock_guard lock(mutex);
    RoomMembers members;
    for (const auto &[handle, room] : rooms)
        members[handle] = room.members;
    return members;
}

// Expects the lock to be held, as findMember does.
std::int16_t Board::setMemberMode(int handle, int port, TarvikLib::EnableMode mode)
{
    RoomMember *member = nullptr;
    if (const std::int16_t status = findMember(handle, port, &member))
        return status;
    member->mode = mode;
    return 0;
}

// The pointer handed back points into the room's vector, so it holds only while the caller keeps
// the lock and adds or removes no member. On failure it is null.
std::int16_t Board::findMember(int handle, int port, RoomMember **member)
{
    *member = nullptr;
    if (!running)
        return Status::NotStarted;
    const auto room = rooms.find(handle);
    if (room == rooms.end())
        return Status::UnknownRoom;
    if (!config.hasPort(port))
        return Status::PortOutOfRange;
    std::vector<RoomMember> &members = room->second.members;
    const auto found = std::find_if(members.begin(), members.end(),
                                    [port](const RoomMember &entry) { return entry.port == port; });
    if (found == members.end())
        return Status::NotMember;
    *member = &*found;
    return 0;
}

// Needs no lock because it reads no board state. An unknown selector leaves the buffer as it was.
std::int16_t Board::getVersion(TarvikLib::TextBuffer &buffer, int selector) const
{
    if (selector == 0) {
        writeBufferText(buffer, QStringLiteral("Biblioteca da placa simulada Tarvik 1.0 (sem placa física)"));
        return 0;
    }
    if (selector == 1) {
        writeBufferText(buffer, QStringLiteral("Controle da placa simulada Tarvik 1.0 (sem placa física)"));
        return 0;
    }
    return Status::VersionSelector;
}

void Board::getErrorMessage(int status, TarvikLib::TextBuffer &buffer) const
{
    const std::lock_guard lock(mutex);
    // The range is checked before narrowing: 65537 would otherwise turn into 1 and show the text
    // of another status. Both config and lastStartError go into the lookup, hence the lock.
    const QString text = TarvikLib::fitsInt16(status) ? statusText(std::int16_t(status), config, lastStartError)
                                                      : QStringLiteral("Código de erro desconhecido: %1").arg(status);
    writeBufferText(buffer, text);
}

// Expects the lock to be held. A stopped driver is reported before a bad port number, and 0 means
// portAt may be used.
std::int16_t Board::portStatus(int port) const
{
    if (!running)
        return Status::NotStarted;
    if (!config.hasPort(port))
        return Status::PortOutOfRange;
    return 0;
}

std::int16_t Board::e1PortStatus(int port) const
{
    if (const std::int16_t status = portStatus(port))
        return status;
    // Asked only after portStatus has accepted the port, so cardOfPort gets a number within the
    // configuration.
    if (config.typeOfCard(config.cardOfPort(port)) == CardType::Fxo)
        return Status::FxoCard;
    return 0;
}

// Does no range check: the port must already have passed portStatus or hasPort. Port 1 is
// ports[0].
Board::Port &Board::portAt(int port)
{
    return ports[static_cast<std::size_t>(port - 1)];
}

void Board::setLine(Port &port, LineState line)
{
    // Setting the state a port already has keeps its callId, so a pending pickup is not made stale
    // by it.
    if (port.line == line)
        return;
    port.line = line;
    port.callId = ++lastCallId;
    if (line == LineState::Idle) {
        port.lineCall = LineCallId::None;
        port.outgoing = false;
        port.answered = false;
    }
}

// Drops line states, E1 threads and channel and card settings, but not rooms or nextHandle.
// lastCallId carries on rather than restarting, so ids from before a restart match no port
// afterwards.
void Board::resetBoard()
{
    ports.assign(static_cast<std::size_t>(config.portCount()), Port());
    for (Port &port : ports)
        port.callId = ++lastCallId;
    cards.assign(static_cast<std::size_t>(config.cards), Card());
}

int Board::configuredPortCount() const
{
    const std::lock_guard lock(mutex);
    return config.portCount();
}

// Must run with the lock released, as the raiser may call the board again. Events go out in the
// order given, and are dropped when there is no raiser.
void Board::raiseAll(const std::vector<Event> &events)
{
    if (!raise)
        return;
    for (const auto &[id, args] : events)
        raise(id, args);
}

} // namespace TarvikBoard
