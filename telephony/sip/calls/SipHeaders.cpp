/*
 * Parses two header values the caller wrote, a comma list of option tags and a number of seconds
 * with semicolon parameters, keeping no state between calls. Both loops cut off one piece, trim it
 * and go on with the rest.
 */
#include "SipHeaders.h"

#include "AsciiCase.h"
#include "CallerText.h"
#include "Trimmed.h"

#include <cctype>

namespace TarvikSip {

namespace {

constexpr uint32_t MaxSessionSeconds = 86400;

} // namespace

std::string unsupportedOptions(std::string_view requireValue)
{
    std::string unsupported;
    while (!requireValue.empty()) {
        const std::size_t comma = requireValue.find(',');
        const std::string_view tag = trimmed(requireValue.substr(0, comma));
        requireValue = comma == std::string_view::npos ? std::string_view() : requireValue.substr(comma + 1);
        // Empty items are skipped, so "timer,,foo" reports only foo. The comparison holds while
        // SupportedOptions is a single tag.
        if (tag.empty() || equalsIgnoringCase(tag, SupportedOptions))
            continue;
        unsupported += (unsupported.empty() ? "" : ", ") + shownWord(tag);
    }
    return unsupported;
}

std::optional<SessionInterval> sessionIntervalOf(std::string_view value)
{
    value = trimmed(value);
    SessionInterval interval;
    std::size_t digits = 0;
    for (; digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits])); ++digits) {
        interval.seconds = interval.seconds * 10 + static_cast<uint32_t>(value[digits] - '0');
        // Checked after each digit, so the value never passes 864009 and cannot overflow, however
        // long the number.
        if (interval.seconds > MaxSessionSeconds)
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    for (std::string_view rest = value.substr(digits); !rest.empty();) {
        // In "1800;refresher=uac" the rest begins at the semicolon: the first parameter is empty
        // and ignored, the second leaves refresherIsUs false.
        const std::size_t semicolon = rest.find(';');
        const std::string_view parameter = trimmed(rest.substr(0, semicolon));
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && equalsIgnoringCase(trimmed(parameter.substr(0, equals)), "refresher"))
            interval.refresherIsUs = equalsIgnoringCase(trimmed(parameter.substr(equals + 1)), "uas");
    }
    return interval;
}

} // namespace TarvikSip
