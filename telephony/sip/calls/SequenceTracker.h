// Counting an incoming RTP stream by sequence number: which packets never
// came, which came twice, which came out of order. libre's jitter buffer
// keeps no statistics in Debian's build, so the lines keep these.
#pragma once

#include <cstdint>

namespace TarvikSip {

class SequenceTracker
{
public:
    enum class Arrival { Next, Reordered, Duplicate, TooOld };

    // A packet's sequence number. A gap counts its missing packets as lost
    // until they arrive; a jump of more than restartGap is a restarted
    // stream, counted from there.
    Arrival note(uint16_t sequence);
    // The caller restarted its stream: the next packet starts a new count,
    // and what was lost of the old one stays counted.
    void restart() { started = false; }
    uint64_t lost() const { return missing; }

    static constexpr int Window = 64;
    static constexpr int RestartGap = 3000; // a minute of 20 ms packets

private:
    bool started = false;
    uint16_t highest = 0;
    uint64_t seen = 0; // bit n: highest - n arrived
    uint64_t missing = 0;
};

} // namespace TarvikSip
