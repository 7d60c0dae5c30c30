/*
 * Encodes a text, clears the whole buffer and copies at most 255 bytes, leaving the last one zero.
 */
#include "BoardText.h"

#include "ControlText.h"

#include <algorithm>
#include <cstring>

namespace TarvikBoard {

void writeBufferText(TarvikLib::TextBuffer &buffer, const QString &text)
{
    const QByteArray bytes = encodeControlText(text);
    buffer.fill('\0');
    std::memcpy(buffer.data(), bytes.constData(), std::min<std::size_t>(bytes.size(), buffer.size() - 1));
}

} // namespace TarvikBoard
