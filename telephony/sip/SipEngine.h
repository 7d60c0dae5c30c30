// The SIP thread's state: libre's SIP stack on the listen address, the lines,
// the rooms' mixer and the 20 ms clock. Built, used and destroyed on that
// thread only; SipService hands it work through SipThread.
#pragma once

#include "ConnectionGate.h"
#include "LibreHeaders.h"
#include "RefusalTrace.h"
#include "RoomMixer.h"
#include "Registration.h"
#include "RtpPortPool.h"
#include "SipLine.h"
#include "SipTls.h"

#include <functional>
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
    void setRooms(const TarvikBoard::RoomMembers &rooms);
    SipStats stats() const;
    // The addresses listened on, with the ports bound where sip.listen gave 0.
    const std::vector<ListenAddress> &listening() const { return settings.listen; }
    std::size_t connectionCount() const;
    int freeRtpPairs() const { return rtpPorts.freePairs(); }

private:
    static bool onRequest(const struct sip_msg *msg, void *arg);
    static bool onUnhandledRequest(const struct sip_msg *msg, void *arg);
    static bool onUnhandledResponse(const struct sip_msg *msg, void *arg);
    static bool onSipDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static void onInvite(const struct sip_msg *msg, void *arg);
    static void onStackClosed(void *arg);
    static void onGraceOver(void *arg);
    static void onCloseAbandoned(void *arg);
    static void onTick(void *arg);
    static void onSweep(void *arg);

    SipLine *lineFor(int port) const;
    // The line of port while it holds call; null when it is no SIP line,
    // or when the call has ended and the command is dropped.
    SipLine *lineHolding(const char *command, int port, TarvikBoard::LineCallId call) const;
    // The allow list, the body's length, Require and OPTIONS: true when
    // the request was answered here.
    bool screen(const struct sip_msg *msg);
    void guardDatagrams(const struct sip_msg *msg);
    // One stateless 403: no transaction kept, nothing resent.
    void refuseStranger(const struct sip_msg *msg);
    bool carriesCall(const struct sa &peer, const struct sa &local) const;
    std::string addTransport(ListenAddress &listen);
    void sendSelfProbe();
    void refuse(const struct sip_msg *msg, const std::string &peer, const Refusal &refusal,
                const char *extraHeaders = "");
    void invite(const struct sip_msg *msg);
    // The ports a call to this request-URI user may ring, lowest first: a
    // registered card's, those answering to the number, or one port by its
    // number. Empty: the user names nothing here.
    std::vector<int> portsCalled(std::string_view user) const;
    Refusal checkInvite(const struct sip_msg *msg, std::vector<int> &idlePorts);
    // Rings the first idle port the board lets ring, or says why none.
    Refusal hunt(const struct sip_msg *msg, const std::string &peer, const std::vector<int> &idlePorts,
                 const std::optional<SessionInterval> &interval);
    void tick();
    void exchangeFrames();
    void scheduleTick();
    void finishClose();
    void dropListeners();

    SipSettings settings;
    SipLineEvents &events;
    RtpPortPool rtpPorts;
    LineContext context;
    std::vector<std::unique_ptr<SipLine>> lines; // by port; null for ports that are not SIP lines
    std::vector<std::string> numbers; // by port
    // Where each line's call came from and reached us, while it has one.
    std::vector<std::pair<struct sa, struct sa>> callSources; // by port
    std::vector<std::unique_ptr<Registration>> registrations;
    RoomMixer mixer;
    std::vector<const AudioFrame *> heard;
    std::vector<AudioFrame> toSend;

    SipTls tls; // outlives the stack, whose TLS transport refers to it
    struct sip *stack = nullptr;
    struct sip_lsnr *gate = nullptr;
    struct sip_lsnr *lastRequestListener = nullptr;
    struct sip_lsnr *lastResponseListener = nullptr;
    struct udp_helper *datagramGuard = nullptr;
    UnreadableAnswers unreadableAnswers; // what the guard dropped, for the registrations
    std::string probeCallId; // our own OPTIONS, sent to learn the SIP socket
    RefusalTrace strangers;
    std::unique_ptr<ConnectionGate> connectionGate;
    struct tmr clock;
    struct tmr sweepTimer; // the connections' deadlines and the strangers' trace
    struct tmr graceTimer; // close: how long the callers have to answer our BYEs
    struct tmr forcedTimer; // close: how long the stack has to let go once forced
    struct tmr finishTimer; // close: finishes once the stack's destructor has returned
    uint64_t nextTick = 0;
    uint64_t forbidden = 0;
    std::vector<uint64_t> lateness;
    std::function<void()> whenClosed;
    bool closing = false;
    bool ownsStack = false; // until close() hands our reference back
};

} // namespace TarvikSip
