// The SIP lines' settings as a board's configuration file gives them, with
// the file and the line in every reason.
#pragma once

#include "BoardConfig.h"
#include "Result.h"
#include "SipSettings.h"

#include <vector>

namespace TarvikSip {

// The start of the SIP lines' keys in the file: the board keeps them for us.
inline constexpr char SipKeyPrefix[] = "sip.";

// The ports of the configuration's SIP cards, in order.
std::vector<int> sipPorts(const TarvikBoard::BoardConfig &config);

// Refuses a sip. key that the SIP lines do not read.
TarvikBoard::Outcome checkSipKeys(const TarvikBoard::BoardConfig &config);

// Every sip. key read, an unknown one refused; defaults for those not given.
TarvikBoard::Result<SipSettings> sipSettings(const TarvikBoard::BoardConfig &config);

} // namespace TarvikSip
