#include "SipEngine.h"

#include "CallerText.h"
#include "SipAddress.h"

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
// to let go once their transactions are dropped.
constexpr uint64_t CloseGraceMs = 2000;
constexpr uint64_t CloseForcedMs = 500;
constexpr uint32_t SessionTableSize = 256;

std::string errorText(int err)
{
    char buffer[128];
    return str_error(err, buffer, sizeof buffer);
}

// "INVITE user@host" of the request line, made safe to show.
std::string requestText(const struct sip_msg *msg)
{
    return shownWord(std::string_view(msg->met.p, msg->met.l)) + " " +
        shownPeer(std::string_view(msg->uri.user.p, msg->uri.user.l),
                  std::string_view(msg->uri.host.p, msg->uri.host.l));
}

} // namespace

SipEngine::SipEngine(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events)
    : settings(settings)
    , events(events)
    , rtpPorts(settings.rtpPorts)
    , context{this->settings, events, rtpPorts}
    , lateness(LatenessBuckets, 0)
{
    tmr_init(&clock);
    tmr_init(&closeTimer);
    const int portCount = ports.empty() ? 0 : *std::max_element(ports.begin(), ports.end());
    lines.resize(static_cast<std::size_t>(portCount) + 1);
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
    tmr_cancel(&closeTimer);
    lines.clear();
    mem_deref(gate);
    mem_deref(context.sessions);
    if (stack && ownsStack) {
        sip_close(stack, true);
        mem_deref(stack);
    }
}

std::string SipEngine::open()
{
    const std::string address = settings.listen.text();
    int err = sip_alloc(&stack, nullptr, 32, 32, 32, "tarvik", onStackClosed, this);
    if (err)
        return "não foi possível iniciar o SIP em " + address + ": " + errorText(err);
    ownsStack = true;
    // The allow list goes first: no other part of the stack sees a stranger's request.
    err = sip_listen(&gate, stack, true, onRequest, this);
    if (!err)
        err = sipsess_listen(&context.sessions, stack, SessionTableSize, onInvite, this);
    if (err)
        return "não foi possível iniciar o SIP em " + address + ": " + errorText(err);
    const struct sa listen = saOf(settings.listen);
    err = sip_transp_add(stack, SIP_TRANSP_UDP, &listen);
    if (err == EADDRINUSE)
        return "o endereço SIP " + address +
            " já está em uso: encerre o programa que o ocupa ou escolha outro em sip.listen";
    if (err == EADDRNOTAVAIL)
        return "o endereço SIP " + address + " não pertence a esta máquina: corrija sip.listen";
    if (err)
        return "não foi possível abrir o endereço SIP " + address + ": " + errorText(err);
    nextTick = tmr_jiffies() + TickMs;
    scheduleTick();
    return {};
}

void SipEngine::close(std::function<void()> finished)
{
    whenClosed = std::move(finished);
    closing = true;
    tmr_cancel(&clock);
    for (auto &line : lines) {
        if (line)
            line->release(480);
    }
    gate = static_cast<struct sip_lsnr *>(mem_deref(gate));
    // Gives up our reference: onStackClosed runs when the sessions still
    // saying BYE have let go of the stack too.
    ownsStack = false;
    tmr_start(&closeTimer, CloseGraceMs, onCloseTimeout, this);
    sip_close(stack, false);
}

void SipEngine::onStackClosed(void *arg)
{
    // Called from inside the stack's destructor: the stack is released
    // later, once this returns, by finishClose's caller.
    auto *engine = static_cast<SipEngine *>(arg);
    tmr_start(
        &engine->closeTimer, 0, [](void *arg) { static_cast<SipEngine *>(arg)->finishClose(); }, engine);
}

void SipEngine::onCloseTimeout(void *arg)
{
    // Callers that did not answer our BYE: their transactions are dropped,
    // which lets the stack go, and onStackClosed follows.
    auto *engine = static_cast<SipEngine *>(arg);
    tmr_start(&engine->closeTimer, CloseForcedMs, onCloseAbandoned, engine);
    sip_close(engine->stack, true);
}

void SipEngine::onCloseAbandoned(void *arg)
{
    // A session still waits for an ACK: the stack is left to it, and the
    // loop ends regardless.
    auto *engine = static_cast<SipEngine *>(arg);
    engine->stack = nullptr;
    engine->context.sessions = nullptr;
    if (engine->whenClosed)
        engine->whenClosed();
}

void SipEngine::finishClose()
{
    context.sessions = static_cast<struct sipsess_sock *>(mem_deref(context.sessions));
    // The reference onStackClosed's caller took back is the last one.
    sip_close(stack, true);
    stack = static_cast<struct sip *>(mem_deref(stack));
    if (whenClosed)
        whenClosed();
}

SipLine *SipEngine::lineFor(int port)
{
    if (port < 1 || static_cast<std::size_t>(port) >= lines.size())
        return nullptr;
    return lines[static_cast<std::size_t>(port)].get();
}

void SipEngine::answer(int port)
{
    if (SipLine *line = lineFor(port))
        line->answer();
}

void SipEngine::release(int port)
{
    if (SipLine *line = lineFor(port))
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
    for (const auto &line : lines) {
        if (line)
            result.lines.push_back(line->stats());
    }
    result.forbiddenRequests = forbidden;
    result.clockLatenessMs = lateness;
    return result;
}

bool SipEngine::onRequest(const struct sip_msg *msg, void *arg)
{
    auto *engine = static_cast<SipEngine *>(arg);
    if (engine->settings.allows(ipOf(msg->src)))
        return false;
    ++engine->forbidden;
    if (pl_strcmp(&msg->met, "ACK") != 0) {
        sip_treply(nullptr, engine->stack, msg, 403, reasonPhrase(403));
        engine->events.refused(requestText(msg), ipOf(msg->src).text(), 403);
    }
    return true;
}

void SipEngine::onInvite(const struct sip_msg *msg, void *arg)
{
    static_cast<SipEngine *>(arg)->invite(msg);
}

void SipEngine::invite(const struct sip_msg *msg)
{
    const std::string peer = shownPeer(std::string_view(msg->from.uri.user.p, msg->from.uri.user.l),
                                       std::string_view(msg->from.uri.host.p, msg->from.uri.host.l));
    const auto refuse = [&](uint16_t status) {
        sip_treply(nullptr, stack, msg, status, reasonPhrase(status));
        events.refused(requestText(msg), peer, status);
    };
    if (closing)
        return refuse(480);
    const std::string_view user(msg->uri.user.p ? msg->uri.user.p : "", msg->uri.user.l);
    const std::optional<int> port = portOfRequestUser(user);
    SipLine *line = port ? lineFor(*port) : nullptr;
    if (!line)
        return refuse(404);
    if (line->state() != CallState::Idle)
        return refuse(486);
    if (const uint16_t refusal = line->takeOffer(msg, peer))
        return refuse(refusal);
    const int boardStatus = events.incomingCall(*port, peer);
    if (boardStatus != 0) {
        line->release(0);
        return refuse(boardStatus >= 400 && boardStatus <= 699 ? static_cast<uint16_t>(boardStatus) : 480);
    }
    if (const uint16_t refusal = line->ring(msg))
        return refuse(refusal);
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
