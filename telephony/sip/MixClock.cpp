#include "MixClock.h"

#include "LibreHeaders.h"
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

MixClock::MixClock(LineAt lineAt, int portCount, bool echoMedia)
    : lineAt(std::move(lineAt))
    , echoMedia(echoMedia)
    , mixer(portCount)
    , heard(std::size_t(portCount) + 1, nullptr)
    , toSend(std::size_t(portCount) + 1)
    , latenessMs(LatenessBuckets, 0)
{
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
    ++latenessMs[std::min<uint64_t>(late, LatenessBuckets - 1)];
    if (!echoMedia)
        exchangeFrames();
    // The next tick is due 20 ms after this one was due, not after it ran:
    // late ticks do not push the later ones back.
    nextTick += TickMs;
    if (now > nextTick + MaxCatchUpMs)
        nextTick = now + TickMs;
    scheduleTick();
}

void MixClock::exchangeFrames()
{
    for (std::size_t port = 1; port < heard.size(); ++port) {
        SipLine *line = lineAt(int(port));
        heard[port] = line ? line->takeFrame() : nullptr;
    }
    mixer.mix(heard, toSend);
    for (std::size_t port = 1; port < toSend.size(); ++port) {
        if (SipLine *line = lineAt(int(port)))
            line->sendFrame(toSend[port]);
    }
}

} // namespace TarvikSip
