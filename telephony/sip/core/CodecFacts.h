// The codecs of the SIP lines and what each one is, said once: the name that
// sip.codecs, SDP, the state and the call records use, the payload type and
// clock of its RTP, the rate its audio runs at, and its 20 ms frame. The
// settings, the SDP and the codecs themselves all read it from here.
//
// RTP's clock is not always the audio's rate. G.722 samples at 16 kHz, but its
// clock runs at 8000 (RFC 3551 kept RFC 1890's mistake). Opus's clock is
// always 48000 (RFC 7587), whatever rate it codes at, and we code it at 16 kHz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace TarvikSip {

enum class Codec { Opus, G722, Pcma, Pcmu };

// Every codec's frame: what its encoder takes at once, the least a packet
// holds, and the rooms' tick.
constexpr int FrameMs = 20;

struct CodecFacts
{
    Codec codec;
    // The name in sip.codecs (in any case there), in SDP's rtpmap, in the
    // state and in the call record.
    const char *name;
    // The payload type we offer it at. For a static one (RFC 3551) that is
    // everyone's. For a dynamic one it is only ours: the caller names its own.
    int payloadType;
    bool staticPayloadType;
    // The clock of RTP's timestamps, and the rate in SDP's rtpmap.
    int rtpClock;
    // The channels in SDP's rtpmap. Opus always says 2 (RFC 7587), even
    // though we send and take mono.
    int sdpChannels;
    // The rate of the line's audio, into the encoder and out of the decoder.
    int audioRate;

    // How far a frame moves RTP's timestamp: 160 for G.722, though the frame
    // is 320 samples, and 960 for Opus, whose frame is 320 samples too.
    constexpr uint32_t ticksPerFrame() const { return uint32_t(rtpClock * FrameMs / 1000); }
};

// In Codec's order.
inline constexpr std::array<CodecFacts, 4> CodecTable{{
    {.codec = Codec::Opus,
     .name = "opus",
     .payloadType = 111,
     .staticPayloadType = false,
     .rtpClock = 48000,
     .sdpChannels = 2,
     .audioRate = 16000},
    {.codec = Codec::G722,
     .name = "G722",
     .payloadType = 9,
     .staticPayloadType = true,
     .rtpClock = 8000,
     .sdpChannels = 1,
     .audioRate = 16000},
    {.codec = Codec::Pcma,
     .name = "PCMA",
     .payloadType = 8,
     .staticPayloadType = true,
     .rtpClock = 8000,
     .sdpChannels = 1,
     .audioRate = 8000},
    {.codec = Codec::Pcmu,
     .name = "PCMU",
     .payloadType = 0,
     .staticPayloadType = true,
     .rtpClock = 8000,
     .sdpChannels = 1,
     .audioRate = 8000},
}};

constexpr const CodecFacts &factsOf(Codec codec)
{
    return CodecTable[std::size_t(codec)];
}

constexpr bool tableInCodecOrder()
{
    for (std::size_t i = 0; i < CodecTable.size(); ++i) {
        if (CodecTable[i].codec != Codec(i))
            return false;
    }
    return true;
}
static_assert(tableInCodecOrder(), "factsOf looks a codec up by its place in CodecTable");

// "opus", "G722", "PCMA" or "PCMU".
constexpr const char *codecName(Codec codec)
{
    return factsOf(codec).name;
}

// The rate a line of this codec runs at: 16000 for the wideband ones.
constexpr int audioRateOf(Codec codec)
{
    return factsOf(codec).audioRate;
}

} // namespace TarvikSip
