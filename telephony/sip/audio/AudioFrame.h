// 20 ms of linear audio at a line's or a room's rate: 8 kHz (G.711) or
// 16 kHz (G.722, Opus, and every room with a wideband member).
#pragma once

#include "CodecFacts.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace TarvikSip {

constexpr int NarrowRate = 8000;
constexpr int WideRate = 16000;
constexpr int MaxSamplesPerFrame = WideRate * FrameMs / 1000;

constexpr int samplesPerFrame(int rate)
{
    return rate * FrameMs / 1000;
}

struct AudioFrame
{
    int rate = NarrowRate;
    std::array<int16_t, MaxSamplesPerFrame> samples{};

    int size() const { return samplesPerFrame(rate); }
    int16_t *data() { return samples.data(); }
    const int16_t *data() const { return samples.data(); }
    int16_t &operator[](int i) { return samples[std::size_t(i)]; }
    int16_t operator[](int i) const { return samples[std::size_t(i)]; }
    // Equal in rate and in the samples the rate uses.
    bool operator==(const AudioFrame &other) const
    {
        return rate == other.rate && std::equal(samples.begin(), samples.begin() + size(), other.samples.begin());
    }
};

} // namespace TarvikSip
