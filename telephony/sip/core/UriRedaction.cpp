#include "UriRedaction.h"

#include "AsciiCase.h"

namespace TarvikSip {

std::string withoutPassword(std::string_view text)
{
    // The scheme's own ':' is not the user's; text without a known scheme
    // is read from its start, so that a misspelt one hides too much rather
    // than too little.
    std::size_t userStart = 0;
    for (const std::string_view scheme : {"sip:", "sips:"}) {
        if (text.size() >= scheme.size() && equalsIgnoringCase(text.substr(0, scheme.size()), scheme))
            userStart = scheme.size();
    }
    const std::size_t at = text.rfind('@');
    const std::size_t colon = text.find(':', userStart);
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at)
        return std::string(text);
    return std::string(text.substr(0, colon + 1)) + "…" + std::string(text.substr(at));
}

} // namespace TarvikSip
