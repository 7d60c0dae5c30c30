// Outcomes scripted for the next calls of an operation: a status returned
// without running, or a refusal. Consumed in the order they were scripted.
// Not locked: BoardDispatch's mutex guards it.
#pragma once

#include "TarvikContract.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace TarvikBoard {

struct ScriptedOutcome
{
    bool refused = false;
    std::int16_t status = 0;

    bool operator==(const ScriptedOutcome &) const = default;
};

class ScriptedOutcomes
{
public:
    // A count below 1 scripts nothing.
    void add(TarvikLib::DispId operation, ScriptedOutcome outcome, int count);
    void clear();
    // The outcome for this call of the operation, if one is scripted.
    std::optional<ScriptedOutcome> take(TarvikLib::DispId operation);

private:
    struct Pending
    {
        ScriptedOutcome outcome;
        int remaining;
    };
    std::map<TarvikLib::DispId, std::deque<Pending>> pending;
};

} // namespace TarvikBoard
