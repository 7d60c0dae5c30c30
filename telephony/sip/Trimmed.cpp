/*
 * Cuts blanks off both ends without copying: the result points into the caller's text, which must
 * outlive it.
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

} // namespace TarvikSip
