// DTMF tones in a call's audio, by spandsp's detector. A wideband line's
// audio is brought to 8 kHz for it first. Only calls that signal digits no
// other way pay for it.
#pragma once

#include "AudioFrame.h"
#include "Resampler.h"

#include <functional>
#include <memory>
#include <optional>

struct dtmf_rx_state_s;

namespace TarvikSip {

class InbandDigits
{
public:
    // Each digit once, when its tone is recognised.
    explicit InbandDigits(std::function<void(char)> onDigit);
    ~InbandDigits();

    InbandDigits(const InbandDigits &) = delete;
    InbandDigits &operator=(const InbandDigits &) = delete;

    void listen(const AudioFrame &frame);

private:
    static void onDigits(void *arg, const char *digits, int count);

    std::function<void(char)> onDigit;
    dtmf_rx_state_s *detector = nullptr;
    std::optional<Resampler> toNarrow; // made for the first wideband frame
    AudioFrame narrow;
};

} // namespace TarvikSip
