// What the SIP lines report of themselves: each line's call and audio
// counters, refusals, libre's complaints, the clock and the registrations.
#pragma once

#include "CallState.h"
#include "LineCallId.h"
#include "RegistrationStatus.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace TarvikSip {

struct LineStats
{
    int port = 0;
    std::string number; // the channel number calls to it may dial

    CallState state = CallState::Idle;
    TarvikBoard::LineCallId call = TarvikBoard::LineCallId::None; // the call on the line
    std::string peer;
    std::string codec; // "opus", "G722", "PCMA" or "PCMU" while a call has media
    int sampleRate = 0; // its audio's rate: 16000 for G.722 and Opus, 8000 for G.711
    std::string media; // the caller's media address, ADDRESS:PORT, while a call has media
    std::string direction; // what we do: "sendrecv", "recvonly", "sendonly" or "inactive" (held)
    std::string encryption; // the SRTP suite while a call's media is encrypted; empty in the clear
    // Audio of the current call or the last one.
    uint64_t framesReceived = 0;
    uint64_t framesSent = 0;
    uint64_t framesLost = 0; // audio that never arrived: gaps in the caller's sequence numbers
    // Frames made up in place of audio lost, late or missing, by the codec's
    // concealment (Opus: its FEC where the next packet carries the frame).
    uint64_t framesConcealed = 0;
    uint64_t framesLate = 0; // arrived after their turn to be played
    // Not played: duplicates, a full jitter buffer, unknown payloads, audio
    // while held, SRTP packets that fail their check, and every RTP or RTCP
    // packet from anyone but the caller.
    uint64_t framesDiscarded = 0;
    uint64_t srtpRejected = 0; // SRTP packets forged, altered or replayed: also discarded
    uint64_t stunRequests = 0; // STUN on the media ports (callers' connectivity checks): not audio, not discarded
    uint64_t telephoneEvents = 0; // RFC 4733 packets: digits, not audio
    uint64_t underruns = 0; // ticks when nothing was ready to play: the line was heard as silence
};

// A room's audio: its rate, how many encodings it costs a tick (each
// talker's mix of its own and each shared stream, one per codec) and how
// many members share the one mix.
struct RoomStats
{
    int room = 0;
    int rate = 0;
    int encodings = 0;
    int sharing = 0;
};

struct SipStats
{
    std::vector<LineStats> lines; // by port
    uint64_t forbiddenRequests = 0; // from peers outside sip.allow
    // Bad input that libre or our checks met, by kind: "sip: msg decode err",
    // "rtcp_sess: #: could not add member"... Numbers in a kind become '#'.
    std::map<std::string, uint64_t> diagnostics;
    // How late the 20 ms clock fired, in whole milliseconds: index n counts
    // ticks n ms late, the last index everything later.
    std::vector<uint64_t> clockLatenessMs;
    std::vector<RoomStats> rooms; // rooms with SIP lines, by handle
    std::vector<RegistrationStatus> registrations; // by card
};

} // namespace TarvikSip
