// The control socket's commands: what each line may say, in one table with
// its usage, description and parser. parseCommand turns one line of bytes into
// a command or the reason it is not one and touches nothing else, so that it
// can be fuzzed apart from the board; the board's `help` and tarvik-sim's
// --help print the same table.
#pragma once

#include "Result.h"
#include "TarvikContract.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace TarvikSim {

// One command a line, in UTF-8, not counting the line end.
inline constexpr int MaxCommandBytes = 1024;
// Most `fail` and `refuse` will take for one command.
inline constexpr int MaxPendingCount = 100000;
// Most arguments `raise` passes with one event.
inline constexpr int MaxRaiseArguments = 16;
// Longest `wait` for a call's outcome.
inline constexpr int MaxWaitSeconds = 3600;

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
struct Dial
{
    std::int16_t port;
    // As written: the lines check it whole (a number or a sip:/sips: URI).
    QString destination;
    bool operator==(const Dial &) const = default;
};
// What `wait` waits for on a port's call.
enum class CallOutcome { Answered, Ended };
// Run by tarvik-sim itself, which polls `state`: the board refuses it.
struct Wait
{
    std::int16_t port;
    CallOutcome outcome;
    int seconds;
    bool operator==(const Wait &) const = default;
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

using Command =
    std::variant<Commands::Ring, Commands::HangUp, Commands::Dial, Commands::Wait, Commands::Digits,
                 Commands::E1State, Commands::Alarm, Commands::Raise, Commands::Fail, Commands::Refuse,
                 Commands::ClearPending, Commands::State, Commands::Calls, Commands::ClearCalls, Commands::Storm,
                 Commands::StopStorm, Commands::Help>;

// A line's words after the command's name.
using Words = QList<QStringView>;

struct CommandSpec
{
    // The first word; a command with several forms has a row for each.
    std::string_view name;
    std::string_view usage;
    std::string_view description;
    // Throws SyntaxError (inside SimCommands.cpp only) for bad arguments.
    Command (*parse)(const Words &args);
};

std::span<const CommandSpec> commandTable();

// "usage - description", one line a command.
QStringList commandHelpLines();

// One line without its line feed (a trailing carriage return is allowed).
// Safe on any bytes: never throws, never reads outside the view.
TarvikBoard::Result<Command> parseCommand(QByteArrayView line);

} // namespace TarvikSim
