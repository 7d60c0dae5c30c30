// The SIP thread's state: libre's SIP stack on the listen address, the lines,
// and the wiring between the parts that hear the stack: the RequestScreen
// that every request passes first, the PortHunt that finds INVITEs a line,
// and the MixClock that carries the rooms' audio. Built, used and destroyed
// on that thread only; SipService hands it work through SipThread.
#pragma once

#include "CallCredentials.h"
#include "LibreHandle.h"
#include "LibreHeaders.h"
#include "MixClock.h"
#include "PortHunt.h"
#include "Registration.h"
#include "RequestScreen.h"
#include "RtpPortPool.h"
#include "SipLine.h"
#include "SipTls.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace TarvikSip {

class SipEngine
{
public:
    SipEngine(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events);
    // Whatever is still open is closed at once: calls, transactions, sockets.
    ~SipEngine();

    SipEngine(const SipEngine &) = delete;
    SipEngine &operator=(const SipEngine &) = delete;

    // Binds the SIP address and starts the clock: empty, or why not.
    std::string open();
    // Ends every call and closes the sockets; finished() runs once all is
    // let go: the BYEs answered, or at most CloseGraceMs later with every
    // call and transaction still open ended by force.
    void close(std::function<void()> finished);
    // The thread is ending on a failure: every call ends as failed, for why.
    void abandonCalls(const std::string &why);

    // Every card with card.N.register starts registering.
    void startRegistrations();
    // The number a port answers to: calls to it hunt for an idle port.
    void setNumber(int port, const std::string &number);
    void answer(int port, TarvikBoard::LineCallId call);
    void release(int port, TarvikBoard::LineCallId call);
    // A call out from an idle line as call; what becomes of it reaches events.
    void dial(int port, const DialTarget &target, TarvikBoard::LineCallId call, DialEvents &events);
    void setRooms(const TarvikBoard::RoomMembers &rooms);
    SipStats stats() const;
    // The addresses listened on, with the ports bound where sip.listen gave 0.
    const std::vector<ListenAddress> &listening() const { return settings.listen; }
    std::size_t connectionCount() const { return screen.connectionCount(); }
    int freeRtpPairs() const { return rtpPorts.freePairs(); }

private:
    static void onStackClosed(void *arg);
    static void onGraceOver(void *arg);
    static void onCloseAbandoned(void *arg);

    SipLine *lineFor(int port) const;
    // The line of port while it holds call; null when it is no SIP line,
    // or when the call has ended and the command is dropped.
    SipLine *lineHolding(const char *command, int port, TarvikBoard::LineCallId call) const;
    int listen();
    std::string addTransport(ListenAddress &listen);
    // The registration of port's card; null when the card does not register.
    const Registration *registrationOf(int port) const;
    // How the call to target leaves: its way, addresses and account, or why it cannot.
    TarvikBoard::Result<DialRequest> dialRequest(int port, const DialTarget &target) const;
    void finishClose();

    SipSettings settings;
    SipLineEvents &events;
    RtpPortPool rtpPorts;
    // By card; outlive the lines, whose sessions answer challenges with them.
    std::map<int, std::unique_ptr<CallCredentials>> credentials;
    LineContext context;
    std::vector<std::unique_ptr<SipLine>> lineByPort; // null for ports that are not SIP lines
    std::vector<std::unique_ptr<Registration>> registrations;
    RequestScreen screen;
    PortHunt portHunt;
    MixClock mixClock;

    SipTls tls; // outlives the stack, whose TLS transport refers to it
    SipResolver resolver; // outlives the stack and the registrations, which look names up through it
    // Held by hand: close() hands our reference back to the stack, whose
    // destructor takes one again for finishClose() to drop last, and a
    // stack that never lets go is left to leak; a handle would hide who
    // holds it at each step.
    struct sip *stack = nullptr;
    LibreHandle<struct sipsess_sock> sessions; // the lines' sessions, lent to them in context
    struct tmr graceTimer; // close: how long the callers have to answer our BYEs
    struct tmr forcedTimer; // close: how long the stack has to let go once forced
    struct tmr finishTimer; // close: finishes once the stack's destructor has returned
    std::function<void()> whenClosed;
    bool closing = false;
    bool ownsStack = false; // until close() hands our reference back
};

} // namespace TarvikSip
