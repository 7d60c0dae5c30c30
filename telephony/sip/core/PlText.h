// libre's pointer-and-length strings (struct pl) as ours. An unset pl has a
// null pointer, which std::string_view may not be given with a length.
#pragma once

#include "LibreHeaders.h"

#include <string>
#include <string_view>

namespace TarvikSip {

inline std::string_view viewOf(const struct pl &text)
{
    return text.p ? std::string_view(text.p, text.l) : std::string_view();
}

inline std::string textOf(const struct pl &text)
{
    return std::string(viewOf(text));
}

} // namespace TarvikSip
