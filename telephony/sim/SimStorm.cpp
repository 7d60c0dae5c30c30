/*
 * Generates a random load of line events. Starting a storm fixes its seed, ports, rate and total;
 * a short timer then compares the elapsed time with what has been raised and makes up the
 * difference in batches. Events go through the board's lines or straight to the raiser, until the
 * total is reached and finished is emitted.
 */
#include "SimStorm.h"

#include "Board.h"

#include <algorithm>
#include <iterator>

namespace TarvikSim {

namespace {

using TarvikLib::DispId;

// Short ticks keep the events evenly spread; the cap keeps one late tick from
// stalling the board's thread (and its socket) while it catches up.
constexpr int TickMs = 2;
constexpr qint64 MaxEventsPerTick = 5000;

// Each storm runs the same sequence, so that a run can be repeated.
constexpr unsigned GeneratorSeed = 20240611;

namespace E1State = TarvikLib::E1State;
namespace AlarmCode = TarvikLib::AlarmCode;

constexpr std::int16_t E1States[] = {E1State::Seizure,    E1State::NumberReceived, E1State::Unavailable,
                                     E1State::Congestion, E1State::EndOfCall,      E1State::NotCompleted,
                                     E1State::Category};
constexpr std::int16_t AlarmCodes[] = {
    AlarmCode::Slip,         AlarmCode::RemoteAlarm, AlarmCode::AlarmIndication, AlarmCode::AlarmIndicationChannel16,
    AlarmCode::LossOfSignal, AlarmCode::Reserved,    AlarmCode::MultiframeSync,  AlarmCode::FrameSync};

// Draws one element, each equally likely. The table must not be empty, since the bounds would then
// be 0 and -1.
template<typename Table>
auto pick(const Table &table, std::minstd_rand &generator)
{
    const auto count = static_cast<int>(std::size(table));
    return table[std::uniform_int_distribution<int>(0, count - 1)(generator)];
}

} // namespace

SimStorm::SimStorm(EventRaiser raise, QObject *parent)
    : QObject(parent)
    , raise(std::move(raise))
{
    pacer.setInterval(TickMs);
    pacer.setTimerType(Qt::PreciseTimer);
    connect(&pacer, &QTimer::timeout, this, &SimStorm::raiseDue);
}

void SimStorm::start(TarvikBoard::Board &board, int eventsPerSecond, int seconds, int firstPort, int lastPort)
{
    this->board = &board;
    generator.seed(GeneratorSeed);
    portPick = std::uniform_int_distribution<int>(firstPort, lastPort);
    rate = eventsPerSecond;
    // At 100000 a second for 3600 seconds the product is 360000000, cut to 1000000, so the whole
    // storm falls due after 10 seconds.
    total = std::min(qint64(eventsPerSecond) * seconds, MaxEvents);
    raised = 0;
    clock.start();
    pacer.start();
}

void SimStorm::stop()
{
    pacer.stop();
}

bool SimStorm::isRunning() const
{
    return pacer.isActive();
}

void SimStorm::raiseDue()
{
    // Counting from the start, not per tick, keeps rounding losses from piling up: at 300 a
    // second, 2 ms gives 0 events and 4 ms gives 1. What the cap holds back goes out on later
    // ticks.
    const qint64 due = std::min(total, rate * clock.elapsed() / 1000);
    const qint64 batch = std::min(due - raised, MaxEventsPerTick);
    for (qint64 index = 0; index < batch; ++index)
        raiseOne();
    raised += std::max<qint64>(batch, 0);
    if (raised >= total) {
        pacer.stop();
        emit finished();
    }
}

void SimStorm::raiseOne()
{
    const auto port = static_cast<std::int16_t>(portPick(generator));
    const int kind = std::uniform_int_distribution<int>(0, 99)(generator);
    // Of the 100 values, 0 to 39 try a ring, 40 to 74 are digits, 75 to 97 E1 states and 98 to 99
    // alarms.
    if (kind < 40) {
        if (!board->stormRing(port))
            raiseDigit(port);
    } else if (kind < 75) {
        raiseDigit(port);
    } else if (kind < 98) {
        const std::int16_t state = pick(E1States, generator);
        if (state != E1State::EndOfCall)
            raise(DispId::OnE1StateChange, {port, state});
        else if (!board->stormHangUp(port))
            raiseDigit(port);
    } else {
        const auto on = static_cast<std::int16_t>(std::uniform_int_distribution<int>(0, 1)(generator));
        raise(DispId::OnE1Alarm, {std::int16_t(1), std::int16_t(1), pick(AlarmCodes, generator), on});
    }
}

void SimStorm::raiseDigit(std::int16_t port)
{
    // The view's length leaves out the terminating zero, so that is never drawn as a digit.
    const auto digit = static_cast<std::int16_t>(pick(std::string_view(TarvikLib::DtmfDigits), generator));
    raise(DispId::OnDigitDetected, {port, digit});
}

} // namespace TarvikSim
