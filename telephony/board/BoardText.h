// Text the board hands the console: single-byte Windows-1252 in a caller's
// 256-byte buffer.
#pragma once

#include "TarvikContract.h"

#include <QString>

namespace TarvikBoard {

// Always zero-terminated: longer texts are cut to fit. Characters
// Windows-1252 cannot hold become '?'.
void writeBufferText(TarvikLib::TextBuffer &buffer, const QString &text);

} // namespace TarvikBoard
