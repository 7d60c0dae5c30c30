// What a request must pass before any line hears of it: a sender in
// sip.allow (connections are screened at accept by the ConnectionGate, and
// the refused strangers traced without flooding the trace), a body as long
// as its Content-Length, no Require we lack; OPTIONS is answered here. The
// last listeners answer what no part of the stack took: 405, or 481 for a
// stray CANCEL. The datagram guard notes what libre cannot read on the SIP
// socket, for the registrations. Refused INVITEs get a call record. Lives on
// the SIP thread.
#pragma once

#include "ConnectionGate.h"
#include "LibreHandle.h"
#include "RefusalTrace.h"
#include "UnreadableAnswers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TarvikSip {

class Registration;
class SipLineEvents;
struct Refusal;

class RequestScreen
{
public:
    // A stranger may forge any source address: its INVITEs get at most this
    // many call records a minute, so that a flood cannot fill the disk;
    // forbiddenRequests still counts every one.
    static constexpr uint64_t MaxStrangerRecords = 60;

    // registrations: the engine's, to tell the calls that came over a trunk.
    RequestScreen(const SipSettings &settings, SipLineEvents &events,
                  const std::vector<std::unique_ptr<Registration>> &registrations,
                  ConnectionGate::CarriesCall carriesCall, ConnectionGate::DialledOverTls dialledOverTls);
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
    void sendSelfProbe();
    void startSweeping();
    void stopSweeping();
    // Our helper goes before the socket it watches, which would free it too.
    void dropListeners();

    const UnreadableAnswers &unreadableAnswers() const { return unreadable; }
    uint64_t forbiddenCount() const { return forbidden; }
    std::size_t connectionCount() const { return connectionGate.connectionCount(); }

private:
    static bool onRequest(const struct sip_msg *msg, void *arg);
    static bool onUnhandledRequest(const struct sip_msg *msg, void *arg);
    static bool onUnhandledResponse(const struct sip_msg *msg, void *arg);
    static bool onSipDatagram(struct sa *source, struct mbuf *packet, void *arg);
    static void onSweep(void *arg);

    // True when the request was answered here.
    bool screen(const struct sip_msg *msg);
    void guardDatagrams(const struct sip_msg *msg);
    // One stateless 403: no transaction kept, nothing resent.
    void refuseStranger(const struct sip_msg *msg);
    void refuse(const struct sip_msg *msg, const Refusal &refusal, const char *extraHeaders = "");
    void recordRefusal(const struct sip_msg *msg, const Refusal &refusal);

    const SipSettings &settings;
    SipLineEvents &events;
    const std::vector<std::unique_ptr<Registration>> &registrations;
    struct sip *stack = nullptr; // the engine's, while the listeners are on it
    RefusalTrace strangers;
    ConnectionGate connectionGate;
    UnreadableAnswers unreadable; // what the guard dropped
    std::string probeCallId; // our own OPTIONS, sent to learn the SIP socket
    uint64_t forbidden = 0;
    uint64_t strangerRecordsSince = 0; // tmr_jiffies: the minute they are counted in
    uint64_t strangerRecords = 0;
    struct tmr sweepTimer; // the connections' deadlines and the strangers' trace
    LibreHandle<struct sip_lsnr> gate;
    LibreHandle<struct sip_lsnr> lastRequestListener;
    LibreHandle<struct sip_lsnr> lastResponseListener;
    LibreHandle<struct udp_helper> datagramGuard;
};

} // namespace TarvikSip
