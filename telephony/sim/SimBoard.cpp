/*
 * Plays a telephony board in memory. The console's side comes in through invoke, getProperty and
 * setProperty, which first consult the scripted outcomes, then run the operation on the shared
 * board state and leave a line in the trace. The line side (ring, digits, hang-up, alarm) works on
 * the same state and answers by raising events. One mutex guards that state; events and the
 * delayed pickup are run after it is released, so an event handler can call the board again.
 * Ports, cards and rooms answer only after a successful StartDriver, which also sizes the port and
 * card tables from the loaded configuration.
 */
#include "SimBoard.h"

#include "SimText.h"

#include <algorithm>
#include <array>
#include <limits>

namespace TarvikSim {

using TarvikLib::DispId;
using TarvikLib::Variant;
using TarvikLib::VariantList;

namespace {

constexpr int conferenceType = 1;
// Modes 1 to 3 are what ConferenceEnablePort accepts; 0 is the disabled mode and is set through
// ConferenceDisablePort instead.
constexpr int minEnableMode = 1;
constexpr int maxEnableMode = 3;
// The same value as E1State::EndOfCall (0x1014 is 4116); both kinds of far-end hang-up raise it.
constexpr std::int16_t e1EndOfCall = 4116;
const QString dtmfDigits = QStringLiteral("0123456789*#ABCD");

// Integers come as 16- or 32-bit values; anything else is the wrong type.
std::optional<int> intArg(const Variant &value)
{
    if (const auto *v16 = std::get_if<std::int16_t>(&value))
        return *v16;
    if (const auto *v32 = std::get_if<std::int32_t>(&value))
        return *v32;
    return std::nullopt;
}

// Reads exactly N integers or nothing: a wrong count or one value of another type gives nullopt,
// so an operation never runs on partly read arguments. For N = 2, an int16 3 and an int32 1 give
// {3, 1}, while a bool in either place fails.
template <std::size_t N>
std::optional<std::array<int, N>> intArgs(const VariantList &args)
{
    if (args.size() != N)
        return std::nullopt;
    std::array<int, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
        const std::optional<int> value = intArg(args[i]);
        if (!value)
            return std::nullopt;
        values[i] = *value;
    }
    return values;
}

bool fits16(int value)
{
    return value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
}

// An operation without a result, such as GetErrorMessage, leaves an empty variant, and its trace
// line then ends after the call with no " = ".
QString resultSuffix(const Variant &result)
{
    return std::holds_alternative<std::monostate>(result) ? QString() : QStringLiteral(" = ") + formatValue(result);
}

TarvikLib::ControlCallError refusal(DispId id)
{
    return TarvikLib::ControlCallError(QStringLiteral("A placa simulada recusou a chamada de %1 (recusa programada).")
                                           .arg(operationName(id))
                                           .toStdString());
}

} // namespace

// The built-in configuration stands in until a start loads another, so configuredPortCount has an
// answer before that. The port and card tables are sized from it at once.
SimBoard::SimBoard(EventRaiser raise, Scheduler schedule)
    : raise(std::move(raise))
    , schedule(std::move(schedule))
    , config(builtInConfig(QStringLiteral("o driver ainda não foi iniciado")))
{
    resetBoard();
}

// Runs in two stages: the operation and its trace line under the lock, then whatever the operation
// left in after, without it. Exceptions leave from inside the lock scope, which releases the mutex
// on the way out.
Variant SimBoard::invoke(DispId id, const VariantList &args)
{
    std::function<void()> after;
    Variant result;
    {
        const std::lock_guard lock(mutex);
        const QString call = formatCall(id, args);
        // Taking the outcome uses it up before the arguments are looked at, so a call with bad
        // arguments also consumes a pending fail or refuse.
        const std::optional<ScriptedOutcome> scripted = script.take(id);
        if (scripted && scripted->refused) {
            trace.add(call + QStringLiteral(" raised"));
            throw refusal(id);
        }
        // A scripted status must have the type the real answer would have: CreateConference
        // answers 32 bits, the others 16. GetErrorMessage has no status to return, so its result
        // stays empty and its buffer is not written.
        if (scripted) {
            if (id == DispId::CreateConference)
                result = std::int32_t(scripted->status);
            else if (id != DispId::GetErrorMessage)
                result = scripted->status;
        } else {
            const std::optional<Variant> outcome = runOperation(id, args, after);
            if (!outcome) {
                trace.add(call + QStringLiteral(" raised"));
                throw TarvikLib::ControlCallError(
                    QStringLiteral("A placa simulada não tem a operação %1.").arg(operationName(id)).toStdString());
            }
            result = *outcome;
        }
        trace.add(call + resultSuffix(result));
    }
    // completePickup takes the mutex itself and, with no scheduler, runs right here on this
    // thread; inside the scope above it would lock a mutex this thread already holds. In that case
    // OnAfterPickup is raised before PickUp returns.
    if (after)
        after();
    return result;
}

Variant SimBoard::getProperty(DispId id)
{
    const std::lock_guard lock(mutex);
    const QString name = operationName(id);
    const std::optional<ScriptedOutcome> scripted = script.take(id);
    if (scripted && scripted->refused) {
        trace.add(name + QStringLiteral(" raised"));
        throw refusal(id);
    }
    Variant value;
    if (id == DispId::DriverEnabled) {
        // A scripted status replaces the answer as a truth value: 0 reads as false, 1104 as true.
        // The driver itself does not change. For ConfigPath a scripted status has no effect on the
        // value read.
        value = scripted ? scripted->status != 0 : running;
    } else if (id == DispId::ConfigPath) {
        value = configPath;
    } else {
        trace.add(name + QStringLiteral(" raised"));
        throw TarvikLib::ControlCallError(
            QStringLiteral("A placa simulada não tem a propriedade %1 para leitura.").arg(name).toStdString());
    }
    trace.add(name + QStringLiteral(" = ") + formatValue(value));
    return value;
}

void SimBoard::setProperty(DispId id, const Variant &value)
{
    const std::lock_guard lock(mutex);
    const QString access = operationName(id) + QStringLiteral(" := ") + formatValue(value);
    const std::optional<ScriptedOutcome> scripted = script.take(id);
    const auto *text = std::get_if<QString>(&value);
    // The three ways to fail share one trace line; a scripted refusal is then reported ahead of a
    // wrong property or a value that is not text.
    if ((scripted && scripted->refused) || id != DispId::ConfigPath || text == nullptr) {
        trace.add(access + QStringLiteral(" raised"));
        if (scripted && scripted->refused)
            throw refusal(id);
        throw TarvikLib::ControlCallError(
            id == DispId::ConfigPath ? std::string("A placa simulada espera um texto em ConfigPath.")
                                     : QStringLiteral("A placa simulada não tem a propriedade %1 para escrita.")
                                           .arg(operationName(id))
                                           .toStdString());
    }
    // A failure scripted for a write leaves the old value in place.
    if (scripted) {
        trace.add(access + QStringLiteral(" ignored"));
        return;
    }
    // Storing the path loads nothing: startDriver reads it at the next start, so a running board
    // keeps its configuration.
    configPath = *text;
    trace.add(access);
}

// Checks the arguments and picks the operation; the caller holds the mutex. nullopt means the id
// is no operation here, which invoke turns into an exception, while a known operation with wrong
// arguments answers a status. Only PickUp fills after.
std::optional<Variant> SimBoard::runOperation(DispId id, const VariantList &args, std::function<void()> &after)
{
    const Variant badArguments = Status::BadArguments;
    switch (id) {
    case DispId::StartDriver:
        return args.empty() ? Variant(startDriver()) : badArguments;
    case DispId::StopDriver:
        return args.empty() ? Variant(stopDriver()) : badArguments;
    case DispId::GetPortCount:
        return args.empty() ? Variant(std::int16_t(running ? config.portCount() : 0)) : badArguments;
    case DispId::GetCardCount:
        return args.empty() ? Variant(std::int16_t(running ? config.cards : 0)) : badArguments;
    // The second argument must be an integer but its value is not used.
    case DispId::PickUp:
        if (const auto a = intArgs<2>(args))
            return pickUp((*a)[0], after);
        return badArguments;
    case DispId::HangUp:
        if (const auto a = intArgs<1>(args))
            return hangUp((*a)[0]);
        return badArguments;
    case DispId::CreateE1Thread:
        if (const auto a = intArgs<1>(args))
            return createE1Thread((*a)[0]);
        return badArguments;
    case DispId::DestroyE1Thread:
        if (const auto a = intArgs<1>(args))
            return destroyE1Thread((*a)[0]);
        return badArguments;
    case DispId::SetChannelNumber: {
        const std::optional<int> port = args.size() == 2 ? intArg(args[0]) : std::nullopt;
        const auto *number = args.size() == 2 ? std::get_if<QString>(&args[1]) : nullptr;
        if (port && number != nullptr)
            return setChannelNumber(*port, *number);
        return badArguments;
    }
    case DispId::SetChannelParameter:
        if (const auto a = intArgs<3>(args))
            return setChannelParameter((*a)[0], (*a)[1], (*a)[2]);
        return badArguments;
    case DispId::SetCardOptionA:
    case DispId::SetCardOptionB:
        if (const auto a = intArgs<2>(args))
            return setCardOption((*a)[0], id == DispId::SetCardOptionA, (*a)[1]);
        return badArguments;
    case DispId::CreateConference:
        if (const auto a = intArgs<2>(args))
            return createConference((*a)[0], (*a)[1]);
        // Negative because a positive answer from CreateConference is a room handle.
        return std::int32_t(-Status::BadArguments);
    case DispId::DeleteConference:
        if (const auto a = intArgs<2>(args))
            return deleteConference((*a)[0], (*a)[1]);
        return badArguments;
    case DispId::ConferenceAddPort:
        if (const auto a = intArgs<2>(args))
            return addMember((*a)[0], (*a)[1]);
        return badArguments;
    case DispId::ConferenceRemovePort:
        if (const auto a = intArgs<2>(args))
            return removeMember((*a)[0], (*a)[1]);
        return badArguments;
    case DispId::ConferenceEnablePort:
        if (const auto a = intArgs<3>(args))
            return enableMember((*a)[0], (*a)[1], (*a)[2]);
        return badArguments;
    case DispId::ConferenceDisablePort:
        if (const auto a = intArgs<2>(args))
            return setMemberMode((*a)[0], (*a)[1], 0);
        return badArguments;
    case DispId::GetVersion: {
        // The buffer belongs to the caller and is written in place through the reference. It comes
        // first here and second in GetErrorMessage.
        const auto *buffer = args.size() == 2 ? std::get_if<TarvikLib::TextBufferRef>(&args[0]) : nullptr;
        const std::optional<int> selector = args.size() == 2 ? intArg(args[1]) : std::nullopt;
        if (buffer != nullptr && selector)
            return getVersion(buffer->get(), *selector);
        return badArguments;
    }
    case DispId::GetErrorMessage: {
        const std::optional<int> status = args.size() == 2 ? intArg(args[0]) : std::nullopt;
        const auto *buffer = args.size() == 2 ? std::get_if<TarvikLib::TextBufferRef>(&args[1]) : nullptr;
        if (!status || buffer == nullptr)
            return badArguments;
        getErrorMessage(*status, buffer->get());
        // An empty variant says the call was served without a result; nullopt would make invoke
        // throw.
        return Variant();
    }
    default:
        return std::nullopt;
    }
}

std::int16_t SimBoard::startDriver()
{
    if (running)
        return Status::AlreadyStarted;
    // Loads before touching the board, so a bad configuration leaves the previous one in force and
    // the driver stopped. The reason is kept for getErrorMessage, and the next successful start
    // clears it.
    const ConfigOutcome loaded = loadConfig(configPath);
    if (!loaded.ok()) {
        lastConfigError = loaded.error;
        return Status::BadConfiguration;
    }
    config = loaded.config;
    lastConfigError.clear();
    // Must follow the assignment of config, whose port and card counts size the new tables.
    resetBoard();
    running = true;
    return 0;
}

// A stopped board drops its E1 threads and hangs up every line; the channel
// settings stay on show until the next start sets the board up afresh.
std::int16_t SimBoard::stopDriver()
{
    if (!running)
        return Status::NotStarted;
    running = false;
    for (Port &port : ports) {
        setLine(port, LineState::Idle);
        port.e1Thread = false;
    }
    return 0;
}

std::int16_t SimBoard::pickUp(int port, std::function<void()> &after)
{
    if (const std::int16_t status = portStatus(port))
        return status;
    Port &line = ports[static_cast<std::size_t>(port - 1)];
    if (line.line != LineState::Ringing)
        return Status::PortNotRinging;
    setLine(line, LineState::OffHook);
    // Read after setLine, which has just given the line a new id: the id marks this very pickup,
    // not the ringing before it.
    const std::uint64_t callId = line.callId;
    const int delayMs = config.pickupDelayMs;
    // Holds the board by a bare pointer, so the board must outlive any action handed to the
    // scheduler. The delay is copied now, so a later start with another configuration does not
    // alter it.
    after = [this, port, callId, delayMs] {
        std::function<void()> complete = [this, port, callId] { completePickup(port, callId); };
        if (schedule)
            schedule(delayMs, std::move(complete));
        else
            complete();
    };
    return 0;
}

// A call hung up, or a driver stopped, before the pickup completes reports no
// pickup: the call it answered is gone.
void SimBoard::completePickup(int port, std::uint64_t callId)
{
    {
        const std::lock_guard lock(mutex);
        // The driver may have been restarted with fewer ports during the delay, so the port is
        // checked again before it indexes the table.
        if (!running || !config.hasPort(port))
            return;
        const Port &line = ports[static_cast<std::size_t>(port - 1)];
        // The line state alone is not enough. If a pickup got id 7 and the line was then hung up
        // (8), rung (9) and picked up again (10), it is off hook once more, but the first
        // completion still carries 7 and ends here.
        if (line.callId != callId || line.line != LineState::OffHook)
            return;
    }
    raiseAll({{DispId::OnAfterPickup, {std::int16_t(port)}}});
}

std::int16_t SimBoard::hangUp(int port)
{
    if (const std::int16_t status = portStatus(port))
        return status;
    // Hanging up an idle line also answers 0, unlike the line side, where endCall reports that
    // there is no call.
    setLine(ports[static_cast<std::size_t>(port - 1)], LineState::Idle);
    return 0;
}

std::int16_t SimBoard::createE1Thread(int port)
{
    if (const std::int16_t status = e1PortStatus(port))
        return status;
    Port &line = ports[static_cast<std::size_t>(port - 1)];
    if (line.e1Thread)
        return Status::ThreadAlreadyCreated;
    line.e1Thread = true;
    return 0;
}

std::int16_t SimBoard::destroyE1Thread(int port)
{
    if (const std::int16_t status = e1PortStatus(port))
        return status;
    Port &line = ports[static_cast<std::size_t>(port - 1)];
    if (!line.e1Thread)
        return Status::NoThread;
    line.e1Thread = false;
    return 0;
}

std::int16_t SimBoard::setChannelNumber(int port, const QString &number)
{
    if (const std::int16_t status = portStatus(port))
        return status;
    ports[static_cast<std::size_t>(port - 1)].channelNumber = number;
    return 0;
}

std::int16_t SimBoard::setChannelParameter(int port, int parameter, std::int32_t value)
{
    if (const std::int16_t status = portStatus(port))
        return status;
    // The parameter number is not checked: whatever number comes is stored under its own key, and
    // a repeated one replaces the earlier value.
    ports[static_cast<std::size_t>(port - 1)].parameters[parameter] = value;
    return 0;
}

std::int16_t SimBoard::setCardOption(int card, bool optionA, int value)
{
    if (!running)
        return Status::NotStarted;
    if (!config.hasCard(card))
        return Status::CardOutOfRange;
    Card &target = cards[static_cast<std::size_t>(card - 1)];
    (optionA ? target.optionA : target.optionB) = value;
    return 0;
}

// Answers a handle, or a status negated so that the two cannot be confused: a stopped driver gives
// -1104.
std::int32_t SimBoard::createConference(int type, int size)
{
    if (!running)
        return -Status::NotStarted;
    if (type != conferenceType)
        return -Status::BadConferenceType;
    if (size < 1)
        return -Status::BadRoomSize;
    // The handle limit is tested before the increment below, which would otherwise overflow.
    // Handles only count up, so a deleted room's handle is not given to a later room.
    if (rooms.size() >= maxRooms || nextHandle == std::numeric_limits<int>::max())
        return -Status::NoMoreRooms;
    const int handle = nextHandle++;
    rooms.emplace(handle, Room{size, {}});
    return handle;
}

std::int16_t SimBoard::deleteConference(int type, int handle)
{
    if (!running)
        return Status::NotStarted;
    if (type != conferenceType)
        return Status::BadConferenceType;
    if (rooms.erase(handle) == 0)
        return Status::UnknownRoom;
    return 0;
}

std::int16_t SimBoard::addMember(int handle, int port)
{
    if (!running)
        return Status::NotStarted;
    const auto room = rooms.find(handle);
    if (room == rooms.end())
        return Status::UnknownRoom;
    if (!config.hasPort(port))
        return Status::PortOutOfRange;
    std::vector<Member> &members = room->second.members;
    // Tested before the room's size, so adding a member again to a full room answers AlreadyMember
    // (1302), not RoomFull (1306). Only this room is searched; the port may also sit in another.
    if (std::any_of(members.begin(), members.end(), [port](const Member &member) { return member.port == port; }))
        return Status::AlreadyMember;
    if (members.size() >= static_cast<std::size_t>(room->second.size))
        return Status::RoomFull;
    members.push_back({port});
    return 0;
}

std::int16_t SimBoard::removeMember(int handle, int port)
{
    Member *member = nullptr;
    if (const std::int16_t status = findMember(handle, port, &member))
        return status;
    std::vector<Member> &members = rooms[handle].members;
    // findMember returned a pointer into this same vector, and nothing has changed the vector
    // since, so the distance from its start is the member's index.
    members.erase(members.begin() + (member - members.data()));
    return 0;
}

std::int16_t SimBoard::enableMember(int handle, int port, int mode)
{
    // The mode is judged only while running, so a stopped driver still answers NotStarted. With
    // mode 5, a stopped board gives 1104 and a running one 1304, even for an unknown room.
    if (running && (mode < minEnableMode || mode > maxEnableMode))
        return Status::BadEnableMode;
    return setMemberMode(handle, port, mode);
}

std::int16_t SimBoard::setMemberMode(int handle, int port, int mode)
{
    Member *member = nullptr;
    if (const std::int16_t status = findMember(handle, port, &member))
        return status;
    member->enableMode = mode;
    return 0;
}

// Finds a port's entry in a room, testing driver, room, port and membership in that order; the
// first failure decides the status. The pointer is set only when the answer is 0 and holds only
// until the room's member list changes.
std::int16_t SimBoard::findMember(int handle, int port, Member **member)
{
    *member = nullptr;
    if (!running)
        return Status::NotStarted;
    const auto room = rooms.find(handle);
    if (room == rooms.end())
        return Status::UnknownRoom;
    if (!config.hasPort(port))
        return Status::PortOutOfRange;
    std::vector<Member> &members = room->second.members;
    const auto found = std::find_if(members.begin(), members.end(),
                                    [port](const Member &entry) { return entry.port == port; });
    if (found == members.end())
        return Status::NotMember;
    *member = &*found;
    return 0;
}

std::int16_t SimBoard::getVersion(TarvikLib::TextBuffer &buffer, int selector) const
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

void SimBoard::getErrorMessage(int status, TarvikLib::TextBuffer &buffer) const
{
    // Without the range check a wide status would wrap into another one's text: 70000 cut to 16
    // bits is 4464. This works on a stopped driver too, as it must to explain a failed start.
    const QString text = fits16(status) ? statusText(std::int16_t(status), config, lastConfigError)
                                        : QStringLiteral("Código de erro desconhecido: %1").arg(status);
    writeBufferText(buffer, text);
}

// The gate in front of ports[port - 1]: ports count from 1, and callers index the table only after
// a 0 from here.
std::int16_t SimBoard::portStatus(int port) const
{
    if (!running)
        return Status::NotStarted;
    if (!config.hasPort(port))
        return Status::PortOutOfRange;
    return 0;
}

// Tests the port first, since the card lookup needs a port that exists.
std::int16_t SimBoard::e1PortStatus(int port) const
{
    if (const std::int16_t status = portStatus(port))
        return status;
    if (config.typeOfCard(config.cardOfPort(port)) != CardType::E1)
        return Status::FxoCard;
    return 0;
}

// Every real change of state gets a new callId, which is how completePickup recognises a call that
// is gone. Setting the state a line already has keeps the id, so state changes should go through
// here.
void SimBoard::setLine(Port &port, LineState line)
{
    if (port.line == line)
        return;
    port.line = line;
    port.callId = ++lastCallId;
}

void SimBoard::resetBoard()
{
    ports.assign(static_cast<std::size_t>(config.portCount()), Port());
    // Ids continue from lastCallId instead of starting over, so a pickup still pending from before
    // a restart cannot match a fresh port.
    for (Port &port : ports)
        port.callId = ++lastCallId;
    cards.assign(static_cast<std::size_t>(config.cards), Card());
}

QString SimBoard::ring(int port)
{
    {
        const std::lock_guard lock(mutex);
        const QString problem = lineSideProblem(port);
        if (!problem.isEmpty())
            return problem;
        Port &line = ports[static_cast<std::size_t>(port - 1)];
        if (line.line == LineState::OffHook)
            return QStringLiteral("a porta %1 já está atendida: desligue-a (hangup) "
                                  "antes de tocar de novo")
                .arg(port);
        // A line already ringing stays as it is and keeps its callId, but the ring event below is
        // raised again.
        setLine(line, LineState::Ringing);
    }
    raiseAll({{DispId::OnRingDetected, {std::int16_t(port)}}});
    return QString();
}

QString SimBoard::hangUpFromLine(int port)
{
    {
        const std::lock_guard lock(mutex);
        const QString problem = endCall(port);
        if (!problem.isEmpty())
            return problem;
    }
    raiseAll({{DispId::OnE1StateChange, {std::int16_t(port), e1EndOfCall}}});
    return QString();
}

// A storm's call comes only to a free line: ringing a line that still waits
// for the console's answer would make the console's second pickup fail.
bool SimBoard::stormRing(int port)
{
    {
        const std::lock_guard lock(mutex);
        // With the driver stopped there is no line to test or change, yet the event is still
        // raised and counts as done; stormHangUp does the same.
        if (running) {
            Port *line = config.hasPort(port) ? &ports[static_cast<std::size_t>(port - 1)] : nullptr;
            if (line == nullptr || line->line != LineState::Idle)
                return false;
            setLine(*line, LineState::Ringing);
        }
    }
    raiseAll({{DispId::OnRingDetected, {std::int16_t(port)}}});
    return true;
}

bool SimBoard::stormHangUp(int port)
{
    {
        const std::lock_guard lock(mutex);
        if (running && !endCall(port).isEmpty())
            return false;
    }
    raiseAll({{DispId::OnE1StateChange, {std::int16_t(port), e1EndOfCall}}});
    return true;
}

// With no call on the port there is nothing to end, and no event.
QString SimBoard::endCall(int port)
{
    const QString problem = lineSideProblem(port);
    if (!problem.isEmpty())
        return problem;
    Port &line = ports[static_cast<std::size_t>(port - 1)];
    if (line.line == LineState::Idle)
        return QStringLiteral("a porta %1 não tem chamada para desligar").arg(port);
    setLine(line, LineState::Idle);
    return QString();
}

QString SimBoard::digits(int port, const QString &text)
{
    {
        const std::lock_guard lock(mutex);
        const QString problem = lineSideProblem(port);
        if (!problem.isEmpty())
            return problem;
    }
    if (text.isEmpty())
        return QStringLiteral("nenhum dígito informado (use 0-9, *, # e A-D)");
    // All digits are checked before one event is built, so "12x" raises nothing at all. Lower-case
    // a to d are rejected.
    for (const QChar digit : text) {
        if (!dtmfDigits.contains(digit))
            return QStringLiteral("\"%1\" não é um dígito de tom (use 0-9, *, # e A-D)").arg(digit);
    }
    std::vector<Event> events;
    for (const QChar digit : text)
        events.push_back({DispId::OnDigitDetected, {std::int16_t(port), std::int16_t(digit.unicode())}});
    raiseAll(events);
    return QString();
}

QString SimBoard::e1State(int port, int state)
{
    {
        const std::lock_guard lock(mutex);
        const QString problem = lineSideProblem(port);
        if (!problem.isEmpty())
            return problem;
    }
    if (!fits16(state))
        return QStringLiteral("o estado %1 não cabe em 16 bits").arg(state);
    // Only reports the state: the line's own state is not touched, so sending 4116 here does not
    // hang the port up as hangUpFromLine does.
    raiseAll({{DispId::OnE1StateChange, {std::int16_t(port), std::int16_t(state)}}});
    return QString();
}

QString SimBoard::alarm(int card, int e1Id, int code, int data)
{
    {
        const std::lock_guard lock(mutex);
        if (!running)
            return QStringLiteral("o driver não foi iniciado: inicie-o no console primeiro");
        if (!config.hasCard(card))
            return QStringLiteral("a placa %1 não existe: há as placas 1 a %2").arg(card).arg(config.cards);
    }
    // Checked here because the casts below would silently cut larger values. The E1 id and the
    // code are otherwise passed on as given.
    if (!fits16(e1Id) || !fits16(code) || !fits16(data))
        return QStringLiteral("E1ID, CODE e DATA devem caber em 16 bits");
    raiseAll({{DispId::OnE1Alarm, {std::int16_t(card), std::int16_t(e1Id), std::int16_t(code), std::int16_t(data)}}});
    return QString();
}

// Skips every check of driver, port and argument, so it also works on a stopped board.
void SimBoard::raiseEvent(DispId id, const VariantList &args)
{
    raiseAll({{id, args}});
}

QString SimBoard::lineSideProblem(int port) const
{
    if (!running)
        return QStringLiteral("o driver não foi iniciado: inicie-o no console primeiro");
    if (!config.hasPort(port))
        return QStringLiteral("a porta %1 não existe: a placa tem as portas 1 a %2").arg(port).arg(config.portCount());
    return QString();
}

// Callers must have released the mutex, since the receiver may call back into the board. Events go
// out in order on the calling thread; without a raiser they are dropped.
void SimBoard::raiseAll(const std::vector<Event> &events)
{
    if (!raise)
        return;
    for (const auto &[id, args] : events)
        raise(id, args);
}

void SimBoard::failNext(DispId operation, std::int16_t status, int count)
{
    const std::lock_guard lock(mutex);
    script.add(operation, {false, status}, count);
}

void SimBoard::refuseNext(DispId operation, int count)
{
    const std::lock_guard lock(mutex);
    // The 0 is only a filler: invoke, getProperty and setProperty throw on the refused flag before
    // they look at the status.
    script.add(operation, {true, 0}, count);
}

void SimBoard::clearPending()
{
    const std::lock_guard lock(mutex);
    script.clear();
}

QStringList SimBoard::calls() const
{
    const std::lock_guard lock(mutex);
    return trace.lines();
}

void SimBoard::clearCalls()
{
    const std::lock_guard lock(mutex);
    trace.clear();
}

int SimBoard::configuredPortCount() const
{
    const std::lock_guard lock(mutex);
    return config.portCount();
}

} // namespace TarvikSim
