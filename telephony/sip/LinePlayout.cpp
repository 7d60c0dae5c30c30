#include "LinePlayout.h"

#include <algorithm>
#include <cerrno>

namespace TarvikSip {

namespace {

// Frames the jitter buffer holds back, and holds at most: 20 ms of slack
// against jitter, never more than 100 ms of delay.
constexpr uint32_t JitterMinFrames = 1;
constexpr uint32_t JitterMaxFrames = 5;
// Past this, nothing more is made up: the caller stopped sending (hold,
// silence suppression) rather than lost a packet.
constexpr int MaxConcealedFrames = 5;
// A longer jump in sequence numbers is a restarted stream, not a loss.
constexpr int MaxGapPackets = 10;

} // namespace

int LinePlayout::open()
{
    return jbuf_alloc(out(jitter), JitterMinFrames, JitterMaxFrames);
}

bool LinePlayout::setFormat(const CodecFormat &next)
{
    if (decoder && next.codec == format.codec && next.payloadType == format.payloadType)
        return true;
    std::unique_ptr<AudioDecoder> made = AudioDecoder::create(next);
    if (!made)
        return false;
    decoder = std::move(made);
    format = next;
    flush();
    return true;
}

LinePlayout::Put LinePlayout::put(const struct rtp_header &header, struct mbuf *packet)
{
    const int err = jbuf_put(jitter.get(), &header, packet);
    if (err == ETIMEDOUT)
        return Put::Late;
    if (err)
        return Put::Refused;
    // A full buffer makes room by dropping its oldest packet.
    if (buffered == int(JitterMaxFrames))
        return Put::OldestDropped;
    ++buffered;
    return Put::Kept;
}

void LinePlayout::skip(uint16_t sequence)
{
    if (expectedSequence && *expectedSequence == sequence)
        expectedSequence = uint16_t(sequence + 1);
}

int LinePlayout::flush()
{
    if (jitter)
        jbuf_flush(jitter.get());
    const int dropped = buffered;
    buffered = 0;
    held.reset();
    expectedSequence.reset();
    queued = 0;
    concealedInARow = 0;
    standIns = 0;
    return dropped;
}

const AudioFrame *LinePlayout::take(bool hearing, LineStats &counters)
{
    if (!decoder)
        return nullptr;
    const int wanted = samplesPerFrame(format.rate());
    while (queued < wanted && fill(counters)) { }
    if (queued < wanted) {
        counters.underruns += played && hearing;
        queued = 0;
        return nullptr;
    }
    frame.rate = format.rate();
    std::copy_n(queue.begin(), wanted, frame.samples.begin());
    std::copy(queue.begin() + wanted, queue.begin() + queued, queue.begin());
    queued -= wanted;
    return &frame;
}

bool LinePlayout::fill(LineStats &counters)
{
    if (!held) {
        void *packet = nullptr;
        if (jbuf_get(jitter.get(), &heldHeader, &packet) != 0) {
            buffered = std::min(buffered, int(JitterMinFrames));
            // Nothing came in time: made up for a while, then silence.
            if (!concealing || !played || concealedInARow >= MaxConcealedFrames)
                return false;
            // The buffer holds its reserve back: this frame stands in for
            // the packet that did not come, and the gap found later is not
            // filled twice, or every loss would add 20 ms of delay.
            if (buffered > 0)
                standIns = std::min(standIns + 1, buffered);
            concealFrames(samplesPerFrame(format.rate()), false, counters);
            return true;
        }
        held.reset(static_cast<struct mbuf *>(packet));
        buffered = std::max(buffered - 1, 0);
    }
    const int gap = expectedSequence ? int16_t(heldHeader.seq - *expectedSequence) : 0;
    if (concealing && gap > 0 && gap <= MaxGapPackets && lastPacketSamples > 0) {
        expectedSequence = uint16_t(*expectedSequence + 1);
        if (standIns > 0) {
            --standIns;
            return true;
        }
        // One missing packet at a time, the last one rebuilt from the held one.
        concealFrames(lastPacketSamples, gap == 1, counters);
        return true;
    }
    return decodeHeld(counters);
}

bool LinePlayout::decodeHeld(LineStats &counters)
{
    const LibreHandle<struct mbuf> packet(held.release());
    expectedSequence = uint16_t(heldHeader.seq + 1);
    const int samples = decoder->decode(heldHeader.pt, mbuf_buf(packet.get()), int(mbuf_get_left(packet.get())),
                                        queue.data() + queued, int(queue.size()) - queued);
    if (samples < 0) {
        ++counters.framesDiscarded;
        return true;
    }
    queued += samples;
    lastPacketSamples = samples;
    concealedInARow = 0;
    played = true;
    return true;
}

void LinePlayout::concealFrames(int samples, bool beforeHeld, LineStats &counters)
{
    samples = std::min(samples, int(queue.size()) - queued);
    const uint8_t *next = beforeHeld ? mbuf_buf(held.get()) : nullptr;
    decoder->conceal(queue.data() + queued, samples, next, next ? int(mbuf_get_left(held.get())) : 0);
    queued += samples;
    const int frames = std::max(1, samples / samplesPerFrame(format.rate()));
    counters.framesConcealed += uint64_t(frames);
    concealedInARow += frames;
}

} // namespace TarvikSip
