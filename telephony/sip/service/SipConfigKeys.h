// The SIP lines' keys of the board's configuration file (sip.* and a SIP
// card's card.N.register and card.N.digest): what SipBoardConfig accepts,
// and what the manual page lists.
#pragma once

#include "ConfigKey.h"

#include <vector>

namespace TarvikSip {

const std::vector<TarvikBoard::ConfigKey> &sipConfigKeys();

} // namespace TarvikSip
