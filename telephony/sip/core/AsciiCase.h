// ASCII case, as SIP compares tokens, schemes and host names.
#pragma once

#include <string>
#include <string_view>

namespace TarvikSip {

// ASCII letters compared without case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// ASCII letters in lowercase; other bytes as they are.
std::string lowercase(std::string_view text);

} // namespace TarvikSip
