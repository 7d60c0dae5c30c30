#pragma once

#include "SimControl.h"

namespace TarvikSim {

// Registers the simulated board under the telephony control's class id; the
// factory, when given, makes the lines of its SIP cards.
void registerSimulatedBoard(const SimControl::CallLinesFactory &makeCallLines = {});

} // namespace TarvikSim
