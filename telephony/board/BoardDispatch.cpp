/*
 * Translates calls that arrive as an id and loosely typed values into calls on a Board, and the
 * answers back. invoke, getProperty and setProperty each prepare a trace text and a runner, then
 * hand both to dispatch, which takes a pending scripted outcome, throws if it is a refusal, runs
 * the runner and records the result. For operations, a table gives the argument shape, the kind of
 * reply and the Board method. The mutex guards the script and the trace and is held just for each
 * access to them, not while the board works.
 */
#include "BoardDispatch.h"

#include "Board.h"
#include "BoardStatus.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace TarvikBoard {

using TarvikLib::ControlCallError;
using TarvikLib::DispId;
using TarvikLib::Variant;
using TarvikLib::VariantList;

namespace {

// What an operation's arguments must be.
enum class Shape { None, OneInt, TwoInts, ThreeInts, IntAndText, BufferAndInt, IntAndBuffer };
// What it answers: a 16-bit status, a 32-bit handle (a status negated when it
// fails), or nothing.
enum class Reply { Status, Handle, Nothing };

// The arguments of a call that has its operation's shape.
struct Arguments
{
    // Filled in the order of the integers, not of the arguments: in BufferAndInt the second
    // argument lands in ints[0].
    std::array<int, 3> ints{};
    QString text;
    // Points to the caller's own buffer and is not owned. It stays null unless the shape has a
    // buffer, so a row may dereference it only with such a shape.
    TarvikLib::TextBuffer *buffer = nullptr;
};

// The shape and the lambda of a row must agree: the lambda reads the fields without checks and
// relies on readArguments having filled them for that shape.
struct OperationRow
{
    DispId id;
    Shape shape;
    Reply reply;
    std::int32_t (*call)(Board &board, const Arguments &args);
};

// A new operation needs just a row here. Lambdas without captures convert to plain function
// pointers, which lets the table be constexpr. The two card options share one Board method and
// differ in its bool.
constexpr OperationRow Operations[] = {
    {DispId::StartDriver, Shape::None, Reply::Status,
     [](Board &b, const Arguments &) -> std::int32_t { return b.startDriver(); }},
    {DispId::StopDriver, Shape::None, Reply::Status,
     [](Board &b, const Arguments &) -> std::int32_t { return b.stopDriver(); }},
    {DispId::GetPortCount, Shape::None, Reply::Status,
     [](Board &b, const Arguments &) -> std::int32_t { return b.portCount(); }},
    {DispId::GetCardCount, Shape::None, Reply::Status,
     [](Board &b, const Arguments &) -> std::int32_t { return b.cardCount(); }},
    {DispId::PickUp, Shape::TwoInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.pickUp(a.ints[0]); }},
    {DispId::HangUp, Shape::OneInt, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.hangUp(a.ints[0]); }},
    {DispId::CreateE1Thread, Shape::OneInt, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.createE1Thread(a.ints[0]); }},
    {DispId::DestroyE1Thread, Shape::OneInt, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.destroyE1Thread(a.ints[0]); }},
    {DispId::SetChannelNumber, Shape::IntAndText, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.setChannelNumber(a.ints[0], a.text); }},
    {DispId::SetChannelParameter, Shape::ThreeInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t {
         // The first integer and the two after it go on in the order the caller gave them.
         return b.setChannelParameter(a.ints[0], a.ints[1], a.ints[2]);
     }},
    {DispId::SetCardOptionA, Shape::TwoInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.setCardOption(a.ints[0], true, a.ints[1]); }},
    {DispId::SetCardOptionB, Shape::TwoInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.setCardOption(a.ints[0], false, a.ints[1]); }},
    {DispId::CreateConference, Shape::TwoInts, Reply::Handle,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.createConference(a.ints[0], a.ints[1]); }},
    {DispId::DeleteConference, Shape::TwoInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.deleteConference(a.ints[0], a.ints[1]); }},
    {DispId::ConferenceAddPort, Shape::TwoInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.addMember(a.ints[0], a.ints[1]); }},
    {DispId::ConferenceRemovePort, Shape::TwoInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.removeMember(a.ints[0], a.ints[1]); }},
    {DispId::ConferenceEnablePort, Shape::ThreeInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.enableMember(a.ints[0], a.ints[1], a.ints[2]); }},
    {DispId::ConferenceDisablePort, Shape::TwoInts, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.disableMember(a.ints[0], a.ints[1]); }},
    {DispId::GetVersion, Shape::BufferAndInt, Reply::Status,
     [](Board &b, const Arguments &a) -> std::int32_t { return b.getVersion(*a.buffer, a.ints[0]); }},
    {DispId::GetErrorMessage, Shape::IntAndBuffer, Reply::Nothing,
     [](Board &b, const Arguments &a) -> std::int32_t {
         b.getErrorMessage(a.ints[0], *a.buffer);
         // Fills the function's return type; replyValue drops it for Reply::Nothing.
         return 0;
     }},
};

// Null when the table has no such id, as for the properties DriverEnabled and ConfigPath.
const OperationRow *operationRow(DispId id)
{
    const auto found = std::find_if(std::begin(Operations), std::end(Operations),
                                    [id](const OperationRow &row) { return row.id == id; });
    return found == std::end(Operations) ? nullptr : found;
}

// Integers come as 16- or 32-bit values; anything else is the wrong type.
bool readInt(const Variant &value, int *target)
{
    // A 16-bit value is widened with its sign. On a wrong type the target is left as it was.
    if (const auto *v16 = std::get_if<std::int16_t>(&value))
        *target = *v16;
    else if (const auto *v32 = std::get_if<std::int32_t>(&value))
        *target = *v32;
    else
        return false;
    return true;
}

bool readBuffer(const Variant &value, TarvikLib::TextBuffer **target)
{
    const auto *buffer = std::get_if<TarvikLib::TextBufferRef>(&value);
    // Hands on the address of the buffer itself, so what the board writes reaches the caller.
    if (buffer != nullptr)
        *target = &buffer->get();
    return buffer != nullptr;
}

bool readText(const Variant &value, QString *target)
{
    const auto *text = std::get_if<QString>(&value);
    if (text != nullptr)
        *target = *text;
    return text != nullptr;
}

// The arguments when they have the shape, none when they do not.
std::optional<Arguments> readArguments(Shape shape, const VariantList &args)
{
    Arguments read;
    bool fits = false;
    switch (shape) {
    case Shape::None:
        fits = args.empty();
        break;
    case Shape::OneInt:
        // The size is tested first and && stops at the first failure, so args[0] is not touched in
        // an empty list. The other shapes rely on the same order.
        fits = args.size() == 1 && readInt(args[0], &read.ints[0]);
        break;
    case Shape::TwoInts:
        fits = args.size() == 2 && readInt(args[0], &read.ints[0]) && readInt(args[1], &read.ints[1]);
        break;
    case Shape::ThreeInts:
        fits = args.size() == 3 && readInt(args[0], &read.ints[0]) && readInt(args[1], &read.ints[1]) &&
            readInt(args[2], &read.ints[2]);
        break;
    case Shape::IntAndText:
        fits = args.size() == 2 && readInt(args[0], &read.ints[0]) && readText(args[1], &read.text);
        break;
    case Shape::BufferAndInt:
        fits = args.size() == 2 && readBuffer(args[0], &read.buffer) && readInt(args[1], &read.ints[0]);
        break;
    case Shape::IntAndBuffer:
        fits = args.size() == 2 && readInt(args[0], &read.ints[0]) && readBuffer(args[1], &read.buffer);
        break;
    }
    // Half-read arguments are dropped: for TwoInts, (5, "x") has already put 5 in ints[0], yet the
    // answer is none.
    return fits ? std::optional(read) : std::nullopt;
}

// A status or handle as the operation answers it.
Variant replyValue(Reply reply, std::int32_t value)
{
    switch (reply) {
    case Reply::Status:
        // Cut to 16 bits, so a row with Reply::Status must return a value from -32768 to 32767.
        // Larger results need Reply::Handle.
        return std::int16_t(value);
    case Reply::Handle:
        return value;
    case Reply::Nothing:
        break;
    }
    return {};
}

// Wrong arguments answer BadArguments, even where the operation itself answers nothing.
Variant badArguments(Reply reply)
{
    // A handle caller tells failure by the sign, so the status is negated and sent as 32 bits;
    // other callers get it as it is, in 16.
    return reply == Reply::Handle ? Variant(std::int32_t(-Status::BadArguments)) : Variant(Status::BadArguments);
}

QString resultSuffix(const Variant &result)
{
    // With no value the trace line ends after the call, without " = ".
    return std::holds_alternative<std::monostate>(result) ? QString() : QStringLiteral(" = ") + formatValue(result);
}

ControlCallError callError(const QString &message)
{
    // toStdString gives UTF-8, which keeps the accents of the Portuguese messages.
    return ControlCallError(message.toStdString());
}

// Built here but thrown by dispatch inside its try block, so that a refused call is traced too.
ControlCallError refusal(DispId id)
{
    return callError(
        QStringLiteral("A placa simulada recusou a chamada de %1 (recusa programada).").arg(operationName(id)));
}

} // namespace

// Keeps a reference, so the board must outlive this object.
BoardDispatch::BoardDispatch(Board &board)
    : board(board)
{ }

Variant BoardDispatch::dispatch(DispId id, const QString &call, const Runner &run)
{
    // Taken before the runner looks at anything, so a scripted outcome is used up even by a call
    // that then throws.
    const std::optional<ScriptedOutcome> scripted = takeScripted(id);
    try {
        if (scripted && scripted->refused)
            throw refusal(id);
        const Answer answer = run(scripted);
        // Noted once the answer is known, so the trace follows the order in which calls end: a
        // call made while another runs comes before it.
        note(call + answer.traceSuffix);
        return answer.value;
    } catch (const ControlCallError &) {
        // Covers refusals and errors from the runner alike. The exception goes on unchanged;
        // exceptions of other types pass without a trace line.
        note(call + QStringLiteral(" raised"));
        throw;
    }
}

Variant BoardDispatch::invoke(DispId id, const VariantList &args)
{
    return dispatch(id, formatCall(id, args), [&](const std::optional<ScriptedOutcome> &scripted) {
        const OperationRow *row = operationRow(id);
        // An id without a row throws only when nothing is scripted for it. A scripted failure is
        // answered even then, as a 16-bit status.
        if (!scripted && row == nullptr)
            throw callError(QStringLiteral("A placa simulada não tem a operação %1.").arg(operationName(id)));
        const Reply reply = row != nullptr ? row->reply : Reply::Status;
        Variant value;
        // The script comes before the arguments: a scripted call neither checks them nor reaches
        // the board.
        if (scripted)
            value = replyValue(reply, scripted->status);
        else if (const std::optional<Arguments> read = readArguments(row->shape, args))
            value = replyValue(reply, row->call(board, *read));
        else
            value = badArguments(reply);
        return Answer{value, resultSuffix(value)};
    });
}

Variant BoardDispatch::getProperty(DispId id)
{
    return dispatch(id, operationName(id), [&](const std::optional<ScriptedOutcome> &scripted) {
        Variant value;
        // A scripted status is read as a truth value: 0 gives false, any other number true.
        if (id == DispId::DriverEnabled)
            value = scripted ? scripted->status != 0 : board.driverEnabled();
        else if (id == DispId::ConfigPath)
            value = board.configPath();
        else
            throw callError(
                QStringLiteral("A placa simulada não tem a propriedade %1 para leitura.").arg(operationName(id)));
        return Answer{value, resultSuffix(value)};
    });
}

void BoardDispatch::setProperty(DispId id, const Variant &value)
{
    const QString access = operationName(id) + QStringLiteral(" := ") + formatValue(value);
    dispatch(id, access, [&](const std::optional<ScriptedOutcome> &scripted) {
        if (id != DispId::ConfigPath)
            throw callError(
                QStringLiteral("A placa simulada não tem a propriedade %1 para escrita.").arg(operationName(id)));
        // The id and the type are checked before the script, so a scripted failure does not hide a
        // wrong write.
        const auto *text = std::get_if<QString>(&value);
        if (text == nullptr)
            throw callError(QStringLiteral("A placa simulada espera um texto em ConfigPath."));
        // A failure scripted for a write leaves the old value in place.
        if (scripted)
            return Answer{{}, QStringLiteral(" ignored")};
        board.setConfigPath(*text);
        // The empty answer adds nothing to the trace, which shows just the name, " := " and the
        // value.
        return Answer{};
    });
}

std::optional<ScriptedOutcome> BoardDispatch::takeScripted(DispId id)
{
    // Released on return, before the board runs. The mutex is not recursive, so holding it longer
    // would deadlock as soon as the board's work led to note() on the same thread.
    const std::lock_guard lock(mutex);
    return script.take(id);
}

void BoardDispatch::note(const QString &line)
{
    const std::lock_guard lock(mutex);
    trace.add(line);
}

void BoardDispatch::failNext(DispId operation, std::int16_t status, int count)
{
    const std::lock_guard lock(mutex);
    // The false marks a failure rather than a refusal: the runner still runs and receives the
    // status.
    script.add(operation, {false, status}, count);
}

void BoardDispatch::refuseNext(DispId operation, int count)
{
    const std::lock_guard lock(mutex);
    // The status 0 is not read, since dispatch throws before the runner could see it.
    script.add(operation, {true, 0}, count);
}

void BoardDispatch::clearPending()
{
    const std::lock_guard lock(mutex);
    script.clear();
}

QStringList BoardDispatch::calls() const
{
    const std::lock_guard lock(mutex);
    // Copied into the returned list under the lock, so later calls do not change what the caller
    // holds.
    return trace.lines();
}

void BoardDispatch::clearCalls()
{
    const std::lock_guard lock(mutex);
    trace.clear();
}

} // namespace TarvikBoard
