// The conference rooms' audio: every 20 ms, what each line is to hear. Pure
// arithmetic on linear frames, no network and no threads: the SIP thread
// calls mix() once a tick.
//
// A room mixes at 16 kHz when one of its members is wideband (G.722, Opus),
// else at 8 kHz, so a room of G.711 phones sounds exactly as it always did.
// Only members who are talking (TalkDetector) are summed. Every member who
// is not talking hears the same full mix, at its own rate: one shared mix
// per room and rate, which the clock encodes once per codec. A talker gets
// a mix of its own, the sum less its own voice.
#pragma once

#include "AudioFrame.h"
#include "Resampler.h"
#include "RoomMembers.h"
#include "TalkDetector.h"

#include <climits>
#include <memory>
#include <optional>
#include <vector>

namespace TarvikSip {

// The room handle of the silence heard by lines in no room.
constexpr int NoRoom = INT_MIN;

// What every member of a room that is not talking hears, at one rate.
struct SharedMix
{
    int room = NoRoom;
    int rate = NarrowRate;

    auto operator<=>(const SharedMix &) const = default;
};

struct MixedAudio
{
    const AudioFrame *frame = nullptr; // null for a port without a line
    std::optional<SharedMix> shared; // when frame is a shared mix, which one
    // Back from talking, a mix of its own equal to this shared one, until
    // rejoin() or the room pauses.
    std::optional<SharedMix> rejoins;
};

struct RoomAudio
{
    int room = 0;
    int rate = NarrowRate;
    int ownMixes = 0; // talkers who hear a mix of their own
    int sharing = 0; // members who hear the shared mix
};

class RoomMixer
{
public:
    // Ports are numbered 1..portCount; members outside that range are ignored.
    explicit RoomMixer(int portCount = 0);
    ~RoomMixer();

    void setRooms(const TarvikBoard::RoomMembers &rooms);
    int portCount() const { return ports; }

    // heard[port] is the frame the line received this tick, or null;
    // rates[port] its line's audio rate, or 0 for a port without a line.
    // Both are indexed by port and sized portCount + 1. Afterwards each
    // port's heardBy() is what it is to hear: the saturated sum of the
    // other talking members that may talk in the rooms where it may listen,
    // each talker once.
    void mix(const std::vector<const AudioFrame *> &heard, const std::vector<int> &rates);
    const MixedAudio &heardBy(int port) const;
    // The port hears its shared mix again from the next tick: its own
    // stream has become what the shared one is.
    void rejoin(int port);
    const std::vector<RoomAudio> &roomsAudio() const { return audioOfRooms; }

private:
    struct Room;
    struct Port;
    struct MultiRoomListener
    {
        int port;
        std::vector<int> rooms;
        std::vector<int> talkers; // every other member that may talk in its rooms, once
    };

    void detectTalkers(const std::vector<const AudioFrame *> &heard, const std::vector<int> &rates);
    void mixRoom(Room &room, const std::vector<const AudioFrame *> &heard);
    void hearRoom(Room &room, const std::vector<const AudioFrame *> &heard, RoomAudio &audio);
    void hearRooms(const MultiRoomListener &listener, const std::vector<const AudioFrame *> &heard);
    // A narrowband talker's voice at 16 kHz, made once a tick.
    const AudioFrame &wideVoiceOf(int port, const AudioFrame *heard);
    const AudioFrame &narrowMixOf(Room &room);

    int ports;
    std::vector<Room> rooms;
    std::vector<Port> portState; // by port
    std::vector<MultiRoomListener> multiRoomListeners;
    std::vector<RoomAudio> audioOfRooms;
    std::vector<int32_t> sum;
};

} // namespace TarvikSip
