// The SIP thread's front, for any thread: a board's SIP lines, ports that
// callers reach at sip:N@HOST, or by the number they carry or their card's
// registered user (the lowest idle port first), answered and released on the
// board's command, carrying their rooms' audio. Cards with a registrar keep a registration there.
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
//   against sip.media_encryption; 503 when no RTP port pair is free or none
//   can be opened;
//   the board's own status when incomingCall refuses; else 180 Ringing, and
//   200 OK with SDP at answer().
// Re-INVITEs may hold (sendonly, inactive, c=0.0.0.0), resume, move the media
// inside sip.allow or change the codec; a refused one changes nothing.
// Media is taken only from the address and port the caller's SDP gave, RTCP
// from its RTCP port: no latching onto other senders. A call from which
// neither has come for sip.media_timeout (sip.hold_timeout while held) gets a
// BYE, and the board hears the caller hang up.
// Digits arrive by RFC 4733 telephone events, SIP INFO (application/dtmf-relay
// or application/dtmf) or in-band tones, one event per key press. In-band
// detection stops on a call once it has sent a digit by either of the other
// ways, so that a gateway sending both is not heard twice.
#pragma once

#include "DialRequest.h"
#include "LineCallId.h"
#include "RoomMixer.h"
#include "SipLineEvents.h"
#include "SipSettings.h"
#include "SipStats.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TarvikSip {

class SipEngine;
class SipThread;

class SipService
{
public:
    explicit SipService(SipLineEvents &events);
    ~SipService(); // stops

    SipService(const SipService &) = delete;
    SipService &operator=(const SipService &) = delete;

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
    // A call out from port's idle line to target, as call; events hears of
    // it until it is answered (or is told at once why it cannot leave), and
    // must outlive the service. Fails as answer() does.
    TarvikBoard::Outcome dial(int port, const DialTarget &target, TarvikBoard::LineCallId call, DialEvents &events);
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
