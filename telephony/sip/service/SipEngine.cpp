#include "SipEngine.h"

#include "AdvertisedAddress.h"
#include "LibreDiagnostics.h"
#include "SipAddress.h"
#include "SipMessageText.h"
#include "StackTables.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace TarvikSip {

namespace {

// How long close() waits for callers to answer our BYEs, then for the stack
// to let go once every call and transaction is ended by force.
constexpr uint64_t CloseGraceMs = 1500;
constexpr uint64_t CloseForcedMs = 400;
constexpr uint32_t SessionTableSize = 256;

int highestPort(const std::vector<int> &ports)
{
    return ports.empty() ? 0 : *std::max_element(ports.begin(), ports.end());
}

// A 3xx to an INVITE, read from the bytes libre is about to read; null for
// anything else.
LibreHandle<struct sip_msg> redirectOfInvite(const uint8_t *bytes, size_t size)
{
    constexpr std::string_view Redirect = "SIP/2.0 3";
    if (size < Redirect.size() || std::string_view(reinterpret_cast<const char *>(bytes), Redirect.size()) != Redirect)
        return nullptr;
    LibreHandle<struct mbuf> copy(mbuf_alloc(size));
    LibreHandle<struct sip_msg> msg;
    if (!copy || mbuf_write_mem(copy.get(), bytes, size))
        return nullptr;
    copy->pos = 0;
    if (sip_msg_decode(out(msg), copy.get()))
        return nullptr;
    return pl_strcmp(&msg->cseq.met, "INVITE") == 0 ? std::move(msg) : nullptr;
}

void showRedirect(const std::vector<std::unique_ptr<SipLine>> &lines, const uint8_t *bytes, size_t size)
{
    const LibreHandle<struct sip_msg> redirect = redirectOfInvite(bytes, size);
    if (!redirect)
        return;
    for (const std::unique_ptr<SipLine> &line : lines) {
        if (line && line->seesRedirect(*redirect))
            return;
    }
}

} // namespace

SipEngine::SipEngine(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events)
    : settings(settings)
    , events(events)
    , rtpPorts(settings.rtpPorts)
    , context{this->settings, events, rtpPorts, nullptr, nullptr, {}}
    , lineByPort(std::size_t(highestPort(ports)) + 1)
    , screen(
          this->settings, events, registrations,
          [this](const struct sa &peer, const struct sa &local) { return portHunt.carriesCall(peer, local); },
          [this](const struct sa &peer) {
              return std::any_of(registrations.begin(), registrations.end(),
                                 [&](const auto &registration) { return registration->dials(peer, Transport::Tls); });
          },
          [this] { return portHunt.huntPorts(); })
    , portHunt(
          context, [this](int port) { return lineFor(port); }, registrations, highestPort(ports))
    , mixClock([this](int port) { return lineFor(port); }, highestPort(ports), settings.echoMedia)
{
    tmr_init(&graceTimer);
    tmr_init(&forcedTimer);
    tmr_init(&finishTimer);
    context.publicAddressFor = [this](const struct sip_msg *msg) {
        return advertisedAddressFor(msg, registrations, this->settings);
    };
    for (int port : ports) {
        if (port >= 1)
            lineByPort[static_cast<std::size_t>(port)] = std::make_unique<SipLine>(port, context);
    }
    for (const CardRegistration &card : this->settings.registrations)
        credentials[card.card] = std::make_unique<CallCredentials>(this->settings, card);
}

SipEngine::~SipEngine()
{
    mixClock.stop();
    screen.stopSweeping();
    tmr_cancel(&graceTimer);
    tmr_cancel(&forcedTimer);
    tmr_cancel(&finishTimer);
    registrations.clear();
    lineByPort.clear();
    // Sessions the lines let go may still wait for an ACK or a BYE's answer.
    sipsess_close_all(sessions.get());
    screen.dropListeners();
    sessions.reset();
    context.sessions = nullptr;
    if (stack && ownsStack) {
        sip_close(stack, true);
        mem_deref(stack);
    }
}

std::string SipEngine::open()
{
    const std::string address = listenText(settings.listen);
    // The stack looks up by name (RFC 3263) the in-dialog targets a proxy
    // gives by name; registrations choose their servers themselves.
    // Its hash tables sized for the lines and a flood's transactions.
    const StackTableSizes tables = stackTableSizes(lineByPort.size(), settings);
    int err = sip_alloc(&stack, resolver.dnsClient(), tables.clientTransactions, tables.serverTransactions,
                        tables.connections, "tarvik", onStackClosed, this);
    if (!err) {
        ownsStack = true;
        context.stack = stack;
        err = listen();
    }
    if (err)
        return "não foi possível iniciar o SIP em " + address + ": " + errorText(err);
    if (settings.listensOn(Transport::Tls)) {
        const TarvikBoard::Result<std::vector<std::string>> names = tlsNames(settings);
        if (!names)
            return names.reason().toStdString();
        if (const std::string failed = tls.open(settings, names->empty() ? dialledNames(settings) : *names);
            !failed.empty())
            return failed;
    }
    // OpenSSL holds the key now, in its secure heap: our copy goes.
    settings.tlsIdentity.reset();
    for (ListenAddress &listen : settings.listen) {
        if (const std::string failed = addTransport(listen); !failed.empty())
            return failed;
    }
    screen.sendSelfProbe();
    mixClock.start();
    screen.startSweeping();
    return {};
}

// The screen's gate goes first: no other part of the stack sees a
// stranger's request. The last listeners take what nothing else would. The
// trace handler tells the screen's datagram guard which datagrams libre read,
// and shows the lines a 3xx before libre follows it: no handler of libre's does.
int SipEngine::listen()
{
    sip_set_trace_handler(stack,
                          [](bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *bytes,
                             size_t size, void *arg) {
                              if (sent)
                                  return;
                              auto *engine = static_cast<SipEngine *>(arg);
                              engine->screen.messageRead(bytes);
                              showRedirect(engine->lineByPort, bytes, size);
                          });
    int err = screen.openGate(stack);
    if (!err)
        err = sipsess_listen(out(sessions), stack, SessionTableSize, PortHunt::onInvite, &portHunt);
    context.sessions = sessions.get();
    if (!err)
        err = screen.openLastListeners();
    return err;
}

// A port of 0 in listen becomes the one bound.
std::string SipEngine::addTransport(ListenAddress &listen)
{
    const std::string address = listen.text();
    const struct sa local = saOf(listen.address);
    // libre binds its SIP sockets to one address only, and says no more
    // than "Invalid argument" to a wildcard.
    if (sa_is_any(&local))
        return "sip.listen: " + address +
            " é um curinga, que a pilha SIP não abre; escreva um endereço desta máquina (ex.: udp:10.1.1.20:5060)";
    const ConnectionGate::Listeners before = ConnectionGate::listeningSockets();
    int err = 0;
    switch (listen.transport) {
    case Transport::Udp:
        err = sip_transp_add(stack, SIP_TRANSP_UDP, &local);
        break;
    case Transport::Tcp:
        err = sip_transp_add(stack, SIP_TRANSP_TCP, &local);
        break;
    case Transport::Tls:
        err = sip_transp_add(stack, SIP_TRANSP_TLS, &local, tls.context());
        break;
    }
    if (err == EADDRINUSE)
        return "o endereço SIP " + address +
            " já está em uso: encerre o programa que o ocupa ou escolha outro em sip.listen";
    if (err == EADDRNOTAVAIL)
        return "o endereço SIP " + address + " não pertence a esta máquina: corrija sip.listen";
    if (err)
        return "não foi possível abrir o endereço SIP " + address + ": " + errorText(err);
    if (listen.transport == Transport::Udp) {
        struct sa bound;
        if (listen.address.port == 0 && sip_transp_laddr(stack, &bound, SIP_TRANSP_UDP, &local) == 0)
            listen.address.port = sa_port(&bound);
        // Before the first datagram is read: a stranger's flood never
        // reaches libre. Else the first request brings the socket.
        if (!screen.guardSocket(stack, local, listen.text()))
            LibreDiagnostics::note("SIP: socket UDP vigiado só a partir do primeiro pedido");
        return {};
    }
    // Without the gate, strangers' connections would reach libre.
    const uint16_t port = screen.guardConnections(before, listen);
    if (port == 0)
        return "não foi possível vigiar as conexões de " + address + ": o endereço SIP não foi aberto";
    listen.address.port = port;
    return {};
}

void SipEngine::close(std::function<void()> finished)
{
    whenClosed = std::move(finished);
    closing = true;
    portHunt.stop();
    mixClock.stop();
    screen.stopSweeping();
    for (auto &registration : registrations)
        registration->stop();
    registrations.clear();
    for (auto &line : lineByPort) {
        if (line)
            line->release(480, "o driver parou");
    }
    // Gives up our reference: onStackClosed runs once the sessions still
    // saying BYE have let go of the stack too.
    ownsStack = false;
    tmr_start(&graceTimer, CloseGraceMs, onGraceOver, this);
    sip_close(stack, false);
}

void SipEngine::onStackClosed(void *arg)
{
    // Called from inside the stack's destructor: the stack is released
    // later, once this returns.
    auto *engine = static_cast<SipEngine *>(arg);
    tmr_cancel(&engine->graceTimer);
    tmr_cancel(&engine->forcedTimer);
    tmr_start(
        &engine->finishTimer, 0, [](void *arg) { static_cast<SipEngine *>(arg)->finishClose(); }, engine);
}

void SipEngine::onGraceOver(void *arg)
{
    // Callers that did not answer our BYE, and calls still waiting for an
    // ACK: every session and transaction ends now, which lets the stack go.
    auto *engine = static_cast<SipEngine *>(arg);
    tmr_start(&engine->forcedTimer, CloseForcedMs, onCloseAbandoned, engine);
    sipsess_close_all(engine->sessions.get());
    sip_close(engine->stack, true);
}

void SipEngine::onCloseAbandoned(void *arg)
{
    // Something still holds the stack: its sockets close regardless, so that
    // the address is free for the next start, and the loop ends.
    auto *engine = static_cast<SipEngine *>(arg);
    LibreDiagnostics::note("SIP: a pilha não se liberou ao parar");
    engine->screen.dropListeners();
    sip_transp_flush(engine->stack);
    engine->stack = nullptr;
    engine->context.stack = nullptr;
    if (engine->whenClosed)
        engine->whenClosed();
}

void SipEngine::finishClose()
{
    screen.dropListeners();
    sessions.reset();
    context.sessions = nullptr;
    // The reference the stack's destructor took back is the last one.
    sip_close(stack, true);
    stack = static_cast<struct sip *>(mem_deref(stack));
    context.stack = nullptr;
    if (whenClosed)
        whenClosed();
}

void SipEngine::abandonCalls(const std::string &why)
{
    for (auto &line : lineByPort) {
        if (line && line->state() != CallState::Idle)
            line->fail(why);
    }
}

SipLine *SipEngine::lineFor(int port) const
{
    if (port < 1 || static_cast<std::size_t>(port) >= lineByPort.size())
        return nullptr;
    return lineByPort[static_cast<std::size_t>(port)].get();
}

void SipEngine::startRegistrations()
{
    if (closing || !registrations.empty())
        return;
    for (const CardRegistration &card : settings.registrations) {
        registrations.push_back(
            std::make_unique<Registration>(card, settings, stack, tls, resolver, screen.unreadableAnswers(), events));
        registrations.back()->start();
    }
}

void SipEngine::setNumber(int port, const std::string &number)
{
    portHunt.setNumber(port, number);
}

// A command posted before its call ended runs after: the line may be idle,
// or hold the next call, which the command must not touch.
SipLine *SipEngine::lineHolding(const char *command, int port, TarvikBoard::LineCallId call) const
{
    SipLine *line = lineFor(port);
    if (!line || line->call() == call)
        return line;
    const TarvikBoard::LineCallId current = line->call();
    std::string reason = "a chamada " + std::to_string(std::uint64_t(call)) + " já terminou";
    if (current != TarvikBoard::LineCallId::None)
        reason += "; a porta " + std::to_string(port) + " tem agora a chamada " +
            std::to_string(std::uint64_t(current));
    events.commandDropped(command, port, call, reason);
    return nullptr;
}

void SipEngine::answer(int port, TarvikBoard::LineCallId call)
{
    if (SipLine *line = lineHolding("answer", port, call))
        line->answer();
}

void SipEngine::release(int port, TarvikBoard::LineCallId call)
{
    if (SipLine *line = lineHolding("release", port, call))
        line->release(486, "o console desligou");
}

const Registration *SipEngine::registrationOf(int port) const
{
    for (const auto &registration : registrations) {
        const std::vector<int> &cardPorts = registration->ports();
        if (std::find(cardPorts.begin(), cardPorts.end(), port) != cardPorts.end())
            return registration.get();
    }
    return nullptr;
}

namespace {

std::string transportParameter(Transport transport)
{
    return transport == Transport::Udp ? std::string() : std::string(";transport=") + transportName(transport);
}

} // namespace

// A number goes to the server the card is registered at, from the address
// that server sees; a URI to its host, or through sip.outbound_proxy.
TarvikBoard::Result<DialRequest> SipEngine::dialRequest(int port, const DialTarget &target) const
{
    const Registration *registration = registrationOf(port);
    const ServerTarget *server = registration ? registration->serverInUse() : nullptr;
    if (target.throughRegistration && server == nullptr)
        return TarvikBoard::fail(QStringLiteral("a placa da porta %1 não está registrada agora: o número é discado "
                                                "pelo registro dela")
                                     .arg(port));
    DialRequest request;
    request.target = target;
    Transport transport = target.transport;
    if (target.throughRegistration) {
        transport = server->transport;
        request.route = "sip:" + SocketAddress{server->address, server->port}.text() + transportParameter(transport);
    } else if (settings.outboundProxy) {
        transport = settings.outboundProxy->transport;
        request.route = settings.outboundProxy->text();
    }
    const auto listen =
        std::find_if(settings.listen.begin(), settings.listen.end(),
                     [transport](const ListenAddress &address) { return address.transport == transport; });
    if (listen == settings.listen.end())
        return TarvikBoard::fail(QStringLiteral("a chamada iria por %1, mas sip.listen não tem um endereço %2:")
                                     .arg(QString::fromLatin1(transportName(transport)).toUpper(),
                                          QLatin1String(transportName(transport))));
    request.transport = transport;
    request.local = saOf(listen->address);
    sa_set_port(&request.local, 0);
    const std::optional<struct sa> publicAddress =
        target.throughRegistration ? registration->publicAddress() : std::nullopt;
    request.advertised = publicAddress.value_or(request.local);
    sa_set_port(&request.advertised, 0);
    struct sa signalling = request.advertised;
    sa_set_port(&signalling, listen->address.port);
    const std::string ourAddress = addressText(signalling, true);
    request.from = "sip:" + target.fromUser + "@" + (target.fromDomain.empty() ? ourAddress : target.fromDomain);
    request.contactUser = publicAddress
        ? "sip:" + std::to_string(port) + "@" + ourAddress + transportParameter(transport)
        : std::to_string(port);
    // The card's password answers only the servers the card already trusts
    // with it: its registrar's, or the outbound proxy its REGISTER goes
    // through. A URI's own host could be anyone, and a digest answer can be
    // cracked offline.
    if (registration != nullptr && (target.throughRegistration || settings.outboundProxy)) {
        request.auth = CallCredentials::answer;
        request.authArg = credentials.at(registration->status().card).get();
    }
    return request;
}

// The record of a call that never left is written here: no line took it.
void SipEngine::dial(int port, const DialTarget &target, TarvikBoard::LineCallId call, DialEvents &dialEvents)
{
    CallRecord record;
    record.started = std::chrono::system_clock::now();
    record.port = port;
    record.number = portHunt.number(port);
    record.called = target.requestUri;
    record.direction = CallDirection::Outgoing;
    SipLine *line = lineFor(port);
    TarvikBoard::Result<DialRequest> request = TarvikBoard::fail(QStringLiteral("o driver parou"));
    if (line == nullptr)
        request = TarvikBoard::fail(QStringLiteral("a porta %1 não é uma linha SIP").arg(port));
    else if (line->state() != CallState::Idle)
        request = TarvikBoard::fail(
            QStringLiteral("a linha SIP %1 ainda tem uma chamada: espere ela terminar").arg(port));
    else if (!closing)
        request = dialRequest(port, target);
    if (!request) {
        const DialFailure failure = unplacedDial(request.reason().toStdString());
        record.ended = std::chrono::system_clock::now();
        record.reason = failure.reason;
        events.callRecorded(record);
        dialEvents.dialFailed(port, failure);
        return;
    }
    record.callerUri = request->from;
    if (const ServerTarget *server = target.throughRegistration ? registrationOf(port)->serverInUse() : nullptr)
        record.server = server->text();
    line->dial(*request, call, dialEvents, std::move(record));
}

void SipEngine::setRooms(const TarvikBoard::RoomMembers &rooms)
{
    mixClock.setRooms(rooms);
}

SipStats SipEngine::stats() const
{
    SipStats result;
    for (std::size_t port = 1; port < lineByPort.size(); ++port) {
        if (!lineByPort[port])
            continue;
        result.lines.push_back(lineByPort[port]->stats());
        result.lines.back().number = portHunt.number(int(port));
    }
    screen.addStats(result);
    result.diagnostics = LibreDiagnostics::counts();
    result.clockLatenessMs = mixClock.lateness();
    result.rooms = mixClock.roomStats();
    for (const auto &registration : registrations)
        result.registrations.push_back(registration->status());
    return result;
}

} // namespace TarvikSip
