// The board's line-side calls: what a line does to the board, whichever line
// side drives it.
#include "Board.h"

namespace TarvikBoard {

using TarvikLib::DispId;
using TarvikLib::VariantList;

namespace {

Failure driverStopped()
{
    return fail(QStringLiteral("o driver não foi iniciado: inicie-o no console primeiro"));
}

} // namespace

// Only an off-hook port is refused. One that is already ringing stays so and raises OnRingDetected
// again.
Outcome Board::ring(int port)
{
    {
        const std::lock_guard lock(mutex);
        if (Outcome problem = lineSideProblem(port); !problem)
            return problem;
        Port &line = portAt(port);
        if (line.line == LineState::OffHook)
            return fail(
                QStringLiteral("a porta %1 já está atendida: desligue-a (hangup) antes de tocar de novo").arg(port));
        setLine(line, LineState::Ringing);
    }
    // The event goes out after the inner block has released the lock, so a handler that calls back
    // into the board does not find it held by this call.
    raiseAll({{DispId::OnRingDetected, {std::int16_t(port)}}});
    return {};
}

// Ends the call on the board's side only. The call lines get no release from here, unlike in
// hangUpRealCall.
Outcome Board::hangUpFromLine(int port)
{
    {
        const std::lock_guard lock(mutex);
        if (Outcome ended = endCall(port); !ended)
            return ended;
    }
    raiseAll({{DispId::OnE1StateChange, {std::int16_t(port), TarvikLib::E1State::EndOfCall}}});
    return {};
}

// A storm's call comes only to a free line: ringing a line that still waits
// for the console's answer would make the console's second pickup fail.
bool Board::stormRing(int port)
{
    {
        const std::lock_guard lock(mutex);
        // With the driver stopped these checks are skipped: no port changes state, yet the event
        // is still raised and the result is true.
        if (running) {
            Port *line = config.hasPort(port) ? &portAt(port) : nullptr;
            if (line == nullptr || line->line != LineState::Idle || config.carriesRealCalls(port))
                return false;
            setLine(*line, LineState::Ringing);
        }
    }
    raiseAll({{DispId::OnRingDetected, {std::int16_t(port)}}});
    return true;
}

// Ports of SIP cards are left alone, so a storm cannot cut off a real caller. A running board also
// answers false when endCall finds no call to end; a stopped one only raises the event.
bool Board::stormHangUp(int port)
{
    {
        const std::lock_guard lock(mutex);
        if (running && (config.carriesRealCalls(port) || !endCall(port)))
            return false;
    }
    raiseAll({{DispId::OnE1StateChange, {std::int16_t(port), TarvikLib::E1State::EndOfCall}}});
    return true;
}

// With no call on the port there is nothing to end, and no event.
Outcome Board::endCall(int port)
{
    // Callers already hold the mutex, because the port is checked and changed here without
    // locking. They raise the event themselves once they have released it.
    if (Outcome problem = lineSideProblem(port); !problem)
        return problem;
    Port &line = portAt(port);
    if (line.line == LineState::Idle)
        return fail(QStringLiteral("a porta %1 não tem chamada para desligar").arg(port));
    setLine(line, LineState::Idle);
    return {};
}

Outcome Board::digits(int port, const QString &text)
{
    {
        const std::lock_guard lock(mutex);
        if (Outcome problem = lineSideProblem(port); !problem)
            return problem;
    }
    if (text.isEmpty())
        return fail(QStringLiteral("nenhum dígito informado (use 0-9, *, # e A-D)"));
    // The whole text is checked before the first event is built, so "12x" is refused without
    // reporting the 1 and the 2.
    for (const QChar digit : text) {
        if (!TarvikLib::isDtmfDigit(digit))
            return fail(QStringLiteral("\"%1\" não é um dígito de tom (use 0-9, *, # e A-D)").arg(digit));
    }
    std::vector<Event> events;
    // Each digit travels as its character code: "5" is sent as 53 and "#" as 35. The events keep
    // the order of the text.
    for (const QChar digit : text)
        events.push_back({DispId::OnDigitDetected, {std::int16_t(port), std::int16_t(digit.unicode())}});
    raiseAll(events);
    return {};
}

Outcome Board::e1State(int port, int state)
{
    {
        const std::lock_guard lock(mutex);
        if (Outcome problem = lineSideProblem(port); !problem)
            return problem;
    }
    // Checked before the cast to 16 bits, which would turn 40000 into a different number instead
    // of failing.
    if (!TarvikLib::fitsInt16(state))
        return fail(QStringLiteral("o estado %1 não cabe em 16 bits").arg(state));
    raiseAll({{DispId::OnE1StateChange, {std::int16_t(port), std::int16_t(state)}}});
    return {};
}

Outcome Board::alarm(int card, int e1Id, int code, int data)
{
    {
        const std::lock_guard lock(mutex);
        if (!running)
            return driverStopped();
        if (!config.hasCard(card))
            return fail(QStringLiteral("a placa %1 não existe: há as placas 1 a %2").arg(card).arg(config.cards));
    }
    // All three values are checked together, so one that does not fit stops the alarm before any
    // event. The card needs no such check, as hasCard has already kept it between 1 and the
    // configured count.
    if (!TarvikLib::fitsInt16(e1Id) || !TarvikLib::fitsInt16(code) || !TarvikLib::fitsInt16(data))
        return fail(QStringLiteral("E1ID, CODE e DATA devem caber em 16 bits"));
    raiseAll({{DispId::OnE1Alarm, {std::int16_t(card), std::int16_t(e1Id), std::int16_t(code), std::int16_t(data)}}});
    return {};
}

void Board::raiseEvent(DispId id, const VariantList &args)
{
    raiseAll({{id, args}});
}

// Reads running and config without locking, so the caller must hold the mutex. Success means the
// port number is within the configuration, which callers rely on before they index the port.
Outcome Board::lineSideProblem(int port) const
{
    if (!running)
        return driverStopped();
    if (!config.hasPort(port))
        return fail(
            QStringLiteral("a porta %1 não existe: a placa tem as portas 1 a %2").arg(port).arg(config.portCount()));
    return {};
}

// The checks run from the general to the particular, and the first that fails names the answer:
// driver stopped, not a port of a SIP card, no E1 thread, line not idle. Nothing changes unless
// they all pass.
CallOffer Board::offerCall(int port, LineCallId call)
{
    {
        const std::lock_guard lock(mutex);
        if (!running)
            return CallOffer::DriverStopped;
        if (!config.carriesRealCalls(port))
            return CallOffer::NoSuchLine;
        Port &line = portAt(port);
        if (!line.e1Thread)
            return CallOffer::NoThread;
        if (line.line != LineState::Idle)
            return CallOffer::Busy;
        setLine(line, LineState::Ringing);
        // Stored under the same lock that sets Ringing, so whoever reacts to the event below finds
        // the port's state and its call together.
        line.lineCall = call;
    }
    raiseAll({{DispId::OnRingDetected, {std::int16_t(port)}}});
    return CallOffer::Ringing;
}

// Repeats the ring event without touching the port. If the call was picked up or ended meanwhile,
// it does nothing.
void Board::ringAgain(int port)
{
    {
        const std::lock_guard lock(mutex);
        if (!running || !config.hasPort(port) || portAt(port).line != LineState::Ringing)
            return;
    }
    raiseAll({{DispId::OnRingDetected, {std::int16_t(port)}}});
}

// Marks an off-hook port as answered and schedules the pickup. The call id and the delay are
// copied under the lock, because schedulePickup runs after its release, when the port may already
// have changed.
void Board::callUp(int port)
{
    std::uint64_t callId = 0;
    int delayMs = 0;
    {
        const std::lock_guard lock(mutex);
        if (!running || !config.hasPort(port) || portAt(port).line != LineState::OffHook)
            return;
        portAt(port).answered = true;
        callId = portAt(port).callId;
        delayMs = config.pickupDelayMs;
    }
    schedulePickup(port, callId, delayMs);
}

Outcome Board::dialProblem(int port) const
{
    if (Outcome problem = lineSideProblem(port); !problem)
        return problem;
    if (!config.carriesRealCalls(port) || callLines == nullptr)
        return fail(QStringLiteral("a porta %1 não é uma linha SIP: só as portas das placas SIP ligam para fora")
                        .arg(port));
    // lineSideProblem has shown that port is at least 1 and within the configuration, so port - 1
    // is a usable index: port 1 is ports[0].
    const Port &line = ports[static_cast<std::size_t>(port - 1)];
    if (!line.e1Thread)
        return fail(QStringLiteral("a porta %1 não tem thread E1: o console a cria (CreateE1Thread) ao abrir a porta")
                        .arg(port));
    if (line.line != LineState::Idle)
        return fail(QStringLiteral("a porta %1 não está livre: desligue a chamada dela (hangup) antes de ligar")
                        .arg(port));
    return {};
}

// The lines are asked with the lock released. Meanwhile the call may end on
// the lines (they hang the port up) or at the console: the port's callId
// then tells that the port no longer waits for this call, which a console's
// hang-up leaves for us to release.
Outcome Board::dial(int port, const QString &destination)
{
    std::uint64_t callId = 0;
    {
        const std::lock_guard lock(mutex);
        if (Outcome problem = dialProblem(port); !problem)
            return problem;
        Port &line = portAt(port);
        // The port is taken before the lines are asked, so that a second dial or an incoming offer
        // finds it busy while the lock is released.
        setLine(line, LineState::OffHook);
        line.outgoing = true;
        // Read after setLine, so that it is the id the port carries while it waits for this call.
        callId = line.callId;
    }
    const Result<LineCallId> placed = callLines->dial(port, destination);
    bool stillWaiting = false;
    {
        const std::lock_guard lock(mutex);
        // The driver may have stopped, or the configuration changed, while the lock was free, so
        // the port is looked up afresh rather than through the earlier reference.
        Port *line = running && config.hasPort(port) ? &portAt(port) : nullptr;
        stillWaiting = line != nullptr && line->callId == callId;
        // A failed call frees the port only if the port still waits for it. Otherwise the line
        // might belong to a newer call, which this would cut off.
        if (stillWaiting && !placed)
            setLine(*line, LineState::Idle);
        else if (stillWaiting)
            line->lineCall = *placed;
    }
    if (!placed)
        return fail(placed.reason());
    // The call was placed but the port has moved on, so the lines are told to end it; otherwise it
    // would go on with no port holding it. The dial itself still counts as done.
    if (!stillWaiting)
        (void)callLines->release(port, *placed);
    return {};
}

Outcome Board::hangUpRealCall(int port)
{
    LineCallId lineCall = LineCallId::None;
    {
        const std::lock_guard lock(mutex);
        if (Outcome problem = lineSideProblem(port); !problem)
            return problem;
        // Taken before endCall returns the port to Idle, so that the release below names the call
        // that was ended and not a later one on the same port.
        lineCall = portAt(port).lineCall;
        if (Outcome ended = endCall(port); !ended)
            return ended;
    }
    // A port with no call of the lines skips the release and only raises the end-of-call event.
    if (lineCall != LineCallId::None && callLines != nullptr)
        (void)callLines->release(port, lineCall);
    raiseAll({{DispId::OnE1StateChange, {std::int16_t(port), TarvikLib::E1State::EndOfCall}}});
    return {};
}

} // namespace TarvikBoard
