#include "ControlText.h"

namespace {

// 0x80 to 0x9F, where Windows-1252 differs from Latin-1; 0 marks an unused code.
constexpr char16_t windows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

} // namespace

QChar decodeControlChar(unsigned char byte)
{
    if (byte >= 0x80 && byte <= 0x9F) {
        const char16_t mapped = windows1252High[byte - 0x80];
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
