// One SIP card's registration at its registrar, as a trunk keeps its link:
// REGISTER with our Contact, digest answers to 401/407 (SHA-256 when
// offered, else MD5), a refresh before the granted time runs out, and after
// a failure a new try with growing waits (5 s, doubling up to 5 min, a
// little less at random so that many cards do not retry in step). Lives on
// the SIP thread.
#pragma once

#include "DigestAuth.h"
#include "HostLookup.h"
#include "LibreHeaders.h"
#include "SecretBytes.h"
#include "SipLineEvents.h"
#include "SipSettings.h"
#include "UnreadableAnswers.h"

#include <optional>
#include <string>

namespace TarvikSip {

class SipTls;

class Registration
{
public:
    // How long we ask to stay registered.
    static constexpr uint32_t RequestedExpires = 300;
    static constexpr uint32_t FirstRetryMs = 5000;
    static constexpr uint32_t LastRetryMs = 300000;
    // Challenges one attempt answers at most: a registrar that calls every
    // nonce stale would otherwise have us register in a loop.
    static constexpr unsigned MaxChallengesPerAttempt = 3;

    Registration(const CardRegistration &card, const SipSettings &settings, struct sip *stack, SipTls &tls,
                 const UnreadableAnswers &unreadable, SipLineEvents &events);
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

private:
    static void onTimer(void *arg);
    static void onLapse(void *arg);
    static int onSend(enum sip_transp transport, const struct sa *source, const struct sa *destination,
                      struct mbuf *message, void *arg);
    static void onResponse(int err, const struct sip_msg *msg, void *arg);

    void waitForLookup();
    std::string prepareDialog(const std::string &address);
    void send();
    void answered(int err, const struct sip_msg *msg);
    void challenged(const struct sip_msg *msg);
    void succeeded(uint32_t granted);
    void failed(const std::string &reason);
    uint32_t grantedExpires(const struct sip_msg *msg) const;
    // The header line that answers the challenge, empty without one; wiped
    // once sent.
    SecretBytes authorization() const;

    CardRegistration card;
    const SipSettings &settings;
    struct sip *stack;
    SipTls &tls;
    const UnreadableAnswers &unreadable;
    SipLineEvents &events;

    std::optional<HostLookup> lookup;
    struct sip_dialog *dialog = nullptr;
    struct sip_request *request = nullptr;
    struct tmr timer;
    struct tmr lapseTimer;
    std::string requestUri;
    struct sa nextHop
    {
    }; // where requests go: the registrar or the outbound proxy
    uint64_t sentAt = 0; // the last request, in tmr_jiffies
    std::string contact; // as last sent, for the farewell
    uint32_t expires = RequestedExpires;

    std::optional<DigestChallenge> challenge;
    bool proxyChallenge = false;
    unsigned challengesAnswered = 0; // in this attempt
    unsigned nonceCount = 0;
    std::string cnonce;
    RegistrationStatus current;
    bool announced = false; // registrationChanged told of the current state
};

} // namespace TarvikSip
