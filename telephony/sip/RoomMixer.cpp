/*
 * Mixes conference audio in two stages: setRooms() turns the room list into index tables, and
 * mix() only adds and subtracts frames along them. A port listening in one room gets that room's
 * sum less its own voice; a port in several gets a separate sum. The tables refer to rooms by
 * their place in roomTalkers, so they are always rebuilt together. Sums stay in 32 bits and are
 * clipped only on the way out.
 */
#include "RoomMixer.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace TarvikSip {

namespace {

using TarvikLib::EnableMode;

bool talks(EnableMode mode)
{
    return mode == EnableMode::TalkAndListen || mode == EnableMode::TalkOnly;
}

bool listens(EnableMode mode)
{
    return mode == EnableMode::TalkAndListen || mode == EnableMode::ListenOnly;
}

int16_t saturate(int32_t sum)
{
    return static_cast<int16_t>(
        std::clamp<int32_t>(sum, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

// The 32-bit sum has room for 65536 full-scale frames, so no clipping is needed while adding.
void addFrame(std::array<int32_t, SamplesPerFrame> &sum, const AudioFrame &frame)
{
    for (int i = 0; i < SamplesPerFrame; ++i)
        sum[i] += frame[i];
}

} // namespace

RoomMixer::RoomMixer(int portCount)
    : ports(portCount)
{ }

void RoomMixer::setRooms(const TarvikBoard::RoomMembers &rooms)
{
    roomTalkers.clear();
    singleRoomListeners.clear();
    multiRoomListeners.clear();

    // Per port: the rooms it listens in, and whether it talks there.
    std::vector<std::vector<std::pair<int, bool>>> listening(static_cast<std::size_t>(ports) + 1);
    for (const auto &[handle, members] : rooms) {
        // A port listed twice in a room keeps its last mode and enters the talkers once; otherwise
        // its voice would be added twice but taken out only once.
        std::map<int, EnableMode> modes;
        for (const TarvikBoard::RoomMember &member : members) {
            if (member.port >= 1 && member.port <= ports)
                modes[member.port] = member.mode;
        }
        // Taken before the new entry is added, so it is that entry's index. A room without talkers
        // gets one too, and its sum stays silent.
        const int room = static_cast<int>(roomTalkers.size());
        std::vector<int> &talkers = roomTalkers.emplace_back();
        for (const auto &[port, mode] : modes) {
            if (talks(mode))
                talkers.push_back(port);
            if (listens(mode))
                listening[static_cast<std::size_t>(port)].emplace_back(room, talks(mode));
        }
    }

    for (int port = 1; port <= ports; ++port) {
        const auto &rooms = listening[static_cast<std::size_t>(port)];
        if (rooms.size() == 1) {
            singleRoomListeners.push_back({port, rooms.front().first, rooms.front().second});
        } else if (rooms.size() > 1) {
            // The set keeps a shared talker single. If ports 1, 2, 3 share one room and 1, 3, 4
            // another, all talking, port 1 gets 2, 3 and 4.
            std::set<int> talkers;
            for (const auto &[room, talksThere] : rooms)
                talkers.insert(roomTalkers[static_cast<std::size_t>(room)].begin(),
                               roomTalkers[static_cast<std::size_t>(room)].end());
            talkers.erase(port);
            multiRoomListeners.push_back({port, std::vector<int>(talkers.begin(), talkers.end())});
        }
    }
    // Only the count matters here: mix() clears each sum before using it.
    roomSums.resize(roomTalkers.size());
}

void RoomMixer::mix(const std::vector<const AudioFrame *> &heard, std::vector<AudioFrame> &sent)
{
    // Ports that listen nowhere are in neither listener table, so this is what makes them silent.
    for (AudioFrame &frame : sent)
        frame.fill(0);

    for (std::size_t room = 0; room < roomTalkers.size(); ++room) {
        roomSums[room].fill(0);
        for (int talker : roomTalkers[room]) {
            if (const AudioFrame *voice = heard[static_cast<std::size_t>(talker)])
                addFrame(roomSums[room], *voice);
        }
    }

    // One sum per room serves all its members: each takes its own voice out.
    for (const Listener &listener : singleRoomListeners) {
        const auto &sum = roomSums[static_cast<std::size_t>(listener.room)];
        AudioFrame &out = sent[static_cast<std::size_t>(listener.port)];
        // Null both for a port that may not talk and for one with no frame this tick: in either
        // case the sum holds nothing of its own to take out.
        const AudioFrame *own = listener.talksThere ? heard[static_cast<std::size_t>(listener.port)] : nullptr;
        // Subtract first, clip after. With voices of 20000, 15000 and 5000 the sum is 40000 and
        // the first talker hears 20000; clipping the sum to 32767 first would leave it 12767.
        for (int i = 0; i < SamplesPerFrame; ++i)
            out[i] = saturate(own ? sum[i] - (*own)[i] : sum[i]);
    }

    // A port in several rooms would hear a talker they share twice in the
    // rooms' sums: it gets a sum of its own.
    std::array<int32_t, SamplesPerFrame> sum;
    for (const MultiRoomListener &listener : multiRoomListeners) {
        sum.fill(0);
        for (int talker : listener.talkers) {
            if (const AudioFrame *voice = heard[static_cast<std::size_t>(talker)])
                addFrame(sum, *voice);
        }
        AudioFrame &out = sent[static_cast<std::size_t>(listener.port)];
        for (int i = 0; i < SamplesPerFrame; ++i)
            out[i] = saturate(sum[i]);
    }
}

} // namespace TarvikSip
