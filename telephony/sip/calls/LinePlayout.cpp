#include "LinePlayout.h"

#include <algorithm>
#include <bit>

namespace TarvikSip {

namespace {

// Past this, nothing more is made up: the caller stopped sending (hold,
// silence suppression) rather than lost a packet.
constexpr int MaxConcealedFrames = 5;
// A longer hole between packets that have both come is not played out: the
// stream's timing moved (a long pause, a restart), and it goes on at the next.
constexpr int MaxHoleFrames = 10;
// RFC 3550's bounds: further from the highest number seen, a packet is
// not of the stream.
constexpr int MaxMisorder = 100;
constexpr int MaxDropout = 3000;
// A packet numbered on whose timestamp is this far behind what was played
// is timed by a restarted clock.
constexpr int MaxLateFrames = 5;
// The delay is steered over windows of 2 s of ticks: a frame is dropped
// when every packet of a window waited at least ExcessWait ticks; a quarter
// of that window suffices when they all waited FarExcessWait.
constexpr int WindowTicks = 100;
constexpr int ShortWindowTicks = WindowTicks / 4;
constexpr int ExcessWait = 2;
constexpr int FarExcessWait = 4;
// A drop waits this long for a pause, then takes a frame of speech.
constexpr int DropPatienceTicks = 50;
// No longer wait for a stream's first packet, nor growth past this delay.
constexpr int MaxReserveTicks = 8;
constexpr int MaxDelayFrames = 12;
// Below this mean energy (-40 dBov) a frame is a pause: the best to drop.
constexpr double QuietEnergy = 328.0 * 328.0;

} // namespace

bool LinePlayout::setFormat(const CodecFormat &next)
{
    if (decoder && next.codec == format.codec && next.payloadType == format.payloadType)
        return true;
    std::unique_ptr<AudioDecoder> made = AudioDecoder::create(next);
    if (!made)
        return false;
    decoder = std::move(made);
    format = next;
    clear();
    sequence.restart();
    streamStarted = false;
    return true;
}

int LinePlayout::samplesOf(int32_t clockTicks) const
{
    return int(int64_t(clockTicks) * format.rate() / format.clockRate());
}

int LinePlayout::delayMs() const
{
    int64_t ahead = 0;
    if (count > 0) {
        const uint32_t from = anchored ? cursor : earliest().timestamp;
        ahead = std::max<int64_t>(
            0, int64_t(int32_t(held[order[std::size_t(count - 1)]].timestamp - from)) + lastPacketTicks);
    }
    return int(ahead * 1000 / format.clockRate()) + queued * 1000 / format.rate();
}

void LinePlayout::put(const struct rtp_header &header, const uint8_t *payload, int size, LineStats &counters)
{
    if (!decoder || size <= 0 || size > MaxPayloadBytes) {
        counters.discard(Discard::Payload);
        return;
    }
    Packet packet;
    packet.timestamp = header.ts;
    packet.sequence = header.seq;
    packet.payloadType = header.pt;
    packet.marker = header.m;
    packet.arrivalTick = tick;
    packet.size = size;
    std::copy_n(payload, size, packet.bytes.begin());
    if (!fitsStream(header)) {
        onProbation(packet, counters);
        return;
    }
    if (hasCandidate) {
        hasCandidate = false;
        counters.discard(Discard::Stray);
    }
    accept(packet, counters);
}

// An event keeps the timestamp of its start however long it lasts: only
// its number tells whether it is of the stream.
void LinePlayout::noteOtherPacket(const struct rtp_header &header)
{
    if (!streamStarted || !numberedInStream(header.seq))
        return;
    (void)sequence.note(header.seq);
    if (int16_t(uint16_t(header.seq - highestSequence)) > 0)
        highestSequence = header.seq;
}

void LinePlayout::noteComfortNoise(const struct rtp_header &header)
{
    noteOtherPacket(header);
    paused = true;
}

bool LinePlayout::numberedInStream(uint16_t number) const
{
    const int ahead = int16_t(uint16_t(number - highestSequence));
    return ahead >= -MaxMisorder && ahead <= MaxDropout;
}

bool LinePlayout::fitsStream(const struct rtp_header &header) const
{
    if (!streamStarted)
        return true;
    if (!numberedInStream(header.seq))
        return false;
    if (!played)
        return true;
    // Numbered on but timed back: a restarted clock. Numbered back but timed
    // far ahead: no packet of this stream.
    const bool numberedOn = int16_t(uint16_t(header.seq - highestSequence)) > 0;
    const int32_t ahead = int32_t(header.ts - cursor);
    return numberedOn ? ahead >= -MaxLateFrames * frameTicks() : ahead <= MaxHoleFrames * frameTicks();
}

void LinePlayout::onProbation(const Packet &packet, LineStats &counters)
{
    const bool follows = hasCandidate && packet.sequence == uint16_t(candidate.sequence + 1) &&
        int32_t(packet.timestamp - candidate.timestamp) >= 0 &&
        int32_t(packet.timestamp - candidate.timestamp) <= MaxFramesPerPacket * frameTicks();
    if (!follows) {
        if (hasCandidate)
            counters.discard(Discard::Stray);
        candidate = packet;
        hasCandidate = true;
        return;
    }
    // Two in a row: the caller restarted its stream.
    const Packet first = candidate;
    hasCandidate = false;
    restart(counters);
    accept(first, counters);
    accept(packet, counters);
}

void LinePlayout::restart(LineStats &counters)
{
    while (count > 0)
        discardEarliest(Discard::Stray, counters);
    if (hasCandidate)
        counters.discard(Discard::Stray);
    clear();
    sequence.restart();
    streamStarted = false;
}

void LinePlayout::accept(const Packet &packet, LineStats &counters)
{
    const SequenceTracker::Arrival arrival = sequence.note(packet.sequence);
    if (arrival == SequenceTracker::Arrival::Duplicate) {
        counters.discard(Discard::Duplicate);
        return;
    }
    if (!streamStarted || int16_t(uint16_t(packet.sequence - highestSequence)) > 0)
        highestSequence = packet.sequence;
    streamStarted = true;
    if (arrival == SequenceTracker::Arrival::TooOld) {
        counters.discard(Discard::Late);
        return;
    }
    if ((anchored || played) && int32_t(packet.timestamp - cursor) <= -frameTicks() / 2) {
        counters.discard(Discard::Late);
        // It would have been played a frame later: so will what follows.
        growDue = anchored;
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (held[order[std::size_t(i)]].timestamp == packet.timestamp) {
            counters.discard(Discard::Duplicate);
            return;
        }
    }
    if (count == Capacity) {
        counters.discard(Discard::Early);
        return;
    }
    insert(packet);
    ++counters.framesReceived;
}

void LinePlayout::insert(const Packet &packet)
{
    const auto slot = uint8_t(std::countr_one(usedHeld));
    usedHeld |= 1U << slot;
    held[slot] = packet;
    int at = count;
    while (at > 0 && int32_t(held[order[std::size_t(at - 1)]].timestamp - packet.timestamp) > 0) {
        order[std::size_t(at)] = order[std::size_t(at - 1)];
        --at;
    }
    order[std::size_t(at)] = slot;
    ++count;
}

void LinePlayout::pop()
{
    usedHeld &= ~(1U << order[0]);
    std::copy(order.begin() + 1, order.begin() + count, order.begin());
    --count;
}

// A packet received and held, then not played after all.
void LinePlayout::discardEarliest(Discard why, LineStats &counters)
{
    pop();
    --counters.framesReceived;
    counters.discard(why);
}

void LinePlayout::clear()
{
    count = 0;
    usedHeld = 0;
    hasCandidate = false;
    anchored = false;
    played = false;
    madeUp = 0;
    paused = false;
    concealedInARow = 0;
    queued = 0;
    growDue = false;
    dropDue = false;
    restartWindow();
}

const AudioFrame *LinePlayout::take(bool hearing, LineStats &counters)
{
    ++tick;
    if (!decoder)
        return nullptr;
    steerDelay();
    const int wanted = samplesPerFrame(format.rate());
    bool audible = false;
    bool ready = fillFrame(wanted, counters, audible);
    if (ready && dropsFrame(wanted, audible)) {
        std::copy(queue.begin() + wanted, queue.begin() + queued, queue.begin());
        queued -= wanted;
        ++counters.framesDropped;
        dropDue = false;
        restartWindow();
        ready = fillFrame(wanted, counters, audible);
    }
    counters.playoutDelayMs = delayMs();
    if (!ready) {
        counters.underruns += played && hearing;
        queued = 0;
        return nullptr;
    }
    frame.rate = format.rate();
    std::copy_n(queue.begin(), wanted, frame.samples.begin());
    std::copy(queue.begin() + wanted, queue.begin() + queued, queue.begin());
    queued -= wanted;
    return audible ? &frame : nullptr;
}

bool LinePlayout::fillFrame(int wanted, LineStats &counters, bool &audible)
{
    audible = queued > 0;
    // Each step plays, makes up or moves past a packet: bounded by what waits.
    for (int steps = 0; queued < wanted; ++steps) {
        const Fill filled = steps <= 2 * Capacity + MaxHoleFrames ? fill(counters) : Fill::Nothing;
        if (filled == Fill::Nothing)
            return false;
        audible = audible || filled == Fill::Audio;
    }
    return true;
}

LinePlayout::Fill LinePlayout::fill(LineStats &counters)
{
    if (growDue && anchored && queued == 0) {
        growDue = false;
        if (delayMs() < MaxDelayFrames * FrameMs) {
            restartWindow();
            conceal(samplesPerFrame(format.rate()), nullptr, counters);
            return Fill::Audio;
        }
    }
    if (!anchored && !anchor())
        return Fill::Nothing;
    // What the cursor passed (a drop, a jump) is too late now.
    while (count > 0 && int32_t(earliest().timestamp - cursor) <= -frameTicks() / 2)
        discardEarliest(Discard::Late, counters);
    if (count == 0)
        return madeUpTick(counters);
    const int32_t hole = int32_t(earliest().timestamp - cursor);
    if (hole < frameTicks() / 2)
        return play(counters);
    return fillHole(hole, counters);
}

// A stream's first packet waits its reserve, the jitter the last packets
// needed, before it plays.
bool LinePlayout::anchor()
{
    if (count == 0 || tick - earliest().arrivalTick < uint64_t(reserveTicks))
        return false;
    cursor = earliest().timestamp;
    anchored = true;
    madeUp = 0;
    return true;
}

LinePlayout::Fill LinePlayout::fillHole(int32_t hole, LineStats &counters)
{
    const int32_t frameLength = frameTicks();
    const auto holeFrames = int32_t((int64_t(hole) + frameLength / 2) / frameLength);
    // Frames made up while nothing had come stand in for what never came.
    if (madeUp > 0) {
        const int32_t stood = std::min<int32_t>(madeUp, holeFrames);
        cursor += uint32_t(stood * frameLength);
        madeUp -= stood;
        return Fill::Moved;
    }
    const Packet &next = earliest();
    if (holeFrames > MaxHoleFrames) {
        cursor = next.timestamp;
        return Fill::Moved;
    }
    const int32_t step = std::min(hole, frameLength);
    cursor += uint32_t(step);
    if (next.marker || !concealing || concealedInARow >= MaxConcealedFrames) {
        silence(samplesOf(step));
        return Fill::Silence;
    }
    // The frame just before the packet may be rebuilt from it (Opus FEC).
    conceal(samplesOf(step), hole <= frameLength + frameLength / 2 ? &next : nullptr, counters);
    return Fill::Audio;
}

// Nothing has come for the cursor: the stream is held there while a frame
// is made up, so that the packet late in coming still plays in its turn.
LinePlayout::Fill LinePlayout::madeUpTick(LineStats &counters)
{
    if (!played)
        return Fill::Nothing;
    if (paused || madeUp >= MaxConcealedFrames) {
        // The caller stopped sending: the stream is taken up where it resumes.
        anchored = false;
        madeUp = 0;
        return Fill::Nothing;
    }
    ++madeUp;
    restartWindow();
    if (!concealing || concealedInARow >= MaxConcealedFrames)
        return Fill::Nothing;
    conceal(samplesPerFrame(format.rate()), nullptr, counters);
    return Fill::Audio;
}

LinePlayout::Fill LinePlayout::play(LineStats &counters)
{
    const Packet &packet = earliest();
    const int wait = int(tick - packet.arrivalTick);
    windowMinWait = windowMinWait < 0 ? wait : std::min(windowMinWait, wait);
    windowMaxWait = std::max(windowMaxWait, wait);
    const int samples = decoder->decode(packet.payloadType, packet.bytes.data(), packet.size, queue.data() + queued,
                                        int(queue.size()) - queued);
    const uint32_t timestamp = packet.timestamp;
    if (samples < 0) {
        discardEarliest(Discard::Payload, counters);
        return Fill::Moved;
    }
    pop();
    queued += samples;
    lastPacketTicks = int32_t(int64_t(samples) * format.clockRate() / format.rate());
    cursor = timestamp + uint32_t(lastPacketTicks);
    madeUp = 0;
    concealedInARow = 0;
    paused = false;
    played = true;
    return Fill::Audio;
}

void LinePlayout::conceal(int samples, const Packet *next, LineStats &counters)
{
    samples = std::min(samples, int(queue.size()) - queued);
    decoder->conceal(queue.data() + queued, samples, next ? next->bytes.data() : nullptr, next ? next->size : 0);
    queued += samples;
    const int frames = std::max(1, samples / samplesPerFrame(format.rate()));
    counters.framesConcealed += uint64_t(frames);
    concealedInARow += frames;
}

void LinePlayout::silence(int samples)
{
    samples = std::min(samples, int(queue.size()) - queued);
    std::fill_n(queue.begin() + queued, samples, int16_t(0));
    queued += samples;
}

// Once a tick: a delay that the window's packets all waited beyond what
// they needed is due to be brought a frame down.
void LinePlayout::steerDelay()
{
    if (dropDue)
        ++dropDueTicks;
    ++windowTicks;
    const bool excess = windowMinWait >= FarExcessWait ? windowTicks >= ShortWindowTicks
                                                       : windowMinWait >= ExcessWait && windowTicks >= WindowTicks;
    if (excess && !dropDue) {
        dropDue = true;
        dropDueTicks = 0;
    }
    if (windowTicks < WindowTicks && !excess)
        return;
    if (windowMinWait >= 0)
        reserveTicks = std::clamp(windowMaxWait - windowMinWait + 1, 1, MaxReserveTicks);
    restartWindow();
}

bool LinePlayout::dropsFrame(int wanted, bool audible) const
{
    // Never what would leave the next tick with nothing.
    if (!dropDue || count == 0)
        return false;
    if (!audible || dropDueTicks >= DropPatienceTicks)
        return true;
    double energy = 0;
    for (int i = 0; i < wanted; ++i)
        energy += double(queue[std::size_t(i)]) * queue[std::size_t(i)];
    return energy / wanted < QuietEnergy;
}

void LinePlayout::restartWindow()
{
    windowTicks = 0;
    windowMinWait = -1;
    windowMaxWait = 0;
}

} // namespace TarvikSip
