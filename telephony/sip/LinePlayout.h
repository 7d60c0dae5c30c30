// What a call's caller says, tick by tick: the jitter buffer, the codec's
// decoder and the concealment of what never came. A packet may hold 10 to
// 60 ms; decoded audio waits in a small queue and leaves it 20 ms a tick. A
// gap in the sequence numbers is concealed for as long as the packets
// missing held (Opus rebuilds the one just before a packet that came from
// that packet's FEC); so is a tick with nothing ready, for up to 100 ms,
// after which the line is heard as silence. Lives on the SIP thread.
#pragma once

#include "AudioCodec.h"
#include "LibreHandle.h"
#include "LibreHeaders.h"
#include "SipStats.h"

#include <memory>
#include <optional>

namespace TarvikSip {

class LinePlayout
{
public:
    // 0, or libre's error when the jitter buffer cannot be made.
    int open();
    // The codec of what comes from now on; false when its decoder cannot
    // be made.
    bool setFormat(const CodecFormat &format);
    int rate() const { return format.rate(); }
    // Off, what never came is silence.
    void setConcealment(bool enabled) { concealing = enabled; }

    enum class Put {
        Kept,
        OldestDropped, // kept; the buffer was full and dropped its oldest packet
        Late, // past its turn to be played
        Refused,
    };
    Put put(const struct rtp_header &header, struct mbuf *packet);
    // A packet of the stream that is not audio (a telephone event): its
    // sequence number leaves no gap to conceal.
    void skip(uint16_t sequence);
    // Forgets what is buffered and where the stream was: a new stream.
    // Returns how many packets were waiting.
    int flush();

    // The next 20 ms, or null when there is nothing to play; counts the
    // frames concealed and the ticks heard as silence into counters.
    const AudioFrame *take(bool hearing, LineStats &counters);

private:
    // Puts the next packet's audio, or audio in place of a missing one, in
    // the queue; false when there is nothing to put there.
    bool fill(LineStats &counters);
    bool decodeHeld(LineStats &counters);
    void concealFrames(int samples, bool beforeHeld, LineStats &counters);

    LibreHandle<struct jbuf> jitter;
    std::unique_ptr<AudioDecoder> decoder;
    CodecFormat format;

    LibreHandle<struct mbuf> held; // taken from the jitter buffer, not yet decoded
    struct rtp_header heldHeader
    {
    };
    std::optional<uint16_t> expectedSequence;
    int lastPacketSamples = 0;
    int buffered = 0; // packets in the jitter buffer
    int concealedInARow = 0;
    int standIns = 0; // frames made up while the buffer held its reserve back

    bool played = false;
    bool concealing = true;

    std::array<int16_t, MaxPacketSamples + MaxSamplesPerFrame> queue{};
    int queued = 0;
    AudioFrame frame;
};

} // namespace TarvikSip
