// Any bytes as one line of the control socket. Beyond crashes, hangs and
// leaks, a line is either a command with arguments the board can take, or a
// reason why not; never both, never neither.
#include "SimProtocol.h"
#include "SimStorm.h"

#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

namespace {

using namespace TarvikSim;

bool inRange(qint64 value, qint64 least, qint64 most)
{
    return value >= least && value <= most;
}

bool hasTakeableArguments(const Command &command)
{
    if (const auto *digits = std::get_if<Commands::Digits>(&command))
        return !digits->digits.isEmpty()
            && std::all_of(digits->digits.begin(), digits->digits.end(), TarvikLib::isDtmfDigit);
    if (const auto *raise = std::get_if<Commands::Raise>(&command))
        return raise->args.size() <= std::size_t(MaxRaiseArguments);
    if (const auto *fail = std::get_if<Commands::Fail>(&command))
        return inRange(fail->count, 1, MaxPendingCount);
    if (const auto *refuse = std::get_if<Commands::Refuse>(&command))
        return inRange(refuse->count, 1, MaxPendingCount);
    if (const auto *storm = std::get_if<Commands::Storm>(&command))
        return inRange(storm->rate, SimStorm::MinRate, SimStorm::MaxRate) &&
            inRange(storm->seconds, SimStorm::MinSeconds, SimStorm::MaxSeconds) &&
            (!storm->ports || (storm->ports->first >= 1 && storm->ports->first <= storm->ports->second));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const TarvikBoard::Result<Command> parsed = parseCommand(QByteArrayView(data, qsizetype(size)));
    if (parsed.ok() == !parsed.reason().isEmpty())
        std::abort();
    if (parsed && !hasTakeableArguments(*parsed))
        std::abort();
    return 0;
}
