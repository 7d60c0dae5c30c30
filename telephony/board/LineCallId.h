// One real call of a board's call lines, named by the lines when it arrives
// and never reused while the program runs. The board hands it back with
// every command for the call, so that a command that reaches the lines after
// its call ended cannot act on the next call of the same port. No Qt, so
// that the SIP lines take it as it is.
#pragma once

#include <cstdint>

namespace TarvikBoard {

enum class LineCallId : std::uint64_t { None = 0 };

} // namespace TarvikBoard
