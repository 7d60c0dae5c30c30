// What the SIP lines tell the board: calls, digits, hang-ups, refusals and
// registrations, from the SIP thread.
#pragma once

#include "LineCallId.h"
#include "Refusal.h"
#include "RegistrationStatus.h"

#include <string>

namespace TarvikSip {

struct CallRecord;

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
    // BYE, or CANCEL while ringing, or a caller unheard for its timeout
    // (sip.media_timeout, sip.hold_timeout). The line is idle.
    virtual void farEndHungUp(int port) = 0;
    // A call the board let ring ended on a failure (the dialog could not be
    // accepted or answered, the caller never acknowledged our 200 OK, its
    // transport died): the line is idle, and reason says why in Portuguese.
    virtual void callFailed(int port, const std::string &peer, const std::string &reason) = 0;
    // A request refused with this status: "INVITE user@host" from peer, both
    // made safe to show, and why in Portuguese.
    virtual void refused(const std::string &request, const std::string &peer, int status,
                         const std::string &reason) = 0;
    // A call that rang has ended, or an INVITE was refused: its record for
    // sip.cdr. Boards that keep no records ignore it.
    virtual void callRecorded(const CallRecord &) { }
    // A card's registration: its first success, a success after failures
    // or a lapse, and every failure or lapse.
    virtual void registrationChanged(const RegistrationStatus &status) = 0;
    // A card's registration leaves a server (NAME ADDRESS:PORT TRANSPORT)
    // for why, in Portuguese, and tries next; next is empty when the name
    // is looked up again first.
    virtual void serverFailed(const RegistrationStatus &status, const std::string &server, const std::string &reason,
                              const std::string &next) = 0;
    // A command ("answer", "release") for a call the line no longer holds
    // was dropped; reason says why in Portuguese.
    virtual void commandDropped(const char *command, int port, TarvikBoard::LineCallId call,
                                const std::string &reason) = 0;
    // Something the operator should fix for the lines to work as they
    // should (a receive buffer the system kept small), in Portuguese.
    virtual void warning(const std::string &) { }
};

} // namespace TarvikSip
