// How a member takes part in its conference room: the modes of
// ConferenceEnablePort, and Disabled for a member it has not enabled.
#pragma once

namespace TarvikLib {

enum class EnableMode : int { Disabled = 0, ListenOnly = 1, TalkAndListen = 2, TalkOnly = 3 };

// A mode the console may pass to ConferenceEnablePort: Disabled is not one.
constexpr bool isEnableMode(int mode)
{
    return mode >= int(EnableMode::ListenOnly) && mode <= int(EnableMode::TalkOnly);
}

} // namespace TarvikLib
