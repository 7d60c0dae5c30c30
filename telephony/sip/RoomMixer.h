// The conference rooms' audio: every 20 ms, what each line is to hear. Pure
// arithmetic on 8 kHz linear frames, no network and no threads: the SIP
// thread calls mix() once a tick.
#pragma once

#include "RoomMembers.h"

#include <array>
#include <cstdint>
#include <vector>

namespace TarvikSip {

constexpr int SamplesPerFrame = 160; // 20 ms at 8 kHz
using AudioFrame = std::array<int16_t, SamplesPerFrame>;

class RoomMixer
{
public:
    // Ports are numbered 1..portCount; members outside that range are ignored.
    explicit RoomMixer(int portCount = 0);

    void setRooms(const TarvikBoard::RoomMembers &rooms);
    int portCount() const { return ports; }

    // heard[port] is the frame the line received this tick, or null for
    // silence; sent[port] becomes the frame to send it: the saturated sum of
    // the other members that may talk in the rooms where it may listen, each
    // talker once. Both vectors are indexed by port and sized portCount + 1.
    void mix(const std::vector<const AudioFrame *> &heard, std::vector<AudioFrame> &sent);

private:
    struct Listener
    {
        int port;
        int room; // index into roomTalkers, when it listens in one room only
        bool talksThere; // its own voice is in that room's sum
    };
    struct MultiRoomListener
    {
        int port;
        std::vector<int> talkers; // every other talker of its rooms, once
    };

    int ports;
    std::vector<std::vector<int>> roomTalkers;
    std::vector<Listener> singleRoomListeners;
    std::vector<MultiRoomListener> multiRoomListeners;
    std::vector<std::array<int32_t, SamplesPerFrame>> roomSums;
};

} // namespace TarvikSip
