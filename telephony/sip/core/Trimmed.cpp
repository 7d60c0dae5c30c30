/*
 * Trims by narrowing views, copying nothing, so the results last only as long as the caller's
 * text.
 */
#include "Trimmed.h"

namespace TarvikSip {

namespace {

bool isBlank(char ch)
{
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

} // namespace

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> commaSeparated(std::string_view text)
{
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // Without a comma the count is still at least what remains, and substr clamps it. "a,,b"
        // gives three items, and an empty text one empty item.
        items.push_back(trimmed(text.substr(start, comma - start)));
        if (comma == std::string_view::npos)
            return items;
        start = comma + 1;
    }
}

} // namespace TarvikSip
