#include "SipEngine.h"

#include "CallerText.h"
#include "LibreDiagnostics.h"
#include "SipAddress.h"
#include "SipHeaders.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace TarvikSip {

namespace {

constexpr uint64_t TickMs = 20;
// Behind by more than this, the clock skips ahead instead of catching up in
// a burst of frames.
constexpr uint64_t MaxCatchUpMs = 200;
constexpr std::size_t LatenessBuckets = 101;
// How long close() waits for callers to answer our BYEs, then for the stack
// to let go once every call and transaction is ended by force.
constexpr uint64_t CloseGraceMs = 1500;
constexpr uint64_t CloseForcedMs = 400;
constexpr uint32_t SessionTableSize = 256;
constexpr uint64_t SweepMs = 1000;

constexpr const char *AcceptedBodies = "application/sdp, application/dtmf-relay, application/dtmf";

bool isMethod(const struct sip_msg *msg, const char *method)
{
    return pl_strcmp(&msg->met, method) == 0;
}

// Every Require header's tags we lack, or empty.
std::string unsupportedRequirements(const struct sip_msg *msg)
{
    std::string unsupported;
    sip_msg_hdr_apply(
        msg, true, SIP_HDR_REQUIRE,
        [](const struct sip_hdr *header, const struct sip_msg *, void *arg) {
            auto *found = static_cast<std::string *>(arg);
            const std::string tags = unsupportedOptions(std::string_view(header->val.p, header->val.l));
            if (!tags.empty())
                *found += (found->empty() ? "" : ", ") + tags;
            return false;
        },
        &unsupported);
    return unsupported;
}

} // namespace

SipEngine::SipEngine(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events)
    : settings(settings)
    , events(events)
    , rtpPorts(settings.rtpPorts)
    , context{this->settings, events, rtpPorts}
    , strangers(events)
    , lateness(LatenessBuckets, 0)
{
    tmr_init(&clock);
    tmr_init(&sweepTimer);
    tmr_init(&graceTimer);
    tmr_init(&forcedTimer);
    tmr_init(&finishTimer);
    const int portCount = ports.empty() ? 0 : *std::max_element(ports.begin(), ports.end());
    lines.resize(static_cast<std::size_t>(portCount) + 1);
    numbers.resize(lines.size());
    callSources.resize(lines.size());
    for (int port : ports) {
        if (port >= 1)
            lines[static_cast<std::size_t>(port)] = std::make_unique<SipLine>(port, context);
    }
    mixer = RoomMixer(portCount);
    heard.assign(lines.size(), nullptr);
    toSend.resize(lines.size());
}

SipEngine::~SipEngine()
{
    tmr_cancel(&clock);
    tmr_cancel(&sweepTimer);
    tmr_cancel(&graceTimer);
    tmr_cancel(&forcedTimer);
    tmr_cancel(&finishTimer);
    registrations.clear();
    lines.clear();
    // Sessions the lines let go may still wait for an ACK or a BYE's answer.
    sipsess_close_all(context.sessions);
    dropListeners();
    context.sessions = static_cast<struct sipsess_sock *>(mem_deref(context.sessions));
    if (stack && ownsStack) {
        sip_close(stack, true);
        mem_deref(stack);
    }
}

void SipEngine::dropListeners()
{
    // Our helper goes before the socket it watches, which would free it too.
    datagramGuard = static_cast<struct udp_helper *>(mem_deref(datagramGuard));
    gate = static_cast<struct sip_lsnr *>(mem_deref(gate));
    lastRequestListener = static_cast<struct sip_lsnr *>(mem_deref(lastRequestListener));
    lastResponseListener = static_cast<struct sip_lsnr *>(mem_deref(lastResponseListener));
}

std::string SipEngine::open()
{
    const std::string address = listenText(settings.listen);
    int err = sip_alloc(&stack, nullptr, 32, 32, 32, "tarvik", onStackClosed, this);
    if (err)
        return "não foi possível iniciar o SIP em " + address + ": " + errorText(err);
    ownsStack = true;
    context.stack = stack;
    // The gate goes first: no other part of the stack sees a stranger's
    // request. The last listeners take what nothing else would.
    err = sip_listen(&gate, stack, true, onRequest, this);
    if (!err)
        err = sipsess_listen(&context.sessions, stack, SessionTableSize, onInvite, this);
    if (!err)
        err = sip_listen(&lastRequestListener, stack, true, onUnhandledRequest, this);
    if (!err)
        err = sip_listen(&lastResponseListener, stack, false, onUnhandledResponse, this);
    if (err)
        return "não foi possível iniciar o SIP em " + address + ": " + errorText(err);
    if (settings.listensOn(Transport::Tls)) {
        if (const std::string failed = tls.open(settings, dialledNames(settings)); !failed.empty())
            return failed;
    }
    // OpenSSL holds the key now, in its secure heap: our copy goes.
    settings.tlsIdentity.reset();
    connectionGate = std::make_unique<ConnectionGate>(
        settings, [this](const struct sa &peer, const struct sa &local) { return carriesCall(peer, local); },
        [this](const std::string &address, const std::string &connection, int status, const std::string &reason) {
            strangers.refused(address, connection, status, reason, tmr_jiffies());
        });
    for (ListenAddress &listen : settings.listen) {
        if (const std::string failed = addTransport(listen); !failed.empty())
            return failed;
    }
    sendSelfProbe();
    nextTick = tmr_jiffies() + TickMs;
    scheduleTick();
    tmr_start(&sweepTimer, SweepMs, onSweep, this);
    return {};
}

// A port of 0 in listen becomes the one bound.
std::string SipEngine::addTransport(ListenAddress &listen)
{
    const std::string address = listen.text();
    const struct sa local = saOf(listen.address);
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
        return {};
    }
    // Without the gate, strangers' connections would reach libre.
    const uint16_t port = connectionGate->guard(before, listen);
    if (port == 0)
        return "não foi possível vigiar as conexões de " + address + ": o endereço SIP não foi aberto";
    listen.address.port = port;
    return {};
}

// libre gives no handle on its SIP socket, and prints a line for every
// datagram it cannot decode. Our own OPTIONS, recognised by its Call-ID,
// brings the socket to the gate, which then guards it.
void SipEngine::sendSelfProbe()
{
    const auto udp = std::find_if(settings.listen.begin(), settings.listen.end(),
                                  [](const ListenAddress &listen) { return listen.transport == Transport::Udp; });
    if (udp == settings.listen.end())
        return;
    struct sa target = saOf(udp->address);
    if (sa_is_any(&target))
        sa_set_str(&target, sa_af(&target) == AF_INET6 ? "::1" : "127.0.0.1", sa_port(&target));
    const std::string host = addressText(target, true);
    probeCallId = "tarvik-probe-" + std::to_string(rand_u64());
    const std::string probe = "OPTIONS sip:probe@" + host + " SIP/2.0\r\nVia: SIP/2.0/UDP " + host + ";branch=z9hG4bK" +
        std::to_string(rand_u64()) + "\r\nFrom: <sip:probe@" + host + ">;tag=probe\r\nTo: <sip:probe@" + host +
        ">\r\nCall-ID: " + probeCallId + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    struct mbuf *packet = mbuf_alloc(probe.size());
    if (!packet)
        return;
    mbuf_write_str(packet, probe.c_str());
    packet->pos = 0;
    udp_send_anon(&target, packet);
    mem_deref(packet);
}

void SipEngine::close(std::function<void()> finished)
{
    whenClosed = std::move(finished);
    closing = true;
    tmr_cancel(&clock);
    tmr_cancel(&sweepTimer);
    for (auto &registration : registrations)
        registration->stop();
    registrations.clear();
    for (auto &line : lines) {
        if (line)
            line->release(480);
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
    sipsess_close_all(engine->context.sessions);
    sip_close(engine->stack, true);
}

void SipEngine::onCloseAbandoned(void *arg)
{
    // Something still holds the stack: its sockets close regardless, so that
    // the address is free for the next start, and the loop ends.
    auto *engine = static_cast<SipEngine *>(arg);
    LibreDiagnostics::note("SIP: a pilha não se liberou ao parar");
    engine->dropListeners();
    sip_transp_flush(engine->stack);
    engine->stack = nullptr;
    engine->context.stack = nullptr;
    if (engine->whenClosed)
        engine->whenClosed();
}

void SipEngine::finishClose()
{
    dropListeners();
    context.sessions = static_cast<struct sipsess_sock *>(mem_deref(context.sessions));
    // The reference the stack's destructor took back is the last one.
    sip_close(stack, true);
    stack = static_cast<struct sip *>(mem_deref(stack));
    context.stack = nullptr;
    if (whenClosed)
        whenClosed();
}

void SipEngine::abandonCalls(const std::string &why)
{
    for (auto &line : lines) {
        if (line && line->state() != CallState::Idle)
            line->fail(why);
    }
}

SipLine *SipEngine::lineFor(int port) const
{
    if (port < 1 || static_cast<std::size_t>(port) >= lines.size())
        return nullptr;
    return lines[static_cast<std::size_t>(port)].get();
}

void SipEngine::startRegistrations()
{
    if (closing || !registrations.empty())
        return;
    for (const CardRegistration &card : settings.registrations) {
        registrations.push_back(std::make_unique<Registration>(card, settings, stack, tls, unreadableAnswers, events));
        registrations.back()->start();
    }
}

void SipEngine::setNumber(int port, const std::string &number)
{
    if (lineFor(port))
        numbers[static_cast<std::size_t>(port)] = number;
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
        line->release(486);
}

void SipEngine::setRooms(const TarvikBoard::RoomMembers &rooms)
{
    // Ports that are not SIP lines have no audio: leave them out.
    TarvikBoard::RoomMembers sipRooms;
    for (const auto &[handle, members] : rooms) {
        std::vector<TarvikBoard::RoomMember> &kept = sipRooms[handle];
        std::copy_if(members.begin(), members.end(), std::back_inserter(kept),
                     [&](const TarvikBoard::RoomMember &member) { return lineFor(member.port) != nullptr; });
    }
    mixer.setRooms(sipRooms);
}

SipStats SipEngine::stats() const
{
    SipStats result;
    for (std::size_t port = 1; port < lines.size(); ++port) {
        if (!lines[port])
            continue;
        result.lines.push_back(lines[port]->stats());
        result.lines.back().number = numbers[port];
    }
    result.forbiddenRequests = forbidden;
    result.diagnostics = LibreDiagnostics::counts();
    result.clockLatenessMs = lateness;
    for (const auto &registration : registrations)
        result.registrations.push_back(registration->status());
    return result;
}

std::size_t SipEngine::connectionCount() const
{
    return connectionGate ? connectionGate->connectionCount() : 0;
}

bool SipEngine::carriesCall(const struct sa &peer, const struct sa &local) const
{
    for (std::size_t port = 1; port < lines.size(); ++port) {
        if (lines[port] && lines[port]->state() != CallState::Idle && sa_cmp(&callSources[port].first, &peer, SA_ALL) &&
            sa_cmp(&callSources[port].second, &local, SA_ALL))
            return true;
    }
    return false;
}

void SipEngine::onSweep(void *arg)
{
    auto *engine = static_cast<SipEngine *>(arg);
    const uint64_t now = tmr_jiffies();
    engine->connectionGate->sweep(now);
    engine->strangers.flush(now);
    tmr_start(&engine->sweepTimer, SweepMs, onSweep, engine);
}

bool SipEngine::onRequest(const struct sip_msg *msg, void *arg)
{
    return static_cast<SipEngine *>(arg)->screen(msg);
}

void SipEngine::guardDatagrams(const struct sip_msg *msg)
{
    if (datagramGuard || msg->tp != SIP_TRANSP_UDP || !msg->sock)
        return;
    udp_register_helper(&datagramGuard, static_cast<struct udp_sock *>(msg->sock), 0, nullptr, onSipDatagram, this);
}

bool SipEngine::screen(const struct sip_msg *msg)
{
    guardDatagrams(msg);
    if (msg->tp != SIP_TRANSP_UDP)
        connectionGate->requestSeen(msg->src, msg->dst, tmr_jiffies());
    if (!probeCallId.empty() && pl_strcmp(&msg->callid, probeCallId.c_str()) == 0)
        return true;
    const bool ack = isMethod(msg, "ACK");
    if (!settings.allows(ipOf(msg->src))) {
        // The ACK of our 403 has no answer, and is no new refusal.
        if (!ack)
            refuseStranger(msg);
        return true;
    }
    // On UDP the datagram holds the whole message: a body shorter than its
    // Content-Length is cut, and bytes past it are not the body.
    if (pl_isset(&msg->clen)) {
        const uint32_t declared = pl_u32(&msg->clen);
        if (declared > mbuf_get_left(msg->mb)) {
            if (!ack)
                refuse(msg, callerOf(msg),
                       {400,
                        "Content-Length " + std::to_string(declared) + " maior que o corpo recebido (" +
                            std::to_string(mbuf_get_left(msg->mb)) + " bytes)"});
            return true;
        }
        msg->mb->end = msg->mb->pos + declared;
    }
    if (ack || isMethod(msg, "CANCEL"))
        return false;
    if (const std::string unsupported = unsupportedRequirements(msg); !unsupported.empty()) {
        const std::string header = "Unsupported: " + unsupported + "\r\n";
        refuse(msg, callerOf(msg), {420, "extensão exigida não suportada: " + unsupported}, header.c_str());
        return true;
    }
    if (isMethod(msg, "OPTIONS")) {
        sip_treplyf(nullptr, nullptr, stack, msg, false, 200, "OK",
                    "Allow: %s\r\nAccept: %s\r\nSupported: %s\r\nContent-Length: 0\r\n\r\n", AllowedMethods,
                    AcceptedBodies, SupportedOptions);
        return true;
    }
    return false;
}

bool SipEngine::onUnhandledRequest(const struct sip_msg *msg, void *arg)
{
    auto *engine = static_cast<SipEngine *>(arg);
    if (isMethod(msg, "CANCEL")) {
        engine->refuse(msg, callerOf(msg), {481, "CANCEL de uma chamada que não existe"});
        return true;
    }
    const std::string header = std::string("Allow: ") + AllowedMethods + "\r\n";
    engine->refuse(msg, callerOf(msg), {405, "método que as linhas não tratam"}, header.c_str());
    return true;
}

bool SipEngine::onUnhandledResponse(const struct sip_msg *, void *)
{
    LibreDiagnostics::note("SIP: resposta sem transação");
    return true;
}

bool SipEngine::onSipDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    // STUN (first two bits zero) and keep-alives are libre's own.
    if (mbuf_get_left(packet) <= 4 || (mbuf_buf(packet)[0] & 0xC0) == 0)
        return false;
    const size_t position = packet->pos;
    struct sip_msg *decoded = nullptr;
    const int err = sip_msg_decode(&decoded, packet);
    packet->pos = position;
    mem_deref(decoded);
    const bool cut = UnreadableAnswers::cut(packet);
    if (!err && !cut)
        return false;
    LibreDiagnostics::note(cut ? "sip: datagrama cortado no limite de leitura"
                               : "sip: msg decode err: " + errorText(err));
    static_cast<SipEngine *>(arg)->unreadableAnswers.note(*source, packet, err);
    return true;
}

void SipEngine::refuseStranger(const struct sip_msg *msg)
{
    ++forbidden;
    // The sender's address, not the From it claims.
    const std::string sender = ipOf(msg->src).text();
    sip_reply(stack, msg, 403, reasonPhrase(403));
    strangers.refused(sender, requestText(msg), 403, sender + " fora de sip.allow", tmr_jiffies());
}

void SipEngine::refuse(const struct sip_msg *msg, const std::string &peer, const Refusal &refusal,
                       const char *extraHeaders)
{
    sip_treplyf(nullptr, nullptr, stack, msg, false, refusal.status, reasonPhrase(refusal.status),
                "%sContent-Length: 0\r\n\r\n", extraHeaders);
    events.refused(requestText(msg), peer, refusal.status, refusal.reason);
}

void SipEngine::onInvite(const struct sip_msg *msg, void *arg)
{
    static_cast<SipEngine *>(arg)->invite(msg);
}

std::vector<int> SipEngine::portsCalled(std::string_view user) const
{
    std::vector<int> ports;
    if (user.empty())
        return ports;
    for (const auto &registration : registrations) {
        if (registration->contactUser() == user)
            ports.insert(ports.end(), registration->ports().begin(), registration->ports().end());
    }
    for (std::size_t port = 1; port < numbers.size(); ++port) {
        if (lines[port] && numbers[port] == user)
            ports.push_back(int(port));
    }
    if (ports.empty()) {
        const std::optional<int> requested = portOfRequestUser(user);
        if (requested && lineFor(*requested))
            ports.push_back(*requested);
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// What may be refused before the board hears of the call.
Refusal SipEngine::checkInvite(const struct sip_msg *msg, std::vector<int> &idlePorts)
{
    if (closing)
        return {480, "o driver está parando"};
    if (!sip_msg_hdr(msg, SIP_HDR_CONTACT))
        return {400, "o INVITE não tem o cabeçalho Contact"};
    const std::string_view user(msg->uri.user.p ? msg->uri.user.p : "", msg->uri.user.l);
    const std::vector<int> called = portsCalled(user);
    if (called.empty())
        return {404, "\"" + shownWord(user) + "\" não é uma porta, um número ou um usuário registrado desta placa"};
    std::copy_if(called.begin(), called.end(), std::back_inserter(idlePorts),
                 [&](int port) { return lineFor(port)->state() == CallState::Idle; });
    if (idlePorts.empty())
        return called.size() == 1
            ? Refusal{486, "a porta " + std::to_string(called.front()) + " já tem uma chamada"}
            : Refusal{486, "as " + std::to_string(called.size()) + " linhas de \"" + shownWord(user) +
                               "\" estão ocupadas"};
    return {};
}

void SipEngine::invite(const struct sip_msg *msg)
{
    const std::string peer = callerOf(msg);
    std::vector<int> idlePorts;
    if (const Refusal refused = checkInvite(msg, idlePorts))
        return refuse(msg, peer, refused);
    const std::string expires = headerValue(msg, SIP_HDR_SESSION_EXPIRES);
    const std::optional<SessionInterval> interval = expires.empty() ? std::nullopt : sessionIntervalOf(expires);
    if (interval && interval->seconds < MinSessionSeconds) {
        const std::string header = "Min-SE: " + std::to_string(MinSessionSeconds) + "\r\n";
        return refuse(msg, peer,
                      {422, "Session-Expires de " + std::to_string(interval->seconds) + " s, abaixo do mínimo"},
                      header.c_str());
    }
    if (const Refusal refused = hunt(msg, peer, idlePorts, interval))
        return refuse(msg, peer, refused);
}

// The lowest idle port first; one the console holds busy passes the call
// on to the next, as a hunt group does.
Refusal SipEngine::hunt(const struct sip_msg *msg, const std::string &peer, const std::vector<int> &idlePorts,
                        const std::optional<SessionInterval> &interval)
{
    Refusal last;
    for (const int port : idlePorts) {
        SipLine *line = lineFor(port);
        // The offer is the caller's: what one line refuses, every line would.
        if (const Refusal refused = line->takeOffer(msg, peer))
            return refused;
        last = events.incomingCall(port, line->call(), peer);
        if (!last) {
            callSources[std::size_t(port)] = {msg->src, msg->dst};
            line->ring(msg, interval);
            return {};
        }
        line->release(0);
        if (last.status < 400 || last.status > 699)
            last.status = 480;
        if (last.status != 486)
            return last;
    }
    return last;
}

void SipEngine::scheduleTick()
{
    const uint64_t now = tmr_jiffies();
    tmr_start(&clock, nextTick > now ? nextTick - now : 0, onTick, this);
}

void SipEngine::onTick(void *arg)
{
    static_cast<SipEngine *>(arg)->tick();
}

void SipEngine::tick()
{
    const uint64_t now = tmr_jiffies();
    const uint64_t late = now > nextTick ? now - nextTick : 0;
    ++lateness[std::min<uint64_t>(late, LatenessBuckets - 1)];
    // Echoing lines answer each packet as it comes: the clock only keeps time.
    if (!settings.echoMedia)
        exchangeFrames();
    // The next tick is due 20 ms after this one was due, not after it ran:
    // late ticks do not push the later ones back.
    nextTick += TickMs;
    if (now > nextTick + MaxCatchUpMs)
        nextTick = now + TickMs;
    scheduleTick();
}

void SipEngine::exchangeFrames()
{
    for (std::size_t port = 1; port < lines.size(); ++port)
        heard[port] = lines[port] ? lines[port]->takeFrame() : nullptr;
    mixer.mix(heard, toSend);
    for (std::size_t port = 1; port < lines.size(); ++port) {
        if (lines[port])
            lines[port]->sendFrame(toSend[port]);
    }
}

} // namespace TarvikSip
