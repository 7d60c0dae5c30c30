// The SIP lines' settings as a board's configuration file gives them, with
// the file and the line in every reason.
#pragma once

#include "BoardConfig.h"
#include "Result.h"
#include "SipSettings.h"

#include <vector>

namespace TarvikSip {

// The ports of the configuration's SIP cards, in order.
std::vector<int> sipPorts(const TarvikBoard::BoardConfig &config);

TarvikBoard::Result<SipSettings> sipSettings(const TarvikBoard::BoardConfig &config);

} // namespace TarvikSip
