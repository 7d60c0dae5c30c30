// The control socket's language. parseCommand turns one line of bytes into a
// command or the reason it is not one, and touches nothing else, so that it
// can be fuzzed apart from the board; SimProtocol runs a command on the board.
#pragma once

#include "TarvikContract.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace TarvikSim {

class SimBoard;
class SimStorm;

namespace Commands {

struct Ring
{
    std::int16_t port;
    bool operator==(const Ring &) const = default;
};
struct HangUp
{
    std::int16_t port;
    bool operator==(const HangUp &) const = default;
};
struct Digits
{
    std::int16_t port;
    QString digits;
    bool operator==(const Digits &) const = default;
};
struct E1State
{
    std::int16_t port;
    std::int16_t state;
    bool operator==(const E1State &) const = default;
};
struct Alarm
{
    std::int16_t card;
    std::int16_t e1Id;
    std::int16_t code;
    std::int16_t data;
    bool operator==(const Alarm &) const = default;
};
struct Raise
{
    TarvikLib::DispId event;
    std::vector<std::int16_t> args;
    bool operator==(const Raise &) const = default;
};
struct Fail
{
    TarvikLib::DispId operation;
    std::int16_t status;
    int count;
    bool operator==(const Fail &) const = default;
};
struct Refuse
{
    TarvikLib::DispId operation;
    int count;
    bool operator==(const Refuse &) const = default;
};
struct ClearPending
{
    bool operator==(const ClearPending &) const = default;
};
struct State
{
    bool operator==(const State &) const = default;
};
struct Calls
{
    bool operator==(const Calls &) const = default;
};
struct ClearCalls
{
    bool operator==(const ClearCalls &) const = default;
};
struct Storm
{
    int rate;
    int seconds;
    // Every configured port when absent.
    std::optional<std::pair<int, int>> ports;
    bool operator==(const Storm &) const = default;
};
struct StopStorm
{
    bool operator==(const StopStorm &) const = default;
};
struct Help
{
    bool operator==(const Help &) const = default;
};

} // namespace Commands

using Command
    = std::variant<Commands::Ring, Commands::HangUp, Commands::Digits, Commands::E1State, Commands::Alarm,
                   Commands::Raise, Commands::Fail, Commands::Refuse, Commands::ClearPending, Commands::State,
                   Commands::Calls, Commands::ClearCalls, Commands::Storm, Commands::StopStorm, Commands::Help>;

struct ParsedLine
{
    std::optional<Command> command;
    // Why the line is not a command (Portuguese), when there is none.
    QString error;
};

// One line without its line feed (a trailing carriage return is allowed).
// Safe on any bytes: never throws, never reads outside the view.
ParsedLine parseCommand(QByteArrayView line);

// Most `fail` and `refuse` will take for one command.
inline constexpr int MaxPendingCount = 100000;
// Most arguments `raise` passes with one event.
inline constexpr int MaxRaiseArguments = 16;

class SimProtocol
{
public:
    SimProtocol(SimBoard &board, SimStorm &storm);

    // The reply to one line, each of its lines ended by a line feed:
    // "ok", "ok PAYLOAD", "ok N" and N lines, or "error: REASON".
    QByteArray reply(QByteArrayView line);

private:
    QByteArray run(const Commands::Ring &command);
    QByteArray run(const Commands::HangUp &command);
    QByteArray run(const Commands::Digits &command);
    QByteArray run(const Commands::E1State &command);
    QByteArray run(const Commands::Alarm &command);
    QByteArray run(const Commands::Raise &command);
    QByteArray run(const Commands::Fail &command);
    QByteArray run(const Commands::Refuse &command);
    QByteArray run(const Commands::ClearPending &command);
    QByteArray run(const Commands::State &command);
    QByteArray run(const Commands::Calls &command);
    QByteArray run(const Commands::ClearCalls &command);
    QByteArray run(const Commands::Storm &command);
    QByteArray run(const Commands::StopStorm &command);
    QByteArray run(const Commands::Help &command);

    SimBoard &board;
    SimStorm &storm;
};

} // namespace TarvikSim
