/*
 * Reads option tags and session intervals out of SIP header text. Both parsers consume a
 * string_view from the front, one separator at a time, and compare names after trimming, ignoring
 * case. They share no state.
 */
#include "SipHeaders.h"

#include "CallerText.h"

#include <cctype>

namespace TarvikSip {

namespace {

constexpr uint32_t MaxSessionSeconds = 86400;

std::string_view trimmedSpaces(std::string_view text)
{
    // The cast is needed because isspace is undefined for a negative char.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool sameTag(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

std::string unsupportedOptions(std::string_view requireValue)
{
    std::string unsupported;
    while (!requireValue.empty()) {
        const std::size_t comma = requireValue.find(',');
        const std::string_view tag = trimmedSpaces(requireValue.substr(0, comma));
        // Without the npos case, comma + 1 would wrap to 0 and the last tag would be read forever.
        requireValue = comma == std::string_view::npos ? std::string_view() : requireValue.substr(comma + 1);
        if (tag.empty() || sameTag(tag, SupportedOptions))
            continue;
        unsupported += (unsupported.empty() ? "" : ", ") + shownWord(tag);
    }
    return unsupported;
}

std::optional<SessionInterval> sessionIntervalOf(std::string_view value)
{
    value = trimmedSpaces(value);
    SessionInterval interval;
    std::size_t digits = 0;
    for (; digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits])); ++digits) {
        interval.seconds = interval.seconds * 10 + static_cast<uint32_t>(value[digits] - '0');
        // Tested after each digit, so the value multiplied next is at most 86400 and cannot
        // overflow 32 bits.
        if (interval.seconds > MaxSessionSeconds)
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    // In "1800;refresher=uas" the rest begins at the semicolon, so the first parameter is empty
    // and skipped, and the second sets refresherIsUs. A repeated refresher overrides the earlier
    // one; other parameters are ignored.
    for (std::string_view rest = value.substr(digits); !rest.empty();) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view parameter = trimmedSpaces(rest.substr(0, semicolon));
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && sameTag(trimmedSpaces(parameter.substr(0, equals)), "refresher"))
            interval.refresherIsUs = sameTag(trimmedSpaces(parameter.substr(equals + 1)), "uas");
    }
    return interval;
}

} // namespace TarvikSip
