// Not the board's shownText (40 characters): a caller's bytes may be no UTF-8, and a peer must read as one trace word.
// What the engine reads out of a caller's own text, above libre's parsers:
// the port a request addresses, a SIP INFO digit, and the caller's name made
// safe to show. Any bytes are accepted; the worst outcome is "nothing".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace TarvikSip {

// The user part of sip:N@HOST: a port number of up to 4 digits, nothing else.
std::optional<int> portOfRequestUser(std::string_view user);

// The digit of a SIP INFO body: "Signal=5" lines of application/dtmf-relay
// (10 and 11 for * and #), or the bare digit of application/dtmf.
std::optional<char> digitOfInfo(std::string_view body, bool dtmfRelay);

// user@host for the board's log and state: letters, digits and . - _ + : [ ]
// pass, anything else becomes '?', and it is cut at 64 characters.
std::string shownPeer(std::string_view user, std::string_view host);
// One word of a caller's, such as a method name, shown the same way.
std::string shownWord(std::string_view word);
// A caller's free text (a display name, a URI) for the call records, where
// spaces, quotes and letters of any language belong: UTF-8 passes; control
// characters other than TAB (C0, DEL, C1, and the Unicode line separators
// and bidirectional overrides, which reorder what a reader sees) and bytes
// that are no UTF-8 become '?'; past 128 characters it is cut and "..."
// follows.
std::string shownName(std::string_view text);

} // namespace TarvikSip
