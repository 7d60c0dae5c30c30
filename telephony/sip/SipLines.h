// A board's SIP lines: ports that callers reach at sip:N@HOST, or by the
// number they carry or their card's registered user (the lowest idle port
// first), answered and released on the board's command, carrying their
// rooms' audio. Cards with a registrar keep a registration there.
//
// Everything SIP and RTP runs on one thread of its own, the only one that
// touches libre. The commands below may be called from any thread; they are
// handed to that thread in order. The board hears back through
// SipLineEvents, on that thread.
//
// What callers get (every refusal reaches SipLineEvents::refused with a
// reason the operator can read):
//   403 from a peer outside sip.allow, for every request but ACK;
//   400 for an INVITE without Contact, or a datagram shorter than its
//   Content-Length; 420 for a Require we do not support;
//   200 to OPTIONS, with what we allow, accept and support;
//   404 for a user that is no SIP port, number or registered user; 486 when
//   the line, or every line of the number, is busy;
//   488 for an INVITE without a usable SDP offer, without a common codec,
//   with media outside sip.allow, with SRTP keys on a clear transport, or
//   against sip.media_encryption; 503 when no RTP port pair is free;
//   the board's own status when incomingCall refuses; else 180 Ringing, and
//   200 OK with SDP at answer().
// Re-INVITEs may hold (sendonly, inactive, c=0.0.0.0), resume, move the media
// inside sip.allow or change the codec; a refused one changes nothing.
// Media is taken only from the address and port the caller's SDP gave, RTCP
// from its RTCP port: no latching onto other senders.
// Digits arrive by RFC 4733 telephone events, SIP INFO (application/dtmf-relay
// or application/dtmf) or in-band tones, one event per key press. In-band
// detection stops on a call once it has sent a digit by either of the other
// ways, so that a gateway sending both is not heard twice.
#pragma once

#include "LineCallId.h"
#include "Refusal.h"
#include "RoomMixer.h"
#include "SipSettings.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TarvikSip {

// A ringing line rings as a Brazilian line does, 1 s on and 4 s off: the
// call's incomingCall is its first ring, then one ringing() every 5 s. A
// second ring at once would reach a console that has just answered the
// first, and its second pickup would fail.
constexpr int RingCadenceMs = 5000;

// A SIP card's registration at its registrar: its trunk's link.
struct RegistrationStatus
{
    int card = 0;
    std::string account; // user@domain, as sip.secrets names it
    std::string registrar; // the card.N.register URI
    bool registered = false;
    std::string reason; // why not registered, in Portuguese; empty while registered
    uint32_t expiresSeconds = 0; // what the registrar granted
    uint64_t failures = 0; // since the last success
};

// The board's side. Called on the SIP thread; keep each call short.
class SipLineEvents
{
public:
    virtual ~SipLineEvents() = default;

    // An acceptable call for a SIP line that is idle: nothing to let it
    // ring, or a SIP status from 400 to 699 to refuse it with (480, 503...)
    // and why. call names it in the commands for it (answer, release); peer
    // is user@host of the caller, already made safe to show.
    virtual Refusal incomingCall(int port, TarvikBoard::LineCallId call, const std::string &peer) = 0;
    // A call let ring is still unanswered: it rings again.
    virtual void ringing(int port) = 0;
    // The caller acknowledged our 200 OK.
    virtual void callUp(int port) = 0;
    // One per key press: 0-9, *, #, A-D.
    virtual void digit(int port, char digit) = 0;
    // BYE, or CANCEL while ringing. The line is idle.
    virtual void farEndHungUp(int port) = 0;
    // A call the board let ring ended on a failure (the dialog could not be
    // accepted or answered, the caller never acknowledged our 200 OK, its
    // transport died): the line is idle, and reason says why in Portuguese.
    virtual void callFailed(int port, const std::string &peer, const std::string &reason) = 0;
    // A request refused with this status: "INVITE user@host" from peer, both
    // made safe to show, and why in Portuguese.
    virtual void refused(const std::string &request, const std::string &peer, int status,
                         const std::string &reason) = 0;
    // A card's registration: its first success, a success after failures
    // or a lapse, and every failure or lapse.
    virtual void registrationChanged(const RegistrationStatus &status) = 0;
    // A command ("answer", "release") for a call the line no longer holds
    // was dropped; reason says why in Portuguese.
    virtual void commandDropped(const char *command, int port, TarvikBoard::LineCallId call,
                                const std::string &reason) = 0;
};

enum class CallState {
    Idle,
    Ringing,
    Answered, // 200 OK sent, ACK awaited; audio flows
    Up,
};

// "livre", "chamando", "atendendo", "em chamada".
const char *callStateText(CallState state);

struct LineStats
{
    int port = 0;
    std::string number; // the channel number calls to it may dial

    CallState state = CallState::Idle;
    TarvikBoard::LineCallId call = TarvikBoard::LineCallId::None; // the call on the line
    std::string peer;
    std::string codec; // "PCMA" or "PCMU" while a call has media
    std::string media; // the caller's media address, ADDRESS:PORT, while a call has media
    std::string direction; // what we do: "sendrecv", "recvonly", "sendonly" or "inactive" (held)
    std::string encryption; // the SRTP suite while a call's media is encrypted; empty in the clear
    // Audio of the current call or the last one.
    uint64_t framesReceived = 0;
    uint64_t framesSent = 0;
    uint64_t framesLost = 0; // audio that never arrived: gaps in the caller's sequence numbers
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
    std::vector<RegistrationStatus> registrations; // by card
};

class SipEngine;
class SipThread;

class SipLines
{
public:
    explicit SipLines(SipLineEvents &events);
    ~SipLines(); // stops

    SipLines(const SipLines &) = delete;
    SipLines &operator=(const SipLines &) = delete;

    // Binds the SIP address and starts the lines given (port numbers from 1).
    // Blocks until bound; fails with why not in Portuguese, naming the
    // address. Starting while started is refused.
    TarvikBoard::Outcome start(const SipSettings &settings, const std::vector<int> &ports);
    // Ends every call and transaction (BYE, or 480 while ringing), closes the
    // SIP and RTP sockets and joins the thread, in at most about 2 s; also
    // after the thread ended on its own. Never from a SipLineEvents call.
    void stop();
    // Started and not stopped, whether or not its thread still runs.
    bool started() const;
    // Started, not stopped, and its thread still running.
    bool running() const;
    // Why the thread ended on its own, while not stopped; empty otherwise.
    std::string threadEnded() const;

    // Cards with a registrar start registering; called once the board runs,
    // so that a failure finds it ready to raise the alarm.
    TarvikBoard::Outcome startRegistrations();
    // The number a port answers to: a call to it rings the lowest idle port
    // with that number.
    TarvikBoard::Outcome setNumber(int port, const std::string &number);
    // The line's call, if it is still call and ringing: 200 OK with SDP.
    // Otherwise nothing, and a command for a call that has ended (the line
    // idle, or holding a later call) reaches commandDropped. Fails when the
    // command cannot reach the lines' thread.
    TarvikBoard::Outcome answer(int port, TarvikBoard::LineCallId call);
    // The line's call, if it is still call: BYE once answered, 486 while
    // ringing; the line is idle. Dropped and failing as answer() is.
    TarvikBoard::Outcome release(int port, TarvikBoard::LineCallId call);
    // The rooms' topology; ports that are not SIP lines hear and add nothing.
    // Nothing to do while not started.
    TarvikBoard::Outcome setRooms(const TarvikBoard::RoomMembers &rooms);
    // Blocks for the SIP thread's answer; empty when stopped.
    SipStats stats() const;

private:
    // Hands work to the SIP thread, or says why it cannot.
    TarvikBoard::Outcome post(std::function<void(SipEngine &)> work) const;

    SipLineEvents &events;
    mutable std::mutex mutex;
    std::shared_ptr<SipThread> thread;
};

} // namespace TarvikSip
