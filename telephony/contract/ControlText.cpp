/*
 * Converts between QString and Windows-1252 one character at a time. Both directions share the
 * table below: decoding indexes it, and encoding searches it through decodeControlChar, so the two
 * cannot drift apart.
 */
#include "ControlText.h"

namespace {

// 0x80 to 0x9F, where Windows-1252 differs from Latin-1; 0 marks an unused code.
constexpr char16_t Windows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The table is indexed by byte minus FirstHighByte, so these bounds must span exactly its 32
// entries.
constexpr unsigned char FirstHighByte = 0x80;
constexpr unsigned char LastHighByte = 0x9F;

char encodeControlChar(QChar ch)
{
    const char16_t code = ch.unicode();
    if (code < FirstHighByte || (code > LastHighByte && code <= 0xFF))
        return static_cast<char>(code);
    // The euro sign, U+20AC, matches at once and gives 0x80. U+0081 matches its own unused code,
    // while U+0080 matches nothing and becomes '?'.
    for (unsigned char byte = FirstHighByte; byte <= LastHighByte; ++byte) {
        if (decodeControlChar(byte) == ch)
            return static_cast<char>(byte);
    }
    return '?';
}

} // namespace

QChar decodeControlChar(unsigned char byte)
{
    if (byte >= FirstHighByte && byte <= LastHighByte) {
        const char16_t mapped = Windows1252High[byte - FirstHighByte];
        // Unused codes pass through as their C1 control, as Windows does.
        return QChar(mapped != 0 ? mapped : char16_t(byte));
    }
    return QChar(char16_t(byte));
}

QString decodeControlText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char byte : bytes)
        text.append(decodeControlChar(static_cast<unsigned char>(byte)));
    return text;
}

QByteArray encodeControlText(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    // Works on UTF-16 units, so a character stored as a surrogate pair comes out as two '?'.
    for (const QChar ch : text)
        bytes.append(encodeControlChar(ch));
    return bytes;
}
