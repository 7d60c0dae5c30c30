/*
 * Feeds call audio to spandsp's DTMF detector, which reports digits through a static callback that
 * finds its object by the pointer given at creation.
 */
#include "InbandDigits.h"

#include "SpandspHeaders.h"

#include <new>

namespace TarvikSip {

InbandDigits::InbandDigits(std::function<void(char)> onDigit)
    : onDigit(std::move(onDigit))
    , detector(dtmf_rx_init(nullptr, onDigits, this))
{
    // A throwing constructor runs no destructor, and there is no detector to free.
    if (!detector)
        throw std::bad_alloc();
}

InbandDigits::~InbandDigits()
{
    dtmf_rx_free(detector);
}

void InbandDigits::listen(const AudioFrame &frame)
{
    const AudioFrame *heard = &frame;
    if (frame.rate != NarrowRate) {
        // The resampler takes its input rate from this first frame and keeps it.
        if (!toNarrow)
            toNarrow.emplace(frame.rate, NarrowRate);
        toNarrow->convert(frame, narrow);
        heard = &narrow;
    }
    dtmf_rx(detector, heard->data(), heard->size());
}

void InbandDigits::onDigits(void *arg, const char *digits, int count)
{
    auto *self = static_cast<InbandDigits *>(arg);
    for (int i = 0; i < count; ++i)
        self->onDigit(digits[i]);
}

} // namespace TarvikSip
