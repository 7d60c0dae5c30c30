// One SIP card's registration, as a trunk keeps its link: the registrar (or
// the outbound proxy) looked up in DNS, its servers tried in order
// (TrunkServers), REGISTER with our Contact (TrunkContact), digest answers to
// 401/407, a refresh before the granted time runs out, keep-alives between,
// and after a failure a new try with growing waits (5 s, doubling up to
// 5 min, a little less at random so that many cards do not retry in step).
//
// Servers: a timeout, a transport error or a 503 moves on to the next one;
// any other refusal ends the attempt. A server in use that stops answering
// (a refresh or a keep-alive) hands over to the others, the alarm held until
// none accepts the card. Lives on the SIP thread.
#pragma once

#include "DigestSession.h"
#include "LibreHandle.h"
#include "LibreHeaders.h"
#include "SipLineEvents.h"
#include "SipResolver.h"
#include "SipSettings.h"
#include "TrunkContact.h"
#include "TrunkKeepalive.h"
#include "TrunkServers.h"
#include "UnreadableAnswers.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TarvikSip {

class SipTls;

class Registration
{
public:
    // How long we ask to stay registered.
    static constexpr uint32_t RequestedExpires = 300;
    static constexpr uint32_t FirstRetryMs = 5000;
    static constexpr uint32_t LastRetryMs = 300000;

    Registration(const CardRegistration &card, const SipSettings &settings, struct sip *stack, SipTls &tls,
                 SipResolver &resolver, const UnreadableAnswers &unreadable, SipLineEvents &events);
    // Gone at once: no more requests, no more events.
    ~Registration();

    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

    void start();
    // Tells the registrar we are leaving (expires=0) when registered; no
    // more events. The request lives on in the stack until answered.
    void stop();

    const RegistrationStatus &status() const { return current; }
    // The user of our Contact: calls to it hunt on this card.
    const std::string &contactUser() const { return card.registrar.user; }
    const std::vector<int> &ports() const { return card.ports; }
    // Whether a request from source over transport came from the server in use.
    bool isServerInUse(const struct sa &source, Transport transport) const;
    // The server in use, while the card is registered there; null otherwise.
    const ServerTarget *serverInUse() const;
    // Whether one of this attempt's servers is peer (address and port) over
    // transport.
    bool dials(const struct sa &peer, Transport transport) const;
    // The address the server in use sees us at, when it is not our own.
    std::optional<struct sa> publicAddress() const;

private:
    static void onRetry(void *arg);
    static void onRefresh(void *arg);
    static void onLapse(void *arg);
    static void onNoAnswer(void *arg);
    static int onSend(enum sip_transp transport, const struct sa *source, const struct sa *destination,
                      struct mbuf *message, void *arg);
    static void onResponse(int err, const struct sip_msg *msg, void *arg);

    const SipUri &target() const;
    void lookUp();
    void looked(ResolvedTargets found);
    void tryServer();
    std::string prepareDialog(const ServerTarget &server);
    void send();
    // Withdrawn: its handler is not called.
    void cancelRequest();
    void answered(int err, const struct sip_msg *msg);
    void challenged(const struct sip_msg *msg);
    void succeeded(uint32_t granted, const struct sip_msg *msg);
    // This server will not do: the next one, or the attempt fails.
    void serverFailed(const std::string &reason);
    // The server in use stopped answering: the others, then the same again.
    void linkLost(const std::string &reason);
    void leaveServer(const TrunkServers::Step &step, const std::string &reason);
    // Where the servers send the card next; reason: why it left one, or why
    // the attempt failed.
    void follow(const TrunkServers::Step &step, const std::string &reason);
    void seenAt(const struct sa &reflexive);
    void failed(const std::string &reason);
    uint32_t grantedExpires(const struct sip_msg *msg) const;

    CardRegistration card;
    const SipSettings &settings;
    struct sip *stack;
    SipTls &tls;
    SipResolver &resolver;
    const UnreadableAnswers &unreadable;
    SipLineEvents &events;

    std::unique_ptr<SipResolver::Lookup> lookup;
    TrunkServers servers; // on tmr_jiffies' clock
    // Not an owning handle: libre clears this pointer itself when the
    // request ends, through the address it was given.
    struct sip_request *request = nullptr;
    LibreHandle<struct sip_dialog> dialog; // outlives the keep-alive, which sends through it
    TrunkKeepalive keepalive;
    struct tmr retryTimer;
    struct tmr refreshTimer;
    struct tmr lapseTimer;
    struct tmr answerTimer;
    std::string requestUri;
    struct sa nextHop
    {
    }; // where requests go: the server tried or in use
    uint64_t sentAt = 0; // the last request, in tmr_jiffies
    TrunkContact contact;
    uint32_t expires = RequestedExpires;
    std::optional<DigestSession> digest; // per server
    RegistrationStatus current;
    bool announced = false; // registrationChanged told of the current state
};

} // namespace TarvikSip
