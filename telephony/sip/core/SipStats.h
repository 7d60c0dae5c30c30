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

// Why a packet was not played.
enum class Discard { Late, Duplicate, Early, Payload, Stray, Stranger, Held, Srtp };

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
    // Packets not played, each counted once in framesDiscarded and once by
    // why (Discard): late, duplicate, too early, a payload that is not our
    // codec's audio, stray, from a stranger, audio while held, SRTP that
    // fails its check.
    uint64_t framesDiscarded = 0;
    uint64_t framesLate = 0; // arrived after their turn to be played
    uint64_t discardedDuplicate = 0;
    uint64_t discardedEarly = 0; // arrived with the buffer full: more than it may hold ahead
    uint64_t discardedPayload = 0; // another payload type, empty, too long, or not decodable
    uint64_t discardedStray = 0; // out of the stream's numbering, or left of a stream the caller restarted
    uint64_t discardedStranger = 0; // RTP or RTCP from anyone but the caller
    uint64_t discardedHeld = 0; // audio while we do not hear the caller
    // Frames left unplayed to bring the delay down (a caller whose clock
    // runs fast, a burst after a stall): one now and then, in a pause when
    // there is one.
    uint64_t framesDropped = 0;
    int playoutDelayMs = 0; // audio waiting to be played: how far behind the caller the line plays
    uint64_t srtpRejected = 0; // SRTP packets forged, altered or replayed
    uint64_t stunRequests = 0; // STUN on the media ports (callers' connectivity checks): not audio, not discarded
    uint64_t telephoneEvents = 0; // RFC 4733 packets: digits, not audio
    uint64_t comfortNoise = 0; // comfort noise packets (RFC 3389): a pause, not audio
    uint64_t underruns = 0; // ticks when nothing was ready to play: the line was heard as silence

    // Counts one packet discarded, and why.
    void discard(Discard why);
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
    uint64_t forbiddenRequests = 0; // from peers outside sip.allow, answered or not
    // Of them, the ones dropped unread and unanswered: past one 403 an
    // address a second, or past the 403s the board sends a second in all.
    uint64_t forbiddenUnanswered = 0;
    // Answers from outside sip.allow dropped unread: not from a server a
    // card registers at, and past one an address a second.
    uint64_t strangerAnswersDropped = 0;
    // Requests from inside sip.allow dropped unread: past
    // sip.max_requests_per_address from their address.
    uint64_t rateLimitedRequests = 0;
    // The SIP UDP sockets' receive buffer, the smallest of them, as the
    // system gave it (SO_RCVBUF as asked for); 0 before a socket is sized.
    int receiveBufferBytes = 0;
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
