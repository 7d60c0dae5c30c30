#pragma once

namespace TarvikSim {

// Registers the simulated board under the telephony control's class id.
void registerSimulatedBoard();

} // namespace TarvikSim
