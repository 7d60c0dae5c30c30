// A URI of the configuration as a reason may quote it. RFC 3261 lets a SIP
// URI carry a password (sip:user:password@host), which belongs in
// sip.secrets and must never reach a log, a trace or the window.
#pragma once

#include <string>
#include <string_view>

namespace TarvikSip {

// The text with whatever stands between the user's ':' and the host's '@'
// written "…": sip:user:secret@host is sip:user:…@host. The host's '@' is
// the last one, since a password may hold '@' and ';'; text without a
// password comes back as it is.
std::string withoutPassword(std::string_view text);

} // namespace TarvikSip
