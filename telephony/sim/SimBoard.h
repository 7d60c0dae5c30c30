// The simulated board's model: cards, ports, line states, E1 threads, channel
// settings, rooms and their members, the statuses a board answers, and the
// trace of what the console asked of it. Thread-safe: the console calls it
// from the window's thread, the control socket and timers from the board's.
#pragma once

#include "SimConfig.h"
#include "TarvikContract.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace TarvikSim {

// Statuses the board answers besides 0.
namespace Status {
inline constexpr std::int16_t AlreadyStarted = 1101;
inline constexpr std::int16_t BadConfiguration = 1102;
inline constexpr std::int16_t NotStarted = 1104;
inline constexpr std::int16_t PortOutOfRange = 1105;
inline constexpr std::int16_t CardOutOfRange = 1106;
inline constexpr std::int16_t PortNotRinging = 1107;
inline constexpr std::int16_t FxoCard = 1110;
inline constexpr std::int16_t ThreadAlreadyCreated = 1283;
inline constexpr std::int16_t NoThread = 1284;
inline constexpr std::int16_t UnknownRoom = 1301;
inline constexpr std::int16_t AlreadyMember = 1302;
inline constexpr std::int16_t NotMember = 1303;
inline constexpr std::int16_t BadEnableMode = 1304;
inline constexpr std::int16_t BadConferenceType = 1305;
inline constexpr std::int16_t RoomFull = 1306;
inline constexpr std::int16_t VersionSelector = 1401;
} // namespace Status

enum class LineState { Idle, Ringing, OffHook };

class SimBoard
{
public:
    // Raises one event towards the console; called on the thread that made
    // the event happen (the board's thread for the line side and timers).
    using EventRaiser = std::function<void(TarvikLib::DispId, const TarvikLib::VariantList &)>;
    // Runs the action on the board's thread after delayMs milliseconds.
    using Scheduler = std::function<void(int delayMs, std::function<void()> action)>;

    SimBoard(EventRaiser raise, Scheduler schedule);

    // The console's side. Every call is recorded in the trace. A call that a
    // pending `refuse` hits throws ControlCallError; one that a pending `fail`
    // hits returns its status without running.
    TarvikLib::Variant invoke(TarvikLib::DispId id, const TarvikLib::VariantList &args);
    TarvikLib::Variant getProperty(TarvikLib::DispId id);
    void setProperty(TarvikLib::DispId id, const TarvikLib::Variant &value);

    // The line side. Each returns an empty string when done, or the reason
    // (Portuguese) why not, with nothing changed and no event raised.
    QString ring(int port);
    QString hangUpFromLine(int port);
    QString digits(int port, const QString &text);
    QString e1State(int port, int state);
    QString alarm(int card, int e1Id, int code, int data);
    // Any event id with any 16-bit arguments, also ones the console ignores.
    void raiseEvent(TarvikLib::DispId id, const TarvikLib::VariantList &args);

    // Scripted outcomes for the next `count` calls of an operation.
    void failNext(TarvikLib::DispId operation, std::int16_t status, int count);
    void refuseNext(TarvikLib::DispId operation, int count);
    void clearPending();

    // "Name(arg, arg) = result" lines since the last clearCalls().
    QStringList calls() const;
    void clearCalls();

    // One line of JSON: driver, configuration source, cards, ports, rooms.
    QByteArray stateJson() const;

    bool driverRunning() const;
    // Ports of the configuration in force (the built-in one before a start).
    int configuredPortCount() const;
};

} // namespace TarvikSim
