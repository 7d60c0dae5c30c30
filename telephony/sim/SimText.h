// Text the board hands the console: single-byte Windows-1252 in a caller's
// 256-byte buffer.
#pragma once

#include "TarvikContract.h"

#include <QByteArray>
#include <QString>

namespace TarvikSim {

// Characters Windows-1252 cannot hold become '?'.
QByteArray toWindows1252(const QString &text);

// Always zero-terminated: longer texts are cut to fit.
void writeBufferText(TarvikLib::TextBuffer &buffer, const QString &text);

} // namespace TarvikSim
