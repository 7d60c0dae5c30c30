/*
 * Counts requests between sweeps and trims the heap when a flood subsides, then again at the late
 * marks.
 */
#include "HeapTrim.h"

#include <algorithm>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace TarvikSip {

namespace {

void giveBackFreePages()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace

HeapTrim::HeapTrim(Trim trim)
    : trim(trim ? std::move(trim) : Trim(giveBackFreePages))
{ }

void HeapTrim::sweep(uint64_t nowMs)
{
    const uint64_t seen = std::exchange(requests, 0);
    busiest = std::max(busiest, seen);
    // A flood again: its own end trims, and schedules its own late trims.
    if (seen >= FloodRequests)
        lateTrimsDone = LateTrimsMs.size();
    // Nothing is lost by waiting: busiest and the late trims stay pending for a later sweep.
    if (trimmed && nowMs - lastTrimMs < MinTrimGapMs)
        return;
    // With a busiest period of 1000, a period of 250 or fewer ends the flood.
    if (busiest >= FloodRequests && seen * FallBack <= busiest) {
        trimAt(nowMs);
        // Starting over from this period keeps the same flood from being ended twice.
        busiest = seen;
        floodOverMs = nowMs;
        lateTrimsDone = 0;
    } else if (lateTrimsDone < LateTrimsMs.size() && nowMs - floodOverMs >= LateTrimsMs[lateTrimsDone]) {
        // Those due together go at once.
        while (lateTrimsDone < LateTrimsMs.size() && nowMs - floodOverMs >= LateTrimsMs[lateTrimsDone])
            ++lateTrimsDone;
        trimAt(nowMs);
    }
}

void HeapTrim::trimAt(uint64_t nowMs)
{
    trim();
    trimmed = true;
    lastTrimMs = nowMs;
    ++trims;
}

} // namespace TarvikSip
