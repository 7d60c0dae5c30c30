// The rooms' 20 ms clock: every tick, each line's frame goes into the
// RoomMixer and what the line is to hear comes back to it. Ticks are due on
// absolute time, so a late one does not push the later ones back; how late
// each ran is counted, by the millisecond. Lives on the SIP thread.
#pragma once

#include "LibreHeaders.h"
#include "RoomMixer.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace TarvikSip {

class SipLine;

class MixClock
{
public:
    // The line of a port, or null when it is no SIP line.
    using LineAt = std::function<SipLine *(int port)>;

    // With echoMedia the lines answer each packet as it comes: the clock
    // only keeps time.
    MixClock(LineAt lineAt, int portCount, bool echoMedia);
    ~MixClock();

    MixClock(const MixClock &) = delete;
    MixClock &operator=(const MixClock &) = delete;

    void start();
    void stop();
    // Ports that are not SIP lines have no audio: they are left out.
    void setRooms(const TarvikBoard::RoomMembers &rooms);
    // Ticks by how many ms late they ran; the last bucket holds the later ones.
    const std::vector<uint64_t> &lateness() const { return latenessMs; }

private:
    static void onTick(void *arg);
    void tick();
    void exchangeFrames();
    void scheduleTick();

    LineAt lineAt;
    bool echoMedia;
    RoomMixer mixer;
    std::vector<const AudioFrame *> heard; // by port
    std::vector<AudioFrame> toSend; // by port
    struct tmr timer;
    uint64_t nextTick = 0;
    std::vector<uint64_t> latenessMs;
};

} // namespace TarvikSip
