// Any bytes as a caller's RTP stream and the ticks between its packets:
// audio, telephone events and comfort noise with any numbers, timestamps and
// markers, other payload types, restarts. Beyond crashes and hangs: each
// tick gives one frame or none at the line's rate, and every packet is
// counted once: received (played or waiting) or discarded, by one reason.
#include "LinePlayout.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace TarvikSip;

constexpr std::size_t OpBytes = 8;

void check(bool promise)
{
    if (!promise)
        std::abort();
}

uint64_t discardReasons(const LineStats &counters)
{
    return counters.framesLate + counters.discardedDuplicate + counters.discardedEarly + counters.discardedPayload +
        counters.discardedStray + counters.discardedStranger + counters.discardedHeld + counters.srtpRejected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    LinePlayout playout;
    CodecFormat format;
    format.codec = data[0] & 1 ? Codec::Pcmu : Codec::Pcma;
    format.payloadType = format.codec == Codec::Pcmu ? 0 : 8;
    if (!playout.setFormat(format))
        return 0;
    playout.setConcealment(data[0] & 2);
    LineStats counters;
    uint64_t audioPackets = 0;
    uint8_t payload[480];
    for (std::size_t at = 1; at + OpBytes <= size; at += OpBytes) {
        const uint8_t *op = data + at;
        struct rtp_header header
        {
        };
        header.seq = uint16_t(op[1] | op[2] << 8);
        header.ts = uint32_t(op[3] | op[4] << 8 | op[5] << 16 | uint32_t(op[6]) << 24);
        header.m = op[0] & 0x80;
        const int length = 1 + op[7] % 3 * 160 + (op[0] & 0x40 ? op[7] % 7 : 0);
        for (int i = 0; i < length && i < int(sizeof payload); ++i)
            payload[i] = uint8_t(op[7] + i);
        switch (op[0] & 7) {
        case 0:
        case 1:
        case 2:
            header.pt = uint8_t(format.payloadType);
            playout.put(header, payload, std::min(length, int(sizeof payload)), counters);
            ++audioPackets;
            break;
        case 3:
            header.pt = 9;
            playout.put(header, payload, std::min(length, int(sizeof payload)), counters);
            ++audioPackets;
            break;
        case 4:
            playout.noteOtherPacket(header);
            break;
        case 5:
            playout.noteComfortNoise(header);
            break;
        case 6:
            playout.restart(counters);
            break;
        default:
            for (int tick = 0; tick <= op[7] % 8; ++tick) {
                const AudioFrame *frame = playout.take(op[0] & 8, counters);
                check(!frame || frame->rate == format.rate());
            }
        }
        check(playout.delayMs() >= 0);
        check(counters.framesDiscarded == discardReasons(counters));
        // What waits on probation is neither yet.
        check(counters.framesReceived + counters.framesDiscarded <= audioPackets);
        check(counters.framesReceived + counters.framesDiscarded + 1 >= audioPackets);
    }
    return 0;
}
