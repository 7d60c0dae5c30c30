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

// sip.cdr = PATH: an absolute path to a regular file the console may write,
// or to a new one in a folder that exists and takes new files; the writer
// creates it with CdrFileMode (the umask applies) at the first record.
TarvikBoard::Result<std::string> parseCdrPath(std::string_view text);

} // namespace TarvikSip
