/*
 * Turns one command line into one framed reply. reply() parses the line first, so a malformed one
 * is answered with its reason before the board is touched; a good one goes to the run overload for
 * its type. Those overloads act on the board, the dispatch or the storm, held by reference, so all
 * three must outlive this object. Results come back through the small helpers above, which keep
 * the framing the same for every command.
 */
#include "SimProtocol.h"

#include "Board.h"
#include "BoardDispatch.h"
#include "SimStorm.h"

#include <QStringList>

namespace TarvikSim {

using TarvikBoard::Board;
using TarvikBoard::BoardDispatch;

namespace {

// Texts from the board go out as single lines, whatever they hold.
QByteArray singleLine(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // A stray line break inside a text would make the reply longer than its announced count, and
    // the client would take the rest for the next reply. Each break byte becomes one space, so
    // "a\r\nb" goes out with two.
    bytes.replace('\r', ' ');
    bytes.replace('\n', ' ');
    return bytes;
}

QByteArray ok()
{
    return QByteArrayLiteral("ok\n");
}

QByteArray error(const QString &reason)
{
    return "error: " + singleLine(reason) + '\n';
}

QByteArray outcome(const TarvikBoard::Outcome &done)
{
    return done ? ok() : error(done.reason());
}

QByteArray lines(const QStringList &list)
{
    // Two entries give "ok 2" and then two lines; an empty list still answers "ok 0", so the
    // client knows nothing follows.
    QByteArray reply = "ok " + QByteArray::number(list.size()) + '\n';
    for (const QString &line : list)
        reply += singleLine(line) + '\n';
    return reply;
}

QByteArray realCallsOnly(int port)
{
    // One arg() call fills both %1 markers with the port.
    return error(QStringLiteral("a porta %1 é uma linha SIP: só uma chamada real a faz tocar "
                                "(ligue para sip:%1@ o endereço de sip.listen)")
                     .arg(port));
}

} // namespace

SimProtocol::SimProtocol(Board &board, BoardDispatch &dispatch, SimStorm &storm)
    : board(board)
    , dispatch(dispatch)
    , storm(storm)
{ }

QByteArray SimProtocol::reply(QByteArrayView line)
{
    const TarvikBoard::Result<Command> parsed = parseCommand(line);
    if (!parsed)
        return error(parsed.reason());
    // The visit needs a run overload for every alternative of Command: a new command without one
    // does not compile.
    return std::visit([this](const auto &command) { return run(command); }, *parsed);
}

QByteArray SimProtocol::run(const Commands::Ring &command)
{
    if (board.carriesRealCalls(command.port))
        return realCallsOnly(command.port);
    return outcome(board.ring(command.port));
}

QByteArray SimProtocol::run(const Commands::HangUp &command)
{
    // A port with real calls ends its call through a different board function than a simulated
    // line does.
    if (board.carriesRealCalls(command.port))
        return outcome(board.hangUpRealCall(command.port));
    return outcome(board.hangUpFromLine(command.port));
}

QByteArray SimProtocol::run(const Commands::Dial &command)
{
    return outcome(board.dial(command.port, command.destination));
}

// Waiting here would hold the board's thread, which carries every event.
QByteArray SimProtocol::run(const Commands::Wait &)
{
    return error(QStringLiteral("wait é um comando do tarvik-sim, que consulta state até o prazo: "
                                "use tarvik-sim wait PORTA answered|ended SEGUNDOS"));
}

QByteArray SimProtocol::run(const Commands::Digits &command)
{
    return outcome(board.digits(command.port, command.digits));
}

QByteArray SimProtocol::run(const Commands::E1State &command)
{
    return outcome(board.e1State(command.port, command.state));
}

QByteArray SimProtocol::run(const Commands::Alarm &command)
{
    return outcome(board.alarm(command.card, command.e1Id, command.code, command.data));
}

QByteArray SimProtocol::run(const Commands::Raise &command)
{
    // The iterator pair converts each 16-bit argument to a list element, in the order written.
    board.raiseEvent(command.event, TarvikLib::VariantList(command.args.begin(), command.args.end()));
    return ok();
}

QByteArray SimProtocol::run(const Commands::Fail &command)
{
    dispatch.failNext(command.operation, command.status, command.count);
    return ok();
}

QByteArray SimProtocol::run(const Commands::Refuse &command)
{
    dispatch.refuseNext(command.operation, command.count);
    return ok();
}

QByteArray SimProtocol::run(const Commands::ClearPending &)
{
    dispatch.clearPending();
    return ok();
}

QByteArray SimProtocol::run(const Commands::State &)
{
    // The JSON is a single entry, so the reply is "ok 1" and one line even if the text had line
    // breaks.
    return lines({QString::fromUtf8(board.stateJson())});
}

QByteArray SimProtocol::run(const Commands::Calls &)
{
    return lines(dispatch.calls());
}

QByteArray SimProtocol::run(const Commands::ClearCalls &)
{
    dispatch.clearCalls();
    return ok();
}

QByteArray SimProtocol::run(const Commands::Storm &command)
{
    const int portCount = board.configuredPortCount();
    const auto [first, last] = command.ports.value_or(std::make_pair(1, portCount));
    // Checked before start(), which would replace a running storm: a refused range leaves that one
    // going. With 8 ports configured, no range means 1 to 8, and a last port of 9 is refused.
    if (last > portCount)
        return error(QStringLiteral("ULTIMA (%1) passa das %2 portas configuradas").arg(last).arg(portCount));
    storm.start(board, command.rate, command.seconds, first, last);
    return ok();
}

QByteArray SimProtocol::run(const Commands::StopStorm &)
{
    storm.stop();
    return ok();
}

QByteArray SimProtocol::run(const Commands::Help &)
{
    return lines(commandHelpLines());
}

} // namespace TarvikSim
