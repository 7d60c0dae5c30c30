/*
 * Makes one CSV field of a value, marking formula starts with an apostrophe and quoting only when
 * needed.
 */
#include "CsvField.h"

namespace TarvikSip {

namespace {

bool startsFormula(char ch)
{
    return ch == '=' || ch == '+' || ch == '-' || ch == '@' || ch == '\t' || ch == '\r';
}

bool needsQuotes(char ch)
{
    return ch == '"' || ch == ',' || ch == ';' || ch == '\r' || ch == '\n';
}

} // namespace

std::string csvField(std::string_view value)
{
    std::string text;
    text.reserve(value.size() + 2);
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char ch = value[i];
        // A semicolon may separate cells too, so =1;=2 becomes '=1;'=2, which its semicolon then
        // puts in quotes.
        if (startsFormula(ch) && (i == 0 || value[i - 1] == ';'))
            text += '\'';
        if (ch == '"')
            text += '"';
        text += ch;
        quoted = quoted || needsQuotes(ch);
    }
    return quoted ? '"' + text + '"' : text;
}

} // namespace TarvikSip
