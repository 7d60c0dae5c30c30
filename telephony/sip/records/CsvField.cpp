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
    // Where a spreadsheet may begin a cell: the field's start, or after a ';'
    // (a Brazilian spreadsheet splits a .csv there), past the quotes and
    // blanks it drops.
    bool cellStart = true;
    for (const char ch : value) {
        if (startsFormula(ch) && cellStart)
            text += '\'';
        if (ch == '"')
            text += '"';
        text += ch;
        quoted = quoted || needsQuotes(ch);
        cellStart = ch == ';' || (cellStart && (ch == '"' || ch == ' '));
    }
    return quoted ? '"' + text + '"' : text;
}

} // namespace TarvikSip
