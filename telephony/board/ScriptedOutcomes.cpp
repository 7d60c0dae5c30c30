#include "ScriptedOutcomes.h"

#include <limits>

namespace TarvikBoard {

void ScriptedOutcomes::add(TarvikLib::DispId operation, ScriptedOutcome outcome, int count)
{
    if (count < 1)
        return;
    std::deque<Pending> &queue = pending[operation];
    // The same outcome scripted again extends the last entry, so that a
    // client repeating itself cannot grow the queue.
    if (!queue.empty() && queue.back().outcome == outcome) {
        const int room = std::numeric_limits<int>::max() - queue.back().remaining;
        queue.back().remaining += std::min(count, room);
        return;
    }
    queue.push_back({outcome, count});
}

void ScriptedOutcomes::clear()
{
    pending.clear();
}

std::optional<ScriptedOutcome> ScriptedOutcomes::take(TarvikLib::DispId operation)
{
    const auto found = pending.find(operation);
    if (found == pending.end())
        return std::nullopt;
    std::deque<Pending> &queue = found->second;
    const ScriptedOutcome outcome = queue.front().outcome;
    if (--queue.front().remaining == 0)
        queue.pop_front();
    if (queue.empty())
        pending.erase(found);
    return outcome;
}

} // namespace TarvikBoard
