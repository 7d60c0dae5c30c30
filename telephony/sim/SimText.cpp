/*
 * Converts text to Windows-1252 one UTF-16 unit at a time and copies it into a fixed buffer.
 */
#include "SimText.h"

#include <algorithm>
#include <cstring>

namespace TarvikSim {

namespace {

// What 0x80 to 0x9F stand for in Windows-1252; 0 marks an unused code.
constexpr char16_t windows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char encodeChar(char16_t ch)
{
    // In these ranges the code is also the byte. The rest is looked up by position: 0x0192 at
    // index 3 becomes 0x83.
    if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF))
        return static_cast<char>(ch);
    const auto *found = std::find(std::begin(windows1252High), std::end(windows1252High), ch);
    if (ch != 0 && found != std::end(windows1252High))
        return static_cast<char>(0x80 + (found - std::begin(windows1252High)));
    return '?';
}

} // namespace

QByteArray toWindows1252(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    // A character stored as a surrogate pair counts as two units and becomes two question marks.
    for (const QChar ch : text)
        bytes.append(encodeChar(ch.unicode()));
    return bytes;
}

void writeBufferText(TarvikLib::TextBuffer &buffer, const QString &text)
{
    const QByteArray bytes = toWindows1252(text);
    buffer.fill('\0');
    // Copying at most size - 1 bytes keeps the last zero: of 300 bytes, a 256-byte buffer takes
    // 255.
    std::memcpy(buffer.data(), bytes.constData(), std::min<std::size_t>(bytes.size(), buffer.size() - 1));
}

} // namespace TarvikSim
