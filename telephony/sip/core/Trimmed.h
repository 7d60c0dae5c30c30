// Text of the configuration file and of callers without the blanks around
// it: space, tab, CR, LF, VT and FF, as the board's configuration parser
// trims a line, so that a setting reads the same wherever it is split.
#pragma once

#include <string_view>
#include <vector>

namespace TarvikSip {

std::string_view trimmed(std::string_view text);

// The items of a comma-separated list, each trimmed; empty ones kept.
std::vector<std::string_view> commaSeparated(std::string_view text);

} // namespace TarvikSip
