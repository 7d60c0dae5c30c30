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

void addFrame(std::vector<int32_t> &sum, const AudioFrame &frame)
{
    for (int i = 0; i < frame.size(); ++i)
        sum[std::size_t(i)] += frame[i];
}

void saturateInto(const std::vector<int32_t> &sum, int rate, AudioFrame &out)
{
    out.rate = rate;
    for (int i = 0; i < out.size(); ++i)
        out[i] = saturate(sum[std::size_t(i)]);
}

const AudioFrame &silenceAt(int rate)
{
    static const AudioFrame NarrowSilence{NarrowRate, {}};
    static const AudioFrame WideSilence{WideRate, {}};
    return rate == WideRate ? WideSilence : NarrowSilence;
}

} // namespace

struct RoomMixer::Room
{
    int handle = 0;
    std::vector<int> members;
    std::vector<int> talkers; // members that may talk
    struct Listener
    {
        int port;
        bool talksThere;
    };
    std::vector<Listener> listeners; // members that listen in this room only
    int rate = NarrowRate;
    AudioFrame mix;
    AudioFrame narrowMix; // the mix at 8 kHz, for its narrowband members
    bool narrowMixMade = false;
    std::unique_ptr<Resampler> toNarrow;
};

struct RoomMixer::Port
{
    bool talks = false; // may talk in some room
    int rate = 0;
    TalkDetector talk;
    bool rejoining = false; // has its own mix since it talked, until the room pauses
    // A narrowband member of a wideband room: its voice brought to 16 kHz,
    // and that brought back to 8 kHz as the room's own down-conversion
    // makes it, so that the member's mix can take its voice out again.
    std::unique_ptr<Resampler> toWide;
    std::unique_ptr<Resampler> roundTrip;
    AudioFrame wideVoice;
    bool wideVoiceMade = false;
    AudioFrame voiceRoundTrip;
    // The member of several rooms: its own mix, to its rate.
    std::unique_ptr<Resampler> toOwnRate;
    AudioFrame own;
    AudioFrame ownAtRoomRate;
    MixedAudio heard;
};

RoomMixer::RoomMixer(int portCount)
    : ports(portCount)
    , portState(std::size_t(portCount) + 1)
    , sum(MaxSamplesPerFrame)
{ }

RoomMixer::~RoomMixer() = default;

const MixedAudio &RoomMixer::heardBy(int port) const
{
    return portState[std::size_t(port)].heard;
}

void RoomMixer::rejoin(int port)
{
    portState[std::size_t(port)].rejoining = false;
}

void RoomMixer::setRooms(const TarvikBoard::RoomMembers &members)
{
    std::map<int, Room> previous;
    for (Room &room : rooms)
        previous.emplace(room.handle, std::move(room));
    rooms.clear();
    multiRoomListeners.clear();
    for (Port &port : portState)
        port.talks = false;

    // Per port: the rooms it listens in, and whether it talks there.
    std::vector<std::vector<std::pair<int, bool>>> listening(std::size_t(ports) + 1);
    for (const auto &[handle, roomMembers] : members) {
        std::map<int, EnableMode> modes;
        for (const TarvikBoard::RoomMember &member : roomMembers) {
            if (member.port >= 1 && member.port <= ports)
                modes[member.port] = member.mode;
        }
        // A room that stays keeps its rate change, which holds its history.
        auto kept = previous.find(handle);
        Room &room = rooms.emplace_back(kept != previous.end() ? std::move(kept->second) : Room{});
        room.handle = handle;
        room.members.clear();
        room.talkers.clear();
        room.listeners.clear();
        const int index = int(rooms.size()) - 1;
        for (const auto &[port, mode] : modes) {
            room.members.push_back(port);
            if (talks(mode)) {
                room.talkers.push_back(port);
                portState[std::size_t(port)].talks = true;
            }
            if (listens(mode))
                listening[std::size_t(port)].emplace_back(index, talks(mode));
        }
    }

    for (int port = 1; port <= ports; ++port) {
        const auto &inRooms = listening[std::size_t(port)];
        if (inRooms.size() == 1) {
            rooms[std::size_t(inRooms.front().first)].listeners.push_back({port, inRooms.front().second});
        } else if (inRooms.size() > 1) {
            MultiRoomListener listener{port, {}, {}};
            std::set<int> talkers;
            for (const auto &[room, talksThere] : inRooms) {
                listener.rooms.push_back(room);
                talkers.insert(rooms[std::size_t(room)].talkers.begin(), rooms[std::size_t(room)].talkers.end());
            }
            talkers.erase(port);
            listener.talkers.assign(talkers.begin(), talkers.end());
            multiRoomListeners.push_back(std::move(listener));
        }
    }
}

void RoomMixer::mix(const std::vector<const AudioFrame *> &heard, const std::vector<int> &rates)
{
    detectTalkers(heard, rates);
    audioOfRooms.clear();
    // The sum is shared: each room is heard right after it is mixed.
    for (Room &room : rooms) {
        mixRoom(room, heard);
        hearRoom(room, heard, audioOfRooms.emplace_back());
    }
    for (const MultiRoomListener &listener : multiRoomListeners)
        hearRooms(listener, heard);
}

void RoomMixer::detectTalkers(const std::vector<const AudioFrame *> &heard, const std::vector<int> &rates)
{
    for (int number = 1; number <= ports; ++number) {
        Port &port = portState[std::size_t(number)];
        if (port.rate != rates[std::size_t(number)]) {
            port.rate = rates[std::size_t(number)];
            port.toWide.reset();
            port.roundTrip.reset();
            port.toOwnRate.reset();
        }
        port.wideVoiceMade = false;
        port.heard = port.rate ? MixedAudio{&silenceAt(port.rate), SharedMix{NoRoom, port.rate}, std::nullopt}
                               : MixedAudio{};
        if (port.talks)
            port.talk.update(port.rate ? heard[std::size_t(number)] : nullptr);
    }
}

const AudioFrame &RoomMixer::wideVoiceOf(int number, const AudioFrame *heard)
{
    Port &port = portState[std::size_t(number)];
    if (!port.wideVoiceMade) {
        if (!port.toWide)
            port.toWide = std::make_unique<Resampler>(NarrowRate, WideRate);
        port.toWide->convert(heard ? *heard : silenceAt(NarrowRate), port.wideVoice);
        port.wideVoiceMade = true;
    }
    return port.wideVoice;
}

void RoomMixer::mixRoom(Room &room, const std::vector<const AudioFrame *> &heard)
{
    const bool wide = std::any_of(room.members.begin(), room.members.end(),
                                  [&](int port) { return portState[std::size_t(port)].rate == WideRate; });
    const int rate = wide ? WideRate : NarrowRate;
    if (rate != room.rate) {
        room.rate = rate;
        room.toNarrow.reset();
    }
    std::fill_n(sum.begin(), samplesPerFrame(rate), 0);
    for (int talker : room.talkers) {
        const Port &port = portState[std::size_t(talker)];
        if (!port.rate)
            continue;
        const AudioFrame *received = heard[std::size_t(talker)];
        // Brought up every tick, talking or not, so that its filter's
        // history is the member's own when it starts talking.
        const AudioFrame *voice = wide && port.rate == NarrowRate ? &wideVoiceOf(talker, received) : received;
        if (received && port.talk.talking())
            addFrame(sum, *voice);
    }
    saturateInto(sum, rate, room.mix);
    room.narrowMixMade = false;
}

const AudioFrame &RoomMixer::narrowMixOf(Room &room)
{
    if (room.rate == NarrowRate)
        return room.mix;
    if (!room.narrowMixMade) {
        if (!room.toNarrow)
            room.toNarrow = std::make_unique<Resampler>(WideRate, NarrowRate);
        room.toNarrow->convert(room.mix, room.narrowMix);
        room.narrowMixMade = true;
    }
    return room.narrowMix;
}

void RoomMixer::hearRoom(Room &room, const std::vector<const AudioFrame *> &heard, RoomAudio &audio)
{
    audio = {room.handle, room.rate, 0, 0};
    for (const Room::Listener &listener : room.listeners) {
        Port &port = portState[std::size_t(listener.port)];
        if (!port.rate)
            continue;
        // The room's conversion to 8 kHz runs every tick while it has a
        // narrowband member, so that its history is never stale.
        const AudioFrame &mixAtRate = port.rate == room.rate ? room.mix : narrowMixOf(room);
        const bool narrowInWide = port.rate != room.rate;
        if (narrowInWide && listener.talksThere) {
            if (!port.roundTrip)
                port.roundTrip = std::make_unique<Resampler>(WideRate, NarrowRate);
            port.roundTrip->convert(wideVoiceOf(listener.port, heard[std::size_t(listener.port)]),
                                    port.voiceRoundTrip);
        }
        // Back from talking, a member keeps its own mix (the full one now)
        // until its stream has become the shared one (rejoin()) or the room
        // pauses: its decoder holds its own stream's state, and a codec's
        // state that differs dies away unheard in silence.
        const bool voiceInMix = listener.talksThere && port.talk.talking();
        if (voiceInMix)
            port.rejoining = true;
        else if (port.rejoining && TalkDetector::levelOf(mixAtRate) < TalkDetector::KeepLevel)
            port.rejoining = false;
        if (!voiceInMix && !port.rejoining) {
            port.heard = {&mixAtRate, SharedMix{room.handle, port.rate}, std::nullopt};
            ++audio.sharing;
            continue;
        }
        // Its own voice, as it is in the mix, taken out again.
        const AudioFrame *voice = !voiceInMix ? nullptr
            : narrowInWide                    ? &port.voiceRoundTrip
                                              : heard[std::size_t(listener.port)];
        port.own.rate = port.rate;
        for (int i = 0; i < port.own.size(); ++i) {
            const int32_t total = narrowInWide ? mixAtRate[i] : sum[std::size_t(i)];
            port.own[i] = saturate(voice ? total - (*voice)[i] : total);
        }
        port.heard = {&port.own, std::nullopt,
                      voiceInMix ? std::nullopt : std::optional<SharedMix>(SharedMix{room.handle, port.rate})};
        ++audio.ownMixes;
    }
}

// A port in several rooms would hear a talker they share twice in the
// rooms' sums: it gets a sum of its own, at the highest of their rates.
void RoomMixer::hearRooms(const MultiRoomListener &listener, const std::vector<const AudioFrame *> &heard)
{
    Port &port = portState[std::size_t(listener.port)];
    if (!port.rate)
        return;
    const bool wide = std::any_of(listener.rooms.begin(), listener.rooms.end(),
                                  [&](int room) { return rooms[std::size_t(room)].rate == WideRate; });
    const int rate = wide ? WideRate : NarrowRate;
    std::fill_n(sum.begin(), samplesPerFrame(rate), 0);
    for (int talker : listener.talkers) {
        const AudioFrame *voice = heard[std::size_t(talker)];
        const Port &talking = portState[std::size_t(talker)];
        if (!voice || !talking.rate || !talking.talk.talking())
            continue;
        addFrame(sum, wide && talking.rate == NarrowRate ? wideVoiceOf(talker, voice) : *voice);
    }
    if (rate == port.rate) {
        saturateInto(sum, rate, port.own);
    } else {
        saturateInto(sum, rate, port.ownAtRoomRate);
        if (!port.toOwnRate)
            port.toOwnRate = std::make_unique<Resampler>(rate, port.rate);
        port.toOwnRate->convert(port.ownAtRoomRate, port.own);
    }
    port.heard = {&port.own, std::nullopt, std::nullopt};
}

} // namespace TarvikSip
