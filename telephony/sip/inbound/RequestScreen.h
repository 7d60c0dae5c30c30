// What a request must pass before any line hears of it: a sender in
// sip.allow (connections are screened at accept by the ConnectionGate, and
// the refused strangers traced without flooding the trace), a body as long
// as its Content-Length, no Require we lack; OPTIONS is answered here. The
// last listeners answer what no part of the stack took: 405, or 481 for a
// stray CANCEL. Refused INVITEs get a call record. An OPTIONS out of any
// dialog is answered for the lines' capacity (optionsAnswer), from the ports
// as they stand. Lives on the SIP thread.
//
// On each SIP UDP socket a datagram guard sees every datagram before libre
// reads it, from the moment the socket is made. A stranger's request (from
// outside sip.allow) is read, to be answered 403, at most once an address a
// second and MaxStranger403PerSecond times a second in all; the rest are
// dropped unread, counted and traced. A stranger's answers reach libre only
// from a server a card registers at, or once an address a second (a phone
// answering our BYE behind a PBX). Requests from inside sip.allow past
// sip.max_requests_per_address from their address are dropped unread. What
// libre cannot read (cut at its buffer, or no SIP) is noted for the
// registrations: a datagram libre read is seen through the stack's trace
// handler, so a well-formed one is decoded once, by libre; one that is not
// is decoded again to learn why, and the next ones from its sender for a
// minute are decoded first and dropped unread when unreadable, so that libre
// prints no line for each.
#pragma once

#include "ConnectionGate.h"
#include "HeapTrim.h"
#include "HuntTargets.h"
#include "LibreHandle.h"
#include "RefusalTrace.h"
#include "RequestRate.h"
#include "UnreadableAnswers.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TarvikSip {

class Registration;
class SipLineEvents;
struct Refusal;
struct SipStats;

class RequestScreen
{
public:
    // A stranger may forge any source address: its INVITEs get at most this
    // many call records a minute, so that a flood cannot fill the disk;
    // forbiddenRequests still counts every one.
    static constexpr uint64_t MaxStrangerRecords = 60;
    // 403s to strangers a second, all addresses together: a flood from
    // forged addresses, each new, costs the board at most this many reads
    // and answers a second.
    static constexpr uint32_t MaxStranger403PerSecond = 200;
    // Receive buffer asked for on each SIP UDP socket: a burst of some
    // thousands of datagrams waits there while the thread mixes a tick.
    static constexpr int ReceiveBufferBytes = 4 << 20;
    // How long the datagrams of a sender that sent one libre could not read
    // are decoded before libre sees them.
    static constexpr uint64_t SuspectMs = 60'000;

    // The ports as they stand (PortHunt::huntPorts).
    using PortsNow = std::function<HuntPorts()>;

    // registrations: the engine's, to tell the calls that came over a trunk.
    RequestScreen(const SipSettings &settings, SipLineEvents &events,
                  const std::vector<std::unique_ptr<Registration>> &registrations,
                  ConnectionGate::CarriesCall carriesCall, ConnectionGate::DialledOverTls dialledOverTls,
                  PortsNow portsNow);
    ~RequestScreen();

    RequestScreen(const RequestScreen &) = delete;
    RequestScreen &operator=(const RequestScreen &) = delete;

    // The gate goes on the stack before any other listener, so that no other
    // part of the stack sees a stranger's request; the last listeners after
    // every other. Each gives libre's error, or 0.
    int openGate(struct sip *stack);
    int openLastListeners();
    // Guards the listening socket that appeared since `before`: its port, or
    // 0 when none did (ConnectionGate::guard).
    uint16_t guardConnections(const ConnectionGate::Listeners &before, const ListenAddress &listen);
    // Guards the UDP socket the stack has just added on local (listen as
    // sip.listen writes it) and sizes its receive buffer, before it reads a
    // datagram. False when the socket cannot be reached: the first request
    // on it brings it (sendSelfProbe).
    bool guardSocket(struct sip *stack, const struct sa &local, const std::string &listen);
    // libre read a message whose bytes start there (the stack's trace
    // handler, for what it receives).
    void messageRead(const uint8_t *bytes);
    // Our own OPTIONS to the first UDP address, when a socket is unguarded.
    void sendSelfProbe();
    void startSweeping();
    void stopSweeping();
    // Our helper goes before the socket it watches, which would free it too.
    void dropListeners();

    const UnreadableAnswers &unreadableAnswers() const { return unreadable; }
    // forbiddenRequests and the guard's other counters.
    void addStats(SipStats &stats) const;
    std::size_t connectionCount() const { return connectionGate.connectionCount(); }

private:
    void releaseListeners();
    static bool onRequest(const struct sip_msg *msg, void *arg);
    static bool onUnhandledRequest(const struct sip_msg *msg, void *arg);
    static bool onUnhandledResponse(const struct sip_msg *msg, void *arg);
    static bool onSipDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static void onSweep(void *arg);

    // A SIP UDP socket with the guard on it.
    struct GuardedSocket
    {
        RequestScreen *screen = nullptr;
        struct udp_sock *socket = nullptr; // libre's: the stack's transport holds it
        struct sa local; // where it is bound
        LibreHandle<struct udp_helper> helper;
    };
    // What the trace says of a sender refused unread.
    struct SenderTexts
    {
        IpAddress sender;
        std::string address;
        std::string strangerReason;
        std::string floodReason;
    };
    // A sender whose datagram libre could not read, until untilMs.
    struct Suspect
    {
        IpAddress address;
        uint64_t untilMs = 0;
    };

    // True when the request was answered here.
    bool screen(const struct sip_msg *msg);
    // The first request on an unguarded socket brings it.
    void guardDatagrams(const struct sip_msg *msg);
    void guard(struct udp_sock *socket, const struct sa &local, const std::string &listen);
    // True when the datagram stops here, unread by libre.
    bool screenDatagram(GuardedSocket &socket, const struct sa &source, struct mbuf *packet);
    bool screenStranger(GuardedSocket &socket, const struct sa &source, const IpAddress &sender, struct mbuf *packet,
                        bool answer, uint64_t nowMs);
    // The datagram goes on to libre, which may or may not read it.
    void handOver(const struct sa &source, struct mbuf *packet);
    // Whether the datagram handed to libre last was read, now that libre is
    // done with it.
    void settleHandedOver();
    void noteUnreadable(const struct sa &source, const struct mbuf *packet, int err);
    bool isSuspect(const IpAddress &sender, uint64_t nowMs) const;
    // "OPTIONS 1@host" of a datagram's request line, unread by libre, made
    // safe to show; the last one is kept, as a flood repeats it.
    const std::string &requestLineText(const struct mbuf *packet);
    // The last sender's: a flood repeats it.
    const SenderTexts &textsOf(const IpAddress &sender);
    // One stateless 403: no transaction kept, nothing resent. Counted by
    // the caller.
    void refuseStranger(const struct sip_msg *msg);
    void refuse(const struct sip_msg *msg, const Refusal &refusal, const char *extraHeaders = "");
    // 200, or 503 when no line it names is free: statelessly, untraced, as
    // a balancer probes every few seconds and a flood repeats it.
    void answerOptions(const struct sip_msg *msg);
    void recordRefusal(const struct sip_msg *msg, const Refusal &refusal);

    const SipSettings &settings;
    SipLineEvents &events;
    const std::vector<std::unique_ptr<Registration>> &registrations;
    PortsNow portsNow;
    struct sip *stack = nullptr; // the engine's, while the listeners are on it
    RefusalTrace strangers;
    ConnectionGate connectionGate;
    UnreadableAnswers unreadable; // what the guard dropped
    HeapTrim heapTrim; // once a flood of requests is over
    std::string probeCallId; // our own OPTIONS, sent to learn the SIP socket
    uint64_t forbidden = 0;
    uint64_t forbiddenUnanswered = 0;
    uint64_t strangerAnswersDropped = 0;
    uint64_t rateLimited = 0;
    int receiveBufferBytes = 0; // the smallest a guarded socket got
    std::optional<RequestRate> requestRate; // sip.max_requests_per_address; none without a limit
    RequestRate strangerTurns; // a stranger's datagram read: once an address a second
    RateBucket stranger403s; // MaxStranger403PerSecond
    RefusalTrace flooders; // the requests past sip.max_requests_per_address
    std::array<Suspect, 8> suspects{};
    // The datagram handed to libre last, until the next one or the sweep
    // tells whether libre read it.
    LibreHandle<struct mbuf> handedOver;
    struct sa handedFrom;
    std::size_t handedPosition = 0;
    bool handedRead = false;
    std::string lastRequestLine; // requestLineText's
    std::string lastRequestText;
    SenderTexts senderTexts;
    uint64_t strangerRecordsSince = 0; // tmr_jiffies: the minute they are counted in
    uint64_t strangerRecords = 0;
    struct tmr sweepTimer; // the connections' deadlines and the strangers' trace
    // libre clears these itself, through their addresses, when a listener
    // goes (with the stack, or released here): plain members, never out().
    struct sip_lsnr *gate = nullptr;
    struct sip_lsnr *lastRequestListener = nullptr;
    struct sip_lsnr *lastResponseListener = nullptr;
    // Their helpers go before the sockets they watch, which libre frees.
    std::vector<std::unique_ptr<GuardedSocket>> guardedSockets;
};

} // namespace TarvikSip
