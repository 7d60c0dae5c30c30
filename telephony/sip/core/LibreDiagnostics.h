// What libre says about bad input, counted instead of printed. Without this,
// libre writes a line to standard error for every malformed packet, and a
// flood of them floods the terminal. Each message is counted under its kind
// (its text made safe, numbers as '#'); at most one line per kind a minute
// reaches standard error, carrying how many came since the last one.
// Process-wide, as libre's debug output is; any thread may call it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace TarvikSip {

class LibreDiagnostics
{
public:
    // Routes libre's debug messages here; once, before any SIP thread runs.
    static void install();
    // One message of libre's, or one of ours about bad input.
    static void note(std::string_view message);
    // Every kind met so far, with its count.
    static std::map<std::string, uint64_t> counts();

    // The kind a message is counted under: printable ASCII, each run of
    // digits (and 0x... numbers) as '#', at most 80 characters.
    static std::string kindOf(std::string_view message);
};

} // namespace TarvikSip
