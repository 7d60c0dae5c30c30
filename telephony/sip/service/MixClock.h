// The rooms' 20 ms clock: every tick, each line's frame goes into the
// RoomMixer and what the line is to hear comes back to it. A shared mix is
// encoded once per codec (a SharedStream) and the same payload goes to every
// line that hears it; a talker's own mix is encoded by its line. Ticks are
// due on absolute time, so a late one does not push the later ones back;
// how late each ran is counted, by the millisecond. Lives on the SIP thread.
#pragma once

#include "AudioCodec.h"
#include "LibreHeaders.h"
#include "RoomMixer.h"
#include "SipStats.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
    // What a shared stream's payload depends on: the mix, and the encoding
    // (not the payload type: it is in each line's own RTP header).
    struct StreamKey
    {
        SharedMix mix;
        Codec codec;
        int framesPerPacket;
        int maxPlaybackRate;

        auto operator<=>(const StreamKey &) const = default;
    };
    static StreamKey keyOf(const SharedMix &mix, const CodecFormat &format);
    struct SharedStream
    {
        std::unique_ptr<AudioEncoder> encoder;
        const Payload *payload = nullptr; // this tick's, once encoded
        uint64_t tick = 0; // when it was last encoded
    };

    static void onTick(void *arg);
    void tick();
    void exchangeFrames();
    CallMedia *mediaAt(std::size_t port) const;
    // Lines that leave a shared stream for a mix of their own take its
    // encoder's state first, before the stream encodes this tick.
    void leaveSharedStreams();
    void send(std::size_t port, CallMedia &media, const CodecFormat &format);
    SharedStream *streamFor(const StreamKey &key, const CodecFormat &format);
    // This tick's payload of a shared stream, encoded once.
    const Payload *encodedOnce(SharedStream &stream, const AudioFrame &frame);
    // A line back from talking goes back to its shared stream once its own
    // payloads have been the same as the stream's for a while: its decoder
    // then hears no change.
    void noteRejoin(std::size_t port, const Payload *own, const SharedMix &mix, const CodecFormat &format,
                    const AudioFrame &frame);
    void scheduleTick();

    LineAt lineAt;
    bool echoMedia;
    RoomMixer mixer;
    std::vector<const AudioFrame *> heard; // by port
    std::vector<int> rates; // by port
    std::map<StreamKey, SharedStream> streams;
    std::vector<std::optional<StreamKey>> streamOf; // by port: the shared stream it heard last tick
    std::vector<int> sameAsShared; // by port: ticks in a row its own payload was its shared stream's
    uint64_t ticks = 0;
    struct tmr timer;
    uint64_t nextTick = 0;
    std::vector<uint64_t> latenessMs;
};

} // namespace TarvikSip
