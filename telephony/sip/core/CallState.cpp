/*
 * Gives a call state the Portuguese word shown for it.
 */
#include "CallState.h"

namespace TarvikSip {

const char *callStateText(CallState state)
{
    switch (state) {
    case CallState::Idle:
        return "livre";
    case CallState::Ringing:
        return "chamando";
    case CallState::Answered:
        return "atendendo";
    case CallState::Up:
        return "em chamada";
    }
    // Reached only by a value outside the enumerators above.
    return "?";
}

} // namespace TarvikSip
