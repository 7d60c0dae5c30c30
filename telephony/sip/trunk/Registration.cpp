#include "Registration.h"

#include "LibreDiagnostics.h"
#include "PlText.h"
#include "SipAddress.h"
#include "SipMessageText.h"
#include "SipTls.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace TarvikSip {

namespace {

// Refreshed when this share of the granted time has passed.
constexpr uint32_t RefreshPercent = 85;

// The values of one kind of challenge header, as offered.
std::vector<std::string> challengesIn(const struct sip_msg *msg, enum sip_hdrid header)
{
    std::vector<std::string> found;
    sip_msg_hdr_apply(
        msg, true, header,
        [](const struct sip_hdr *hdr, const struct sip_msg *, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(textOf(hdr->val));
            return false;
        },
        &found);
    return found;
}

SocketAddress socketAddressOf(const struct sa &address)
{
    return {ipOf(address), sa_port(&address)};
}

std::optional<SocketAddress> reflexiveOf(const struct sip_msg *msg)
{
    const std::optional<struct sa> reflexive = reflexiveAddress(msg);
    return reflexive ? std::optional<SocketAddress>(socketAddressOf(*reflexive)) : std::nullopt;
}

// sip.public_address on our port for transport: what a router forwards to us.
std::optional<SocketAddress> forwardedAddress(const SipSettings &settings, Transport transport)
{
    if (!settings.publicAddress)
        return std::nullopt;
    return SocketAddress{*settings.publicAddress, settings.listenPort(transport)};
}

} // namespace

Registration::Registration(const CardRegistration &card, const SipSettings &settings, struct sip *stack, SipTls &tls,
                           SipResolver &resolver, const UnreadableAnswers &unreadable, SipLineEvents &events)
    : card(card)
    , settings(settings)
    , stack(stack)
    , tls(tls)
    , resolver(resolver)
    , unreadable(unreadable)
    , events(events)
    , keepalive(
          stack, settings, [this](const std::string &reason) { linkLost(reason); },
          [this](const struct sa &reflexive) { seenAt(reflexive); })
    , contact(card.registrar.user)
{
    tmr_init(&retryTimer);
    tmr_init(&refreshTimer);
    tmr_init(&lapseTimer);
    tmr_init(&answerTimer);
    current.card = card.card;
    current.account = card.registrar.account();
    current.registrar = card.registrar.text();
    current.reason = "registrando";
}

Registration::~Registration()
{
    tmr_cancel(&retryTimer);
    tmr_cancel(&refreshTimer);
    tmr_cancel(&lapseTimer);
    tmr_cancel(&answerTimer);
    cancelRequest();
}

const SipUri &Registration::target() const
{
    return settings.outboundProxy ? *settings.outboundProxy : card.registrar;
}

void Registration::start()
{
    lookUp();
}

// Every attempt looks the name up again: a provider moves its servers.
void Registration::lookUp()
{
    lookup = resolver.resolve(target(), settings.listen, [this](ResolvedTargets found) { looked(std::move(found)); });
}

void Registration::looked(ResolvedTargets found)
{
    // Without an answer from DNS a refresh keeps to the server in use.
    if (!found.failure.empty())
        return servers.inUse() ? send() : failed(found.failure);
    follow(servers.found(std::move(found.targets), tmr_jiffies() + found.validForMs),
           "o nome não aponta mais para este servidor");
}

void Registration::tryServer()
{
    keepalive.stop();
    const ServerTarget &server = *servers.current();
    digest.emplace(card.digest, "card." + std::to_string(card.card) + ".digest");
    contact.restart(forwardedAddress(settings, server.transport));
    expires = RequestedExpires;
    if (const std::string problem = prepareDialog(server); !problem.empty())
        return failed(problem);
    send();
}

// The request goes to the server's address through a route, so that the
// stack needs no resolver of its own; the URIs keep the names we were given,
// and TLS checks the certificate against the name.
std::string Registration::prepareDialog(const ServerTarget &server)
{
    const struct sa address = saOf({server.address, server.port});
    // The stack writes it as <ROUTE;lr>.
    std::string route = "sip:" + addressText(address, true);
    if (server.transport != Transport::Udp)
        route += std::string(";transport=") + transportName(server.transport);
    SipUri registrar = card.registrar;
    registrar.user.clear();
    requestUri = registrar.text();
    const std::string aor = "sip:" + card.registrar.account();
    nextHop = address;
    const char *routes[] = {route.c_str()};
    const int err = sip_dialog_alloc(out(dialog), requestUri.c_str(), aor.c_str(), nullptr, aor.c_str(), routes, 1);
    return err ? "não foi possível preparar o REGISTER: " + errorText(err) : std::string();
}

void Registration::send()
{
    cancelRequest();
    const SecretBytes *password = settings.passwordOf(card.registrar.account());
    const SecretBytes auth = password ? digest->authorization(card.registrar.user, password->view(), "REGISTER",
                                                              requestUri, {})
                                      : SecretBytes();
    sentAt = tmr_jiffies();
    const int err = sip_drequestf(&request, stack, true, "REGISTER", dialog.get(), 0, nullptr, onSend, onResponse,
                                  this, "%sExpires: %u\r\nContent-Length: 0\r\n\r\n", auth.c_str(), expires);
    if (err)
        return serverFailed("o REGISTER não pôde ser enviado: " + errorText(err));
    tmr_start(&answerTimer, settings.serverAnswerMs, onNoAnswer, this);
}

void Registration::onNoAnswer(void *arg)
{
    auto *self = static_cast<Registration *>(arg);
    self->cancelRequest();
    if (const std::string refused = self->tls.takeRefusal(); !refused.empty())
        return self->failed(refused);
    // Only the deadline ends the attempt here: anyone can forge a datagram
    // from the server's address.
    if (const std::string dropped = self->unreadable.fromSince(self->nextHop, self->sentAt); !dropped.empty())
        return self->failed("o registrador respondeu, mas " + dropped);
    self->serverFailed("o servidor não respondeu em " + std::to_string(self->settings.serverAnswerMs / 1000) + " s");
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
    const std::string &ours = self->contact.sentFrom(socketAddressOf(local), transportOf(transport));
    int err = mbuf_printf(message, "Contact: <%s>;expires=%u\r\n", ours.c_str(), self->expires);
    if (const std::string &stale = self->contact.stale(); !err && !stale.empty())
        err = mbuf_printf(message, "Contact: <%s>;expires=0\r\n", stale.c_str());
    return err;
}

void Registration::onResponse(int err, const struct sip_msg *msg, void *arg)
{
    static_cast<Registration *>(arg)->answered(err, msg);
}

void Registration::answered(int err, const struct sip_msg *msg)
{
    // A provisional answer stops nothing: over UDP anyone can forge one.
    if (!err && msg->scode < 200)
        return;
    tmr_cancel(&answerTimer);
    if (err) {
        cancelRequest();
        if (const std::string refused = tls.takeRefusal(); !refused.empty())
            return failed(refused);
        if (const std::string dropped = unreadable.fromSince(nextHop, sentAt); err == ETIMEDOUT && !dropped.empty())
            return failed("o registrador respondeu, mas " + dropped);
        return serverFailed(err == ETIMEDOUT ? "o servidor não respondeu" : "falha de transporte: " + errorText(err));
    }
    if (msg->scode < 300) {
        const uint32_t granted = grantedExpires(msg);
        if (granted == 0)
            return failed("o registrador aceitou o REGISTER sem conceder tempo de registro");
        return succeeded(granted, msg);
    }
    if (msg->scode == 401 || msg->scode == 407)
        return challenged(msg);
    if (msg->scode == 423) {
        const std::string minimum = headerValue(msg, SIP_HDR_MIN_EXPIRES);
        const uint32_t asked = uint32_t(std::strtoul(minimum.c_str(), nullptr, 10));
        if (asked > expires && asked <= 86400) {
            expires = asked;
            return send();
        }
    }
    const std::string answer = "o registrador respondeu " + std::to_string(msg->scode) + " " + textOf(msg->reason);
    // The server is out of service for now; another may not be.
    if (msg->scode == 503)
        return serverFailed(answer);
    failed(answer);
}

void Registration::challenged(const struct sip_msg *msg)
{
    const bool proxy = msg->scode == 407;
    const std::string problem =
        digest->challenged(msg->scode, challengesIn(msg, proxy ? SIP_HDR_PROXY_AUTHENTICATE : SIP_HDR_WWW_AUTHENTICATE),
                           card.registrar.account(), settings.passwordOf(card.registrar.account()) != nullptr);
    if (!problem.empty())
        return failed(problem);
    send();
}

uint32_t Registration::grantedExpires(const struct sip_msg *msg) const
{
    struct Search
    {
        const std::string *contact;
        std::optional<uint32_t> expires;
    } search{&contact.text(), std::nullopt};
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

void Registration::succeeded(uint32_t granted, const struct sip_msg *msg)
{
    cancelRequest();
    // The server sees us at another address than our Contact: that one is
    // registered instead, and ours let go, before anything is announced.
    if (contact.answered(reflexiveOf(msg), transportOf(msg->tp)))
        return send();
    const ServerTarget &server = *servers.current();
    const std::string seen = contact.shownAddress();
    // A new server or a new public address is told too: calls now come
    // another way.
    const bool changed = !current.registered || !announced || current.server.address != server.address.text() ||
        current.server.port != server.port || current.publicAddress != seen;
    current.registered = true;
    current.reason.clear();
    current.expiresSeconds = granted;
    current.failures = 0;
    current.server = {server.name, server.address.text(), server.port, transportName(server.transport)};
    current.publicAddress = seen;
    servers.accepted();
    digest->attemptSucceeded();
    tmr_start(&refreshTimer, uint64_t(granted) * 10 * RefreshPercent, onRefresh, this);
    tmr_start(&lapseTimer, uint64_t(granted) * 1000, onLapse, this);
    if (changed) {
        announced = true;
        events.registrationChanged(current);
    }
    // Last: a keep-alive that cannot start is a lost link at once.
    if (!keepalive.running())
        keepalive.start(msg, dialog.get());
}

void Registration::serverFailed(const std::string &reason)
{
    leaveServer(servers.failed(tmr_jiffies()), reason);
}

void Registration::linkLost(const std::string &reason)
{
    leaveServer(servers.lost(tmr_jiffies()), reason);
}

// The lapse timer runs on: a failover that outlasts the time granted is a
// lapse, and the alarm rises then.
void Registration::leaveServer(const TrunkServers::Step &step, const std::string &reason)
{
    tmr_cancel(&refreshTimer);
    keepalive.stop();
    cancelRequest();
    follow(step, reason);
}

void Registration::follow(const TrunkServers::Step &step, const std::string &reason)
{
    const bool tryingAnother = step.next == TrunkServers::Next::Register;
    if (step.left)
        events.serverFailed(current, step.left->text(), reason,
                            tryingAnother ? servers.current()->text() : std::string());
    switch (step.next) {
    case TrunkServers::Next::Register:
        return tryServer();
    case TrunkServers::Next::Refresh:
        return send();
    case TrunkServers::Next::LookUp:
        return lookUp();
    case TrunkServers::Next::GiveUp:
        return failed(reason);
    }
}

// What a keep-alive's answer says of us: a router that gave us another
// port (or address) needs the new one registered now, or calls stop.
void Registration::seenAt(const struct sa &reflexive)
{
    if (current.registered && !request && contact.seen(socketAddressOf(reflexive)))
        send();
}

void Registration::failed(const std::string &reason)
{
    tmr_cancel(&refreshTimer);
    tmr_cancel(&lapseTimer);
    tmr_cancel(&answerTimer);
    keepalive.stop();
    cancelRequest();
    servers.release();
    current.registered = false;
    current.reason = reason;
    current.server = {};
    current.publicAddress.clear();
    ++current.failures;
    if (digest)
        digest->attemptFailed();
    const unsigned doublings = unsigned(std::min<uint64_t>(current.failures - 1, 6));
    const uint64_t wait = std::min<uint64_t>(uint64_t(FirstRetryMs) << doublings, LastRetryMs);
    tmr_start(&retryTimer, wait - wait * (rand_u16() % 201) / 1000, onRetry, this);
    announced = true;
    events.registrationChanged(current);
}

void Registration::onRetry(void *arg)
{
    static_cast<Registration *>(arg)->lookUp();
}

// A refresh goes to the server in use; once its records' time to live has
// run out, the name is looked up again first.
void Registration::onRefresh(void *arg)
{
    auto *self = static_cast<Registration *>(arg);
    if (self->servers.expired(tmr_jiffies()))
        return self->lookUp();
    self->send();
}

void Registration::onLapse(void *arg)
{
    auto *self = static_cast<Registration *>(arg);
    // The refresh is still under way: it may yet succeed.
    self->servers.release();
    self->current.registered = false;
    self->current.reason = "o registro expirou sem renovação (o registrador não respondeu a tempo)";
    self->events.registrationChanged(self->current);
}

// The transport too: cards of one provider may register at one server over
// UDP and TCP, each seen at its own public port.
bool Registration::isServerInUse(const struct sa &source, Transport transport) const
{
    return current.registered && servers.isCurrent(ipOf(source), transport);
}

const ServerTarget *Registration::serverInUse() const
{
    return current.registered ? servers.current() : nullptr;
}

bool Registration::dials(const struct sa &peer, Transport transport) const
{
    return servers.lists({ipOf(peer).unmapped(), sa_port(&peer)}, transport);
}

std::optional<struct sa> Registration::publicAddress() const
{
    if (const std::optional<SocketAddress> address = contact.publicAddress())
        return saOf(*address);
    return std::nullopt;
}

void Registration::stop()
{
    tmr_cancel(&retryTimer);
    tmr_cancel(&refreshTimer);
    tmr_cancel(&lapseTimer);
    tmr_cancel(&answerTimer);
    keepalive.stop();
    lookup.reset();
    cancelRequest();
    if (!current.registered || !dialog || contact.text().empty())
        return;
    const SecretBytes *password = settings.passwordOf(card.registrar.account());
    const SecretBytes auth = password && digest ? digest->authorization(card.registrar.user, password->view(),
                                                                        "REGISTER", requestUri, {})
                                                : SecretBytes();
    // Not held: the stack answers it or times it out on its own.
    const int err = sip_drequestf(nullptr, stack, true, "REGISTER", dialog.get(), 0, nullptr, nullptr, nullptr, nullptr,
                                  "%sContact: <%s>;expires=0\r\nExpires: 0\r\nContent-Length: 0\r\n\r\n", auth.c_str(),
                                  contact.text().c_str());
    if (err)
        LibreDiagnostics::note("SIP: o REGISTER de saída não pôde ser enviado");
    servers.release();
    current.registered = false;
}

void Registration::cancelRequest()
{
    request = static_cast<struct sip_request *>(mem_deref(request));
}

} // namespace TarvikSip
