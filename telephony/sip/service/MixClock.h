// The rooms' 20 ms clock: every tick, each line's frame goes into the
// RoomMixer and what the line is to hear goes back to it through the
// SharedStreams, which encode a shared mix once for all who hear it. Ticks
// are due on absolute time, so a late one does not push the later ones back;
// how late each ran is counted, by the millisecond. Lives on the SIP thread.
#pragma once

#include "AudioCodec.h"
#include "LibreHeaders.h"
#include "RoomMixer.h"
#include "SharedStreams.h"
#include "SipStats.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace TarvikSip {

class CallMedia;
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
    // The rooms' audio at the last tick.
    std::vector<RoomStats> roomStats() const;

private:
    // A line's media as the streams send to it.
    class MediaListener;

    static void onTick(void *arg);
    void tick();
    void exchangeFrames();
    CallMedia *mediaAt(std::size_t port) const;
    void scheduleTick();

    LineAt lineAt;
    bool echoMedia;
    RoomMixer mixer;
    std::vector<const AudioFrame *> heard; // by port
    std::vector<int> rates; // by port
    std::vector<MediaListener> listeners; // by port
    SharedStreams streams;
    SharedStreams::ListenerAt listenerOf; // by port, set each tick
    struct tmr timer;
    uint64_t nextTick = 0;
    std::vector<uint64_t> latenessMs;
};

} // namespace TarvikSip
