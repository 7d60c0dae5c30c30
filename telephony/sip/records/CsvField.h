// One field of a CSV line (RFC 4180) that a spreadsheet will open: callers
// choose some of the text, and a cell that starts with = + - @ TAB or CR is
// a formula to Excel and LibreOffice, which may run a command or send the
// sheet somewhere.
#pragma once

#include <string>
#include <string_view>

namespace TarvikSip {

// value as a field: a leading ' before any such start, so that it shows as
// text; within double quotes, each one doubled, when it holds a double
// quote, a comma, a semicolon, CR or LF. A semicolon followed by one of
// those starts gets the ' after it too: in a Brazilian Excel the list
// separator is ';', and the file opened there splits at it.
std::string csvField(std::string_view value);

} // namespace TarvikSip
