/*
 * Drives the rooms' audio from one libre timer that each tick arms again. A tick counts its
 * lateness and, unless media is echoed, takes one frame per port, mixes them all and hands the
 * results to the streams. The per-port vectors are indexed by port number, so slot 0 stays unused.
 */
#include "MixClock.h"

#include "LibreHeaders.h"
#include "CallMedia.h"
#include "SipLine.h"

#include <algorithm>
#include <iterator>

namespace TarvikSip {

namespace {

constexpr uint64_t TickMs = 20;
// Behind by more than this, the clock skips ahead instead of catching up in
// a burst of frames.
constexpr uint64_t MaxCatchUpMs = 200;
constexpr std::size_t LatenessBuckets = 101;

} // namespace

// Forwards to media without a null check, so exchangeFrames() lists a listener only while its port
// has media.
class MixClock::MediaListener final : public StreamListener
{
public:
    CallMedia *media = nullptr; // the port's, as it was last looked up

    const CodecFormat *sendingFormat() const override { return media->sendingFormat(); }
    const Payload *sendFrame(const AudioFrame &frame) override { return media->sendFrame(frame); }
    void sendPayload(const Payload &payload) override { media->sendPayload(payload); }
    void continueFrom(const AudioEncoder &shared) override { media->continueFrom(shared); }
};

MixClock::MixClock(LineAt lineAt, int portCount, bool echoMedia)
    : lineAt(std::move(lineAt))
    , echoMedia(echoMedia)
    , mixer(portCount)
    , heard(std::size_t(portCount) + 1, nullptr)
    , rates(std::size_t(portCount) + 1, 0)
    , listeners(std::size_t(portCount) + 1)
    , streams(portCount)
    , listenerOf(std::size_t(portCount) + 1, nullptr)
    , latenessMs(LatenessBuckets, 0)
{
    // The destructor cancels the timer even if start() never ran, so it must be initialised here.
    tmr_init(&timer);
}

MixClock::~MixClock()
{
    stop();
}

void MixClock::start()
{
    nextTick = tmr_jiffies() + TickMs;
    scheduleTick();
}

void MixClock::stop()
{
    tmr_cancel(&timer);
}

void MixClock::setRooms(const TarvikBoard::RoomMembers &rooms)
{
    TarvikBoard::RoomMembers sipRooms;
    for (const auto &[handle, members] : rooms) {
        std::vector<TarvikBoard::RoomMember> &kept = sipRooms[handle];
        std::copy_if(members.begin(), members.end(), std::back_inserter(kept),
                     [&](const TarvikBoard::RoomMember &member) { return lineAt(member.port) != nullptr; });
    }
    mixer.setRooms(sipRooms);
}

void MixClock::scheduleTick()
{
    const uint64_t now = tmr_jiffies();
    // The subtraction is unsigned: a tick already due gets a delay of 0 instead of a wrapped, huge
    // one.
    tmr_start(&timer, nextTick > now ? nextTick - now : 0, onTick, this);
}

void MixClock::onTick(void *arg)
{
    static_cast<MixClock *>(arg)->tick();
}

void MixClock::tick()
{
    const uint64_t now = tmr_jiffies();
    const uint64_t late = now > nextTick ? now - nextTick : 0;
    // 7 ms late counts in bucket 7, 250 ms in the last, 100.
    ++latenessMs[std::min<uint64_t>(late, LatenessBuckets - 1)];
    if (!echoMedia)
        exchangeFrames();
    // The next tick is due 20 ms after this one was due, not after it ran:
    // late ticks do not push the later ones back.
    nextTick += TickMs;
    // Due at 1000 and run at 1250, the next would be 1020; 1250 is past 1220, so it becomes 1270.
    // Run at 1100, it stays 1020 and the missed ticks follow at once.
    if (now > nextTick + MaxCatchUpMs)
        nextTick = now + TickMs;
    scheduleTick();
}

CallMedia *MixClock::mediaAt(std::size_t port) const
{
    SipLine *line = lineAt(int(port));
    return line ? line->callMedia() : nullptr;
}

void MixClock::exchangeFrames()
{
    // Media is looked up afresh each tick, so no pointer from an earlier tick is used once a call
    // has ended.
    for (std::size_t port = 1; port < heard.size(); ++port) {
        CallMedia *media = mediaAt(port);
        listeners[port].media = media;
        listenerOf[port] = media ? &listeners[port] : nullptr;
        heard[port] = media ? media->takeFrame() : nullptr;
        rates[port] = media ? media->audioRate() : 0;
    }
    mixer.mix(heard, rates);
    streams.send(mixer, listenerOf);
}

std::vector<RoomStats> MixClock::roomStats() const
{
    std::vector<RoomStats> stats;
    for (const RoomAudio &room : mixer.roomsAudio())
        stats.push_back({room.room, room.rate, room.ownMixes + streams.streamsOf(room.room), room.sharing});
    return stats;
}

} // namespace TarvikSip
