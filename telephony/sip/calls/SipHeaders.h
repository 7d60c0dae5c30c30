// What the lines read from a caller's headers, above libre's parsers: the
// option tags it requires that we lack, and the session interval it asks
// for (RFC 4028). Any bytes are accepted; the worst outcome is "nothing".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TarvikSip {

// The methods the lines take, for Allow in OPTIONS answers, dialogs and 405s.
constexpr const char *AllowedMethods = "INVITE, ACK, BYE, CANCEL, INFO, OPTIONS";
// The option tags we support: session timers.
constexpr const char *SupportedOptions = "timer";
// The shortest session interval we take, in seconds (RFC 4028's Min-SE floor).
constexpr uint32_t MinSessionSeconds = 90;

// The tags of one Require header value that we do not support, joined by
// ", " and made safe to show; empty when we support them all.
std::string unsupportedOptions(std::string_view requireValue);

struct SessionInterval
{
    uint32_t seconds = 0;
    bool refresherIsUs = false; // ;refresher=uas
};

// A Session-Expires value: "1800;refresher=uac". Empty when unreadable.
std::optional<SessionInterval> sessionIntervalOf(std::string_view value);

} // namespace TarvikSip
