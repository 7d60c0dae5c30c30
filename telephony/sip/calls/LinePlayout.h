// What a call's caller says, tick by tick: the jitter buffer, the codec's
// decoder and the concealment of what never came.
//
// Packets take their place by RTP timestamp. Phones number their telephone
// events and comfort noise in the audio's sequence, so a gap in the numbers
// is a loss only where the timestamps show audio missing. A hole before a
// marked packet is a pause (silence suppression) and is played as silence;
// any other hole is concealed in place, adding no delay. A tick with nothing
// ready is made up, up to 100 ms, with the stream held where it was: the
// packet that then comes is played, not skipped. After that the line is
// silent, and the stream is taken up again where it resumes.
//
// The delay follows the network and the caller's clock: a packet too late
// for its turn, or a tick with nothing ready, makes it a frame longer; a
// frame of delay that 2 s of packets did not need is dropped, in a pause
// when one comes. A packet that fits neither the stream's numbering nor its
// timing waits for the next: two in a row are a restarted stream (RFC 3550's
// probation), else it was stray. Lives on the SIP thread.
#pragma once

#include "AudioCodec.h"
#include "LibreHeaders.h"
#include "SequenceTracker.h"
#include "SipStats.h"

#include <array>
#include <memory>

namespace TarvikSip {

class LinePlayout
{
public:
    // The codec of what comes from now on; false when its decoder cannot
    // be made. A new codec starts a new stream.
    bool setFormat(const CodecFormat &format);
    int rate() const { return format.rate(); }
    // Off, what never came is silence.
    void setConcealment(bool enabled) { concealing = enabled; }

    // An audio packet of the caller's: received, or discarded and why.
    void put(const struct rtp_header &header, const uint8_t *payload, int size, LineStats &counters);
    // A packet of the stream that is not audio (a telephone event, comfort
    // noise): it takes a sequence number and leaves no hole.
    void noteOtherPacket(const struct rtp_header &header);
    // Comfort noise: such a packet, and the caller is in a pause, where
    // nothing is made up.
    void noteComfortNoise(const struct rtp_header &header);
    // A new stream (another source, address or direction): what waits of
    // the old one is discarded as stray; its losses stay counted.
    void restart(LineStats &counters);

    // The next 20 ms, or null when the line is silent; counts what was
    // concealed, dropped and heard as silence into counters.
    const AudioFrame *take(bool hearing, LineStats &counters);

    // Audio that never came: gaps in the sequence numbers.
    uint64_t lost() const { return sequence.lost(); }
    // Audio waiting to be played, in ms.
    int delayMs() const;

private:
    // 640 ms of 20 ms packets: a burst after the network stalled is kept.
    static constexpr int Capacity = 32;

    struct Packet
    {
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        uint8_t payloadType = 0;
        bool marker = false;
        uint64_t arrivalTick = 0;
        int size = 0;
        std::array<uint8_t, MaxPayloadBytes> bytes{};
    };

    enum class Fill {
        Nothing, // nothing to play
        Audio,
        Silence, // a pause, or a loss not concealed
        Moved, // the stream moved on without filling: fill again
    };

    bool numberedInStream(uint16_t number) const;
    bool fitsStream(const struct rtp_header &header) const;
    void onProbation(const Packet &packet, LineStats &counters);
    void accept(const Packet &packet, LineStats &counters);
    void insert(const Packet &packet);
    void pop();
    void discardEarliest(Discard why, LineStats &counters);
    const Packet &earliest() const { return held[order[0]]; }
    void clear();

    bool fillFrame(int wanted, LineStats &counters, bool &audible);
    Fill fill(LineStats &counters);
    bool anchor();
    Fill fillHole(int32_t hole, LineStats &counters);
    Fill madeUpTick(LineStats &counters);
    Fill play(LineStats &counters);
    void conceal(int samples, const Packet *next, LineStats &counters);
    void silence(int samples);

    void steerDelay();
    bool dropsFrame(int wanted, bool audible) const;
    void restartWindow();

    int frameTicks() const { return int(format.clockPerFrame()); }
    int samplesOf(int32_t clockTicks) const;

    std::unique_ptr<AudioDecoder> decoder;
    CodecFormat format;
    bool concealing = true;

    std::array<Packet, Capacity> held{};
    std::array<uint8_t, Capacity> order{}; // the packets held, by timestamp
    int count = 0;
    uint32_t usedHeld = 0; // bit n: held[n] holds a packet
    Packet candidate; // on probation
    bool hasCandidate = false;

    SequenceTracker sequence;
    bool streamStarted = false;
    uint16_t highestSequence = 0;

    uint64_t tick = 0;
    bool anchored = false; // cursor is where the stream plays
    bool played = false;
    uint32_t cursor = 0; // the timestamp of the next audio to play
    int32_t lastPacketTicks = 0;
    int madeUp = 0; // frames made up with the cursor held
    bool paused = false; // comfort noise came after the last packet played
    int concealedInARow = 0;

    int reserveTicks = 1; // how long a stream's first packet waits
    int windowTicks = 0;
    int windowMinWait = -1; // -1: no packet played in the window
    int windowMaxWait = 0;
    bool dropDue = false;
    int dropDueTicks = 0;
    bool growDue = false;

    std::array<int16_t, MaxPacketSamples + MaxSamplesPerFrame> queue{};
    int queued = 0;
    AudioFrame frame;
};

} // namespace TarvikSip
