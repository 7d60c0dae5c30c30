/*
 * Parses both text types with one template, the code overloads giving it plain character numbers
 * to compare.
 */
#include "Decimal.h"

#include <algorithm>

namespace TarvikLib {

namespace {

int code(QChar c)
{
    return c.unicode();
}

int code(char c)
{
    return static_cast<unsigned char>(c);
}

template<typename Text>
std::optional<qint64> parse(const Text &text)
{
    const bool negative = !text.isEmpty() && code(text.front()) == '-';
    const qsizetype start = negative ? 1 : 0;
    // Refuses an empty text and a lone minus sign.
    if (start == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (qsizetype i = start; i < text.size(); ++i) {
        const int digit = code(text.at(i)) - '0';
        if (digit < 0 || digit > 9)
            return std::nullopt;
        // Capping at each digit keeps value * 10 + 9 well inside 64 bits, however long the text.
        // The loop goes on after the cap, so a later non-digit is still refused.
        value = std::min(value * 10 + digit, DecimalSaturation);
    }
    return negative ? -value : value;
}

} // namespace

std::optional<qint64> parseDecimal(QStringView text)
{
    return parse(text);
}

std::optional<qint64> parseDecimal(QByteArrayView text)
{
    return parse(text);
}

} // namespace TarvikLib
