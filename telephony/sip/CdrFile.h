// Where the call records go (sip.cdr): a file the console appends to, one
// line a call, checked at start so that a wrong path is said then, not at
// the first call.
#pragma once

#include "Result.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace TarvikSip {

// The records tell who called whom: the file is the console user's, and
// its group may read it (an accounting tool's account).
constexpr mode_t CdrFileMode = 0640;

// sip.cdr = PATH: an absolute path to a regular file in a folder that
// exists; the file is created (CdrFileMode, the umask applies) when it is
// not there yet, and must open for appending.
TarvikBoard::Result<std::string> parseCdrPath(std::string_view text);

} // namespace TarvikSip
