// A rate change of one stream between 8 and 16 kHz, by speexdsp's
// resampler: its filter keeps the stream's history, so a stream must keep
// its own resampler from frame to frame.
#pragma once

#include "AudioFrame.h"

#include <memory>

struct SpeexResamplerState_;

namespace TarvikSip {

class Resampler
{
public:
    Resampler(int fromRate, int toRate);

    int fromRate() const { return from; }
    int toRate() const { return to; }
    // One frame at fromRate becomes one at toRate.
    void convert(const AudioFrame &in, AudioFrame &out);

private:
    struct Free
    {
        void operator()(SpeexResamplerState_ *state) const;
    };

    int from;
    int to;
    std::unique_ptr<SpeexResamplerState_, Free> state;
};

} // namespace TarvikSip
