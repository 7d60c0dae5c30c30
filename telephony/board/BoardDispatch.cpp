#include "BoardDispatch.h"

#include "Board.h"
#include "BoardStatus.h"

#include <array>

namespace TarvikBoard {

using TarvikLib::ControlCallError;
using TarvikLib::DispId;
using TarvikLib::Variant;
using TarvikLib::VariantList;

namespace {

// Integers come as 16- or 32-bit values; anything else is the wrong type.
std::optional<int> intArg(const Variant &value)
{
    if (const auto *v16 = std::get_if<std::int16_t>(&value))
        return *v16;
    if (const auto *v32 = std::get_if<std::int32_t>(&value))
        return *v32;
    return std::nullopt;
}

template<std::size_t N>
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

QString resultSuffix(const Variant &result)
{
    return std::holds_alternative<std::monostate>(result) ? QString() : QStringLiteral(" = ") + formatValue(result);
}

ControlCallError callError(const QString &message)
{
    return ControlCallError(message.toStdString());
}

ControlCallError refusal(DispId id)
{
    return callError(
        QStringLiteral("A placa simulada recusou a chamada de %1 (recusa programada).").arg(operationName(id)));
}

} // namespace

BoardDispatch::BoardDispatch(Board &board)
    : board(board)
{ }

Variant BoardDispatch::dispatch(DispId id, const QString &call, const Runner &run)
{
    const std::optional<ScriptedOutcome> scripted = takeScripted(id);
    try {
        if (scripted && scripted->refused)
            throw refusal(id);
        const Answer answer = run(scripted);
        note(call + answer.traceSuffix);
        return answer.value;
    } catch (const ControlCallError &) {
        note(call + QStringLiteral(" raised"));
        throw;
    }
}

Variant BoardDispatch::invoke(DispId id, const VariantList &args)
{
    return dispatch(id, formatCall(id, args), [&](const std::optional<ScriptedOutcome> &scripted) {
        if (!scripted)
            return runOperation(id, args);
        Variant status;
        if (id == DispId::CreateConference)
            status = std::int32_t(scripted->status);
        else if (id != DispId::GetErrorMessage)
            status = scripted->status;
        return Answer{status, resultSuffix(status)};
    });
}

Variant BoardDispatch::getProperty(DispId id)
{
    return dispatch(id, operationName(id), [&](const std::optional<ScriptedOutcome> &scripted) {
        Variant value;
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
        const auto *text = std::get_if<QString>(&value);
        if (text == nullptr)
            throw callError(QStringLiteral("A placa simulada espera um texto em ConfigPath."));
        // A failure scripted for a write leaves the old value in place.
        if (scripted)
            return Answer{{}, QStringLiteral(" ignored")};
        board.setConfigPath(*text);
        return Answer{};
    });
}

BoardDispatch::Answer BoardDispatch::runOperation(DispId id, const VariantList &args)
{
    const auto status = [](std::int16_t value) { return Answer{value, resultSuffix(value)}; };
    const Answer badArguments = status(Status::BadArguments);
    switch (id) {
    case DispId::StartDriver:
        return args.empty() ? status(board.startDriver()) : badArguments;
    case DispId::StopDriver:
        return args.empty() ? status(board.stopDriver()) : badArguments;
    case DispId::GetPortCount:
        return args.empty() ? status(board.portCount()) : badArguments;
    case DispId::GetCardCount:
        return args.empty() ? status(board.cardCount()) : badArguments;
    case DispId::PickUp:
        if (const auto a = intArgs<2>(args))
            return status(board.pickUp((*a)[0]));
        return badArguments;
    case DispId::HangUp:
        if (const auto a = intArgs<1>(args))
            return status(board.hangUp((*a)[0]));
        return badArguments;
    case DispId::CreateE1Thread:
        if (const auto a = intArgs<1>(args))
            return status(board.createE1Thread((*a)[0]));
        return badArguments;
    case DispId::DestroyE1Thread:
        if (const auto a = intArgs<1>(args))
            return status(board.destroyE1Thread((*a)[0]));
        return badArguments;
    case DispId::SetChannelNumber: {
        const std::optional<int> port = args.size() == 2 ? intArg(args[0]) : std::nullopt;
        const auto *number = args.size() == 2 ? std::get_if<QString>(&args[1]) : nullptr;
        if (port && number != nullptr)
            return status(board.setChannelNumber(*port, *number));
        return badArguments;
    }
    case DispId::SetChannelParameter:
        if (const auto a = intArgs<3>(args))
            return status(board.setChannelParameter((*a)[0], (*a)[1], (*a)[2]));
        return badArguments;
    case DispId::SetCardOptionA:
    case DispId::SetCardOptionB:
        if (const auto a = intArgs<2>(args))
            return status(board.setCardOption((*a)[0], id == DispId::SetCardOptionA, (*a)[1]));
        return badArguments;
    case DispId::CreateConference: {
        const auto a = intArgs<2>(args);
        const std::int32_t handle = a ? board.createConference((*a)[0], (*a)[1]) : -Status::BadArguments;
        return Answer{handle, resultSuffix(handle)};
    }
    case DispId::DeleteConference:
        if (const auto a = intArgs<2>(args))
            return status(board.deleteConference((*a)[0], (*a)[1]));
        return badArguments;
    case DispId::ConferenceAddPort:
        if (const auto a = intArgs<2>(args))
            return status(board.addMember((*a)[0], (*a)[1]));
        return badArguments;
    case DispId::ConferenceRemovePort:
        if (const auto a = intArgs<2>(args))
            return status(board.removeMember((*a)[0], (*a)[1]));
        return badArguments;
    case DispId::ConferenceEnablePort:
        if (const auto a = intArgs<3>(args))
            return status(board.enableMember((*a)[0], (*a)[1], (*a)[2]));
        return badArguments;
    case DispId::ConferenceDisablePort:
        if (const auto a = intArgs<2>(args))
            return status(board.disableMember((*a)[0], (*a)[1]));
        return badArguments;
    case DispId::GetVersion: {
        const auto *buffer = args.size() == 2 ? std::get_if<TarvikLib::TextBufferRef>(&args[0]) : nullptr;
        const std::optional<int> selector = args.size() == 2 ? intArg(args[1]) : std::nullopt;
        if (buffer != nullptr && selector)
            return status(board.getVersion(buffer->get(), *selector));
        return badArguments;
    }
    case DispId::GetErrorMessage: {
        const std::optional<int> code = args.size() == 2 ? intArg(args[0]) : std::nullopt;
        const auto *buffer = args.size() == 2 ? std::get_if<TarvikLib::TextBufferRef>(&args[1]) : nullptr;
        if (!code || buffer == nullptr)
            return badArguments;
        board.getErrorMessage(*code, buffer->get());
        return Answer{};
    }
    default:
        throw callError(QStringLiteral("A placa simulada não tem a operação %1.").arg(operationName(id)));
    }
}

std::optional<ScriptedOutcome> BoardDispatch::takeScripted(DispId id)
{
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
    script.add(operation, {false, status}, count);
}

void BoardDispatch::refuseNext(DispId operation, int count)
{
    const std::lock_guard lock(mutex);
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
    return trace.lines();
}

void BoardDispatch::clearCalls()
{
    const std::lock_guard lock(mutex);
    trace.clear();
}

} // namespace TarvikBoard
