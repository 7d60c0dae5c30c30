/*
 * Raises a line's discard total and one per-reason counter in the same call, so that the reasons
 * add up to the total.
 */
#include "SipStats.h"

namespace TarvikSip {

void LineStats::discard(Discard why)
{
    // The switch has no default: a Discard value without a case would raise this total alone.
    ++framesDiscarded;
    switch (why) {
    case Discard::Late:
        ++framesLate;
        break;
    case Discard::Duplicate:
        ++discardedDuplicate;
        break;
    case Discard::Early:
        ++discardedEarly;
        break;
    case Discard::Payload:
        ++discardedPayload;
        break;
    case Discard::Stray:
        ++discardedStray;
        break;
    case Discard::Stranger:
        ++discardedStranger;
        break;
    case Discard::Held:
        ++discardedHeld;
        break;
    case Discard::Srtp:
        ++srtpRejected;
        break;
    }
}

} // namespace TarvikSip
