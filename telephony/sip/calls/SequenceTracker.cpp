/*
 * Places each RTP sequence number against the highest so far and a 64-bit window of arrivals,
 * counting the packets still missing.
 */
#include "SequenceTracker.h"

namespace TarvikSip {

SequenceTracker::Arrival SequenceTracker::note(uint16_t sequence)
{
    // The cast to 16 signed bits survives the rollover: 2 after 65534 is 4 ahead, so three are
    // missing.
    const int ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence - highest));
    if (!started || ahead > RestartGap || ahead < -RestartGap) {
        started = true;
        highest = sequence;
        seen = 1;
        return Arrival::Next;
    }
    if (ahead > 0) {
        missing += static_cast<uint64_t>(ahead - 1);
        // Shifting a 64-bit value by 64 or more is undefined, hence the fresh mask.
        seen = ahead >= Window ? 1 : (seen << ahead) | 1;
        highest = sequence;
        return Arrival::Next;
    }
    const int age = -ahead;
    if (age >= Window)
        return Arrival::TooOld;
    const uint64_t bit = uint64_t(1) << age;
    if (seen & bit)
        return Arrival::Duplicate;
    seen |= bit;
    if (missing > 0)
        --missing;
    return Arrival::Reordered;
}

} // namespace TarvikSip
