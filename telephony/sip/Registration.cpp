/*
 * Keeps one card registered with its SIP registrar. start looks up the host, prepareDialog fixes
 * the route and URIs, and send issues a REGISTER whose outcome comes back through answered. That
 * leads to succeeded, to failed, or to another send after a challenge or a 423. One timer serves
 * in turn for lookup polls, refreshes and retries, while lapseTimer runs beside it to mark the end
 * of the granted time. The state reported to events is kept in current.
 */
#include "Registration.h"

#include "LibreDiagnostics.h"
#include "SipAddress.h"
#include "SipTls.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace TarvikSip {

namespace {

constexpr uint32_t LookupPollMs = 50;
// Refreshed when this share of the granted time has passed.
constexpr uint32_t RefreshPercent = 85;

// A pl points into the message buffer and has no terminating zero, so the text is copied out by
// length.
std::string textOf(const struct pl &value)
{
    return value.p ? std::string(value.p, value.l) : std::string();
}

// The values of one kind of challenge header, as offered.
std::vector<std::string> challengesIn(const struct sip_msg *msg, enum sip_hdrid header)
{
    std::vector<std::string> found;
    sip_msg_hdr_apply(
        msg, true, header,
        [](const struct sip_hdr *hdr, const struct sip_msg *, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(textOf(hdr->val));
            // Returning false makes the stack go on to the next header of this kind, so that all
            // offers are collected.
            return false;
        },
        &found);
    return found;
}

// An IPv6 address needs brackets in a URI, or its colons would run into the port: 2001:db8::1
// becomes [2001:db8::1].
std::string hostText(const std::string &address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

} // namespace

Registration::Registration(const CardRegistration &card, const SipSettings &settings, struct sip *stack, SipTls &tls,
                           const UnreadableAnswers &unreadable, SipLineEvents &events)
    : card(card)
    , settings(settings)
    , stack(stack)
    , tls(tls)
    , unreadable(unreadable)
    , events(events)
{
    tmr_init(&timer);
    tmr_init(&lapseTimer);
    current.card = card.card;
    current.account = card.registrar.account();
    current.registrar = card.registrar.text();
    current.reason = "registrando";
}

// Both timers carry this as their argument, so they must be cancelled before the object goes.
// Nothing is sent here: only stop removes the registration at the registrar.
Registration::~Registration()
{
    tmr_cancel(&timer);
    tmr_cancel(&lapseTimer);
    mem_deref(request);
    mem_deref(dialog);
}

// Also the way back in after a failure that left no dialog, so a failed lookup is made anew on
// each retry.
void Registration::start()
{
    const SipUri &target = settings.outboundProxy ? *settings.outboundProxy : card.registrar;
    lookup.emplace(target.host);
    waitForLookup();
}

void Registration::waitForLookup()
{
    const std::optional<LookupAnswer> found = lookup->answer();
    if (!found) {
        tmr_start(&timer, LookupPollMs, [](void *arg) { static_cast<Registration *>(arg)->waitForLookup(); }, this);
        return;
    }
    if (!found->failure.empty())
        return failed(found->failure);
    if (const std::string problem = prepareDialog(found->address); !problem.empty())
        return failed(problem);
    send();
}

// The request goes to the address looked up, through a route, so that the
// stack needs no resolver of its own; the URIs keep the names we were given.
std::string Registration::prepareDialog(const std::string &address)
{
    const SipUri &target = settings.outboundProxy ? *settings.outboundProxy : card.registrar;
    // The stack writes it as <ROUTE;lr>.
    std::string route = "sip:" + hostText(address) + ":" + std::to_string(target.portOrDefault());
    if (target.transport != Transport::Udp)
        route += std::string(";transport=") + transportName(target.transport);
    // A REGISTER's request-URI names the registrar's domain without a user; the account goes in To
    // and From. requestUri is kept because the digest answer is computed over the same text.
    SipUri registrar = card.registrar;
    registrar.user.clear();
    requestUri = registrar.text();
    const std::string aor = "sip:" + card.registrar.account();
    sa_set_str(&nextHop, address.c_str(), target.portOrDefault());
    const char *routes[] = {route.c_str()};
    // mem_deref returns null, so if the allocation fails the dialog stays null and onTimer starts
    // over with a lookup.
    dialog = static_cast<struct sip_dialog *>(mem_deref(dialog));
    const int err = sip_dialog_alloc(&dialog, requestUri.c_str(), aor.c_str(), nullptr, aor.c_str(), routes, 1);
    return err ? "não foi possível preparar o REGISTER: " + errorText(err) : std::string();
}

// Drops the previous request first, so that at most one is held. The Contact is not in the format
// below: onSend adds it, since the local address is known only once the transport has been picked.
void Registration::send()
{
    request = static_cast<struct sip_request *>(mem_deref(request));
    const SecretBytes auth = authorization();
    sentAt = tmr_jiffies();
    const int err = sip_drequestf(&request, stack, true, "REGISTER", dialog, 0, nullptr, onSend, onResponse, this,
                                  "%sExpires: %u\r\nContent-Length: 0\r\n\r\n", auth.c_str(), expires);
    if (err)
        failed("o REGISTER não pôde ser enviado: " + errorText(err));
}

// Empty without a challenge or a password, and the REGISTER then goes out without credentials.
// Otherwise it is a whole header line with its line end, ready to stand before the others. A 407
// is answered with Proxy-Authorization, a 401 with Authorization.
SecretBytes Registration::authorization() const
{
    const SecretBytes *password = settings.passwordOf(card.registrar.account());
    if (!challenge || !password)
        return {};
    const SecretBytes value = digestAnswer(*challenge, {card.registrar.user, password->view()}, "REGISTER", requestUri,
                                           cnonce, nonceCount);
    return SecretBytes::joined({proxyChallenge ? "Proxy-Authorization: " : "Authorization: ", value.view(), "\r\n"});
}

int Registration::onSend(enum sip_transp transport, const struct sa *source, const struct sa *destination,
                         struct mbuf *message, void *arg)
{
    auto *self = static_cast<Registration *>(arg);
    // A socket bound to every address says so: the Contact names the one
    // that reaches the registrar.
    struct sa local = *source;
    if (!localAddressToward(*source, *destination, local))
        local = *source;
    // Kept because grantedExpires looks for this exact URI in the answer and stop names it again
    // to remove the binding.
    self->contact = "sip:" + self->card.registrar.user + "@" + addressText(local, true) +
        (transport == SIP_TRANSP_UDP ? "" : std::string(";transport=") + (transport == SIP_TRANSP_TLS ? "tls" : "tcp"));
    return mbuf_printf(message, "Contact: <%s>;expires=%u\r\n", self->contact.c_str(), self->expires);
}

void Registration::onResponse(int err, const struct sip_msg *msg, void *arg)
{
    static_cast<Registration *>(arg)->answered(err, msg);
}

void Registration::answered(int err, const struct sip_msg *msg)
{
    // On an error there is no message to read. The more telling causes are tried first: a TLS
    // refusal, then, on a timeout, answers from nextHop since sentAt that could not be read.
    if (err) {
        const std::string refused = tls.takeRefusal();
        if (!refused.empty())
            return failed(refused);
        if (const std::string dropped = unreadable.fromSince(nextHop, sentAt); err == ETIMEDOUT && !dropped.empty())
            return failed("o registrador respondeu, mas " + dropped);
        return failed(err == ETIMEDOUT ? "o registrador não respondeu" : "falha de transporte: " + errorText(err));
    }
    if (msg->scode < 200)
        return;
    if (msg->scode < 300) {
        const uint32_t granted = grantedExpires(msg);
        // A grant of 0 would set both timers to fire at once and send REGISTERs without pause.
        if (granted == 0)
            return failed("o registrador aceitou o REGISTER sem conceder tempo de registro");
        return succeeded(granted);
    }
    if (msg->scode == 401 || msg->scode == 407)
        return challenged(msg);
    if (msg->scode == 423) {
        const std::string minimum = headerValue(msg, SIP_HDR_MIN_EXPIRES);
        const uint32_t asked = uint32_t(std::strtoul(minimum.c_str(), nullptr, 10));
        // The new time must be longer than the one just asked for, so repeated 423 answers cannot
        // loop for ever, and at most a day. If 300 was asked and Min-Expires says 600, 600 is sent
        // now and in later refreshes. A missing header reads as 0 and ends in failed.
        if (asked > expires && asked <= 86400) {
            expires = asked;
            return send();
        }
    }
    failed("o registrador respondeu " + std::to_string(msg->scode) + " " + textOf(msg->reason));
}

void Registration::challenged(const struct sip_msg *msg)
{
    const bool proxy = msg->scode == 407;
    const ChallengeReading reading = chooseChallenge(
        challengesIn(msg, proxy ? SIP_HDR_PROXY_AUTHENTICATE : SIP_HDR_WWW_AUTHENTICATE));
    const std::optional<DigestChallenge> &chosen = reading.challenge;
    if (!chosen)
        return failed("o registrador pediu uma autenticação que não respondemos: " + reading.refusal + " (" +
                      std::to_string(msg->scode) + ")");
    if (!settings.passwordOf(card.registrar.account()))
        return failed("o registrador pediu senha, mas sip.secrets não tem a conta " + card.registrar.account());
    // A second challenge to the same attempt is a refused password, unless
    // it only says that our nonce went stale.
    if (challengesAnswered > 0 && !chosen->stale)
        return failed("o registrador recusou a senha da conta " + card.registrar.account() + " (" +
                      std::to_string(msg->scode) + ")");
    if (challengesAnswered >= MaxChallengesPerAttempt)
        return failed("o registrador desafiou " + std::to_string(challengesAnswered) +
                      " vezes seguidas sem aceitar a senha (" + std::to_string(msg->scode) + ")");
    challenge = chosen;
    proxyChallenge = proxy;
    ++challengesAnswered;
    // The count belongs to one nonce, so a new challenge starts it at 1. succeeded raises it, and
    // the next refresh reuses the nonce with 2.
    nonceCount = 1;
    cnonce = std::to_string(rand_u64());
    send();
}

// The answer may list the account's other devices too, so only the Contact equal to ours counts.
// Its own expires parameter goes first, then the Expires header, then the time we asked for.
uint32_t Registration::grantedExpires(const struct sip_msg *msg) const
{
    struct Search
    {
        const std::string *contact;
        std::optional<uint32_t> expires;
    } search{&contact, std::nullopt};
    sip_msg_hdr_apply(
        msg, true, SIP_HDR_CONTACT,
        [](const struct sip_hdr *hdr, const struct sip_msg *, void *arg) {
            auto *search = static_cast<Search *>(arg);
            struct sip_addr address {};
            struct pl value {};
            if (sip_addr_decode(&address, &hdr->val) != 0 || pl_strcasecmp(&address.auri, search->contact->c_str()) != 0)
                return false;
            if (msg_param_decode(&address.params, "expires", &value) == 0)
                search->expires = pl_u32(&value);
            return true;
        },
        &search);
    if (search.expires)
        return *search.expires;
    if (pl_isset(&msg->expires))
        return pl_u32(&msg->expires);
    return expires;
}

void Registration::succeeded(uint32_t granted)
{
    const bool changed = !current.registered || !announced;
    current.registered = true;
    current.reason.clear();
    current.expiresSeconds = granted;
    current.failures = 0;
    challengesAnswered = 0;
    ++nonceCount;
    // Seconds times 10 times the percentage gives milliseconds: 3600 s granted refreshes after
    // 3,060,000 ms, or 51 minutes, and lapses after 60. The 64-bit cast keeps large grants from
    // overflowing.
    tmr_start(&timer, uint64_t(granted) * 10 * RefreshPercent, onTimer, this);
    tmr_start(&lapseTimer, uint64_t(granted) * 1000, onLapse, this);
    // A refresh that merely renews the registration is not reported.
    if (changed) {
        announced = true;
        events.registrationChanged(current);
    }
}

void Registration::failed(const std::string &reason)
{
    tmr_cancel(&lapseTimer);
    current.registered = false;
    current.reason = reason;
    ++current.failures;
    challengesAnswered = 0;
    // The next attempt starts without credentials and waits for a fresh challenge.
    challenge.reset();
    // The wait doubles with each failure in a row: none after the first, one after the second, six
    // from the seventh on, capped at LastRetryMs.
    const unsigned doublings = unsigned(std::min<uint64_t>(current.failures - 1, 6));
    const uint64_t wait = std::min<uint64_t>(uint64_t(FirstRetryMs) << doublings, LastRetryMs);
    // Takes off a random 0 to 20 percent, so that cards which failed together do not all retry
    // together: 30,000 ms becomes 24,000 to 30,000.
    tmr_start(&timer, wait - wait * (rand_u16() % 201) / 1000, onTimer, this);
    announced = true;
    events.registrationChanged(current);
}

void Registration::onTimer(void *arg)
{
    // With a dialog in place the address already looked up is used again, for refreshes and
    // retries alike.
    auto *self = static_cast<Registration *>(arg);
    if (!self->dialog)
        return self->start();
    self->send();
}

// Leaves timer and request alone. With registered now false, a late success is reported as a
// change.
void Registration::onLapse(void *arg)
{
    auto *self = static_cast<Registration *>(arg);
    // The refresh is still under way: it may yet succeed.
    self->current.registered = false;
    self->current.reason = "o registro expirou sem renovação (o registrador não respondeu a tempo)";
    self->events.registrationChanged(self->current);
}

void Registration::stop()
{
    tmr_cancel(&timer);
    tmr_cancel(&lapseTimer);
    request = static_cast<struct sip_request *>(mem_deref(request));
    // Without a standing registration there is nothing to remove at the registrar.
    if (!current.registered || !dialog || contact.empty())
        return;
    const SecretBytes auth = authorization();
    // Not held: the stack answers it or times it out on its own.
    const int err = sip_drequestf(nullptr, stack, true, "REGISTER", dialog, 0, nullptr, nullptr, nullptr, nullptr,
                                  "%sContact: <%s>;expires=0\r\nExpires: 0\r\nContent-Length: 0\r\n\r\n", auth.c_str(),
                                  contact.c_str());
    if (err)
        LibreDiagnostics::note("SIP: o REGISTER de saída não pôde ser enviado");
    current.registered = false;
}

} // namespace TarvikSip
