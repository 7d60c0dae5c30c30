#include "Resampler.h"

#include <speex/speex_resampler.h>

#include <new>

namespace TarvikSip {

namespace {

// Speech in a conference: speexdsp's "VoIP" quality keeps the passband flat
// to 3.4 kHz (of 4) and 7 kHz (of 8) at a fraction of the default's cost.
constexpr int Quality = SPEEX_RESAMPLER_QUALITY_VOIP;

} // namespace

void Resampler::Free::operator()(SpeexResamplerState_ *resampler) const
{
    speex_resampler_destroy(resampler);
}

Resampler::Resampler(int fromRate, int toRate)
    : from(fromRate)
    , to(toRate)
{
    int err = 0;
    state.reset(speex_resampler_init(1, spx_uint32_t(fromRate), spx_uint32_t(toRate), Quality, &err));
    if (!state)
        throw std::bad_alloc();
}

void Resampler::convert(const AudioFrame &in, AudioFrame &out)
{
    out.rate = to;
    spx_uint32_t taken = spx_uint32_t(in.size());
    spx_uint32_t given = spx_uint32_t(out.size());
    speex_resampler_process_int(state.get(), 0, in.data(), &taken, out.data(), &given);
    // 20 ms in always gives 20 ms out at these ratios; should it not, the
    // frame ends in silence rather than in an old frame's samples.
    for (int i = int(given); i < out.size(); ++i)
        out[i] = 0;
}

} // namespace TarvikSip
