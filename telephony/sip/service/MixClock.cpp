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

MixClock::MixClock(LineAt lineAt, int portCount, bool echoMedia)
    : lineAt(std::move(lineAt))
    , echoMedia(echoMedia)
    , mixer(portCount)
    , heard(std::size_t(portCount) + 1, nullptr)
    , rates(std::size_t(portCount) + 1, 0)
    , streamOf(std::size_t(portCount) + 1)
    , sameAsShared(std::size_t(portCount) + 1, 0)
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

CallMedia *MixClock::mediaAt(std::size_t port) const
{
    SipLine *line = lineAt(int(port));
    return line ? line->callMedia() : nullptr;
}

void MixClock::exchangeFrames()
{
    for (std::size_t port = 1; port < heard.size(); ++port) {
        CallMedia *media = mediaAt(port);
        heard[port] = media ? media->takeFrame() : nullptr;
        rates[port] = media ? media->audioRate() : 0;
    }
    mixer.mix(heard, rates);
    ++ticks;
    leaveSharedStreams();
    for (std::size_t port = 1; port < heard.size(); ++port) {
        CallMedia *media = mediaAt(port);
        const CodecFormat *format = media ? media->sendingFormat() : nullptr;
        if (format)
            send(port, *media, *format);
        else
            streamOf[port].reset();
    }
    std::erase_if(streams, [&](const auto &stream) { return stream.second.tick != ticks; });
}

void MixClock::leaveSharedStreams()
{
    for (std::size_t port = 1; port < streamOf.size(); ++port) {
        if (!streamOf[port] || mixer.heardBy(int(port)).shared)
            continue;
        const auto stream = streams.find(*streamOf[port]);
        CallMedia *media = mediaAt(port);
        if (stream != streams.end() && media)
            media->continueFrom(*stream->second.encoder);
    }
}

void MixClock::send(std::size_t port, CallMedia &media, const CodecFormat &format)
{
    const MixedAudio &audio = mixer.heardBy(int(port));
    if (!audio.frame) {
        streamOf[port].reset();
        return;
    }
    if (!audio.shared) {
        const Payload *own = media.sendFrame(*audio.frame);
        streamOf[port].reset();
        if (audio.rejoins)
            noteRejoin(port, own, *audio.rejoins, format, *audio.frame);
        else
            sameAsShared[port] = 0;
        return;
    }
    sameAsShared[port] = 0;
    const StreamKey key = keyOf(*audio.shared, format);
    SharedStream *stream = streamFor(key, format);
    if (!stream) {
        // No memory for the stream's encoder: the line encodes its own.
        media.sendFrame(*audio.frame);
        streamOf[port].reset();
        return;
    }
    if (const Payload *payload = encodedOnce(*stream, *audio.frame))
        media.sendPayload(*payload);
    streamOf[port] = key;
}

const Payload *MixClock::encodedOnce(SharedStream &stream, const AudioFrame &frame)
{
    if (stream.tick != ticks) {
        stream.payload = stream.encoder->push(frame);
        stream.tick = ticks;
    }
    return stream.payload;
}

void MixClock::noteRejoin(std::size_t port, const Payload *own, const SharedMix &mix, const CodecFormat &format,
                          const AudioFrame &frame)
{
    // Its own mix is the shared one now, sample for sample: what differs is
    // the encoders' state, which shows in the payloads until it has died away.
    constexpr int SameTicksToRejoin = 5;
    SharedStream *stream = streamFor(keyOf(mix, format), format);
    const Payload *shared = stream ? encodedOnce(*stream, frame) : nullptr;
    const bool same = own && shared && own->size == shared->size &&
        std::equal(own->bytes.begin(), own->bytes.begin() + own->size, shared->bytes.begin());
    sameAsShared[port] = same ? sameAsShared[port] + 1 : 0;
    if (sameAsShared[port] >= SameTicksToRejoin) {
        mixer.rejoin(int(port));
        sameAsShared[port] = 0;
    }
}

MixClock::StreamKey MixClock::keyOf(const SharedMix &mix, const CodecFormat &format)
{
    return {mix, format.codec, format.framesPerPacket, format.maxPlaybackRate};
}

MixClock::SharedStream *MixClock::streamFor(const StreamKey &key, const CodecFormat &format)
{
    auto found = streams.find(key);
    if (found != streams.end())
        return &found->second;
    std::unique_ptr<AudioEncoder> encoder = AudioEncoder::create(format);
    if (!encoder)
        return nullptr;
    return &streams.emplace(key, SharedStream{std::move(encoder), nullptr, 0}).first->second;
}

std::vector<RoomStats> MixClock::roomStats() const
{
    std::vector<RoomStats> stats;
    for (const RoomAudio &room : mixer.roomsAudio()) {
        const auto shared = std::count_if(streams.begin(), streams.end(),
                                          [&](const auto &stream) { return stream.first.mix.room == room.room; });
        stats.push_back({room.room, room.rate, room.ownMixes + int(shared), room.sharing});
    }
    return stats;
}

} // namespace TarvikSip
