#include "RequestScreen.h"

#include "AdvertisedAddress.h"
#include "InviteRecord.h"
#include "CallerText.h"
#include "LibreDiagnostics.h"
#include "OptionsAnswer.h"
#include "PlText.h"
#include "Registration.h"
#include "RequestVerdict.h"
#include "SipAddress.h"
#include "SipMessageText.h"
#include "SipHeaders.h"
#include "SipLineEvents.h"
#include "SipReply.h"
#include "SipStats.h"
#include "SipUdpSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace TarvikSip {

namespace {

constexpr uint64_t SweepMs = 1000;

constexpr const char *AcceptedBodies = "application/sdp, application/dtmf-relay, application/dtmf";

// What an OPTIONS is answered with.
const std::string &optionsCapabilities()
{
    static const std::string Capabilities = std::string("Allow: ") + AllowedMethods + "\r\nAccept: " + AcceptedBodies +
        "\r\nSupported: " + SupportedOptions + "\r\n";
    return Capabilities;
}

// Of a datagram libre has not read.
bool startsWith(const struct mbuf *packet, std::string_view prefix)
{
    return mbuf_get_left(packet) >= prefix.size() && std::memcmp(mbuf_buf(packet), prefix.data(), prefix.size()) == 0;
}

// What libre does not read as SIP: STUN (first two bits zero) and keep-alives.
bool libresOwn(const struct mbuf *packet)
{
    return mbuf_get_left(packet) <= 4 || (mbuf_buf(packet)[0] & 0xC0) == 0;
}

// How much of a request line requestLineText keeps.
constexpr std::size_t MaxRequestLineBytes = 256;

} // namespace

RequestScreen::RequestScreen(const SipSettings &settings, SipLineEvents &events,
                             const std::vector<std::unique_ptr<Registration>> &registrations,
                             ConnectionGate::CarriesCall carriesCall, ConnectionGate::DialledOverTls dialledOverTls,
                             PortsNow portsNow)
    : settings(settings)
    , events(events)
    , registrations(registrations)
    , portsNow(std::move(portsNow))
    , strangers(events)
    , connectionGate(
          settings, std::move(carriesCall), std::move(dialledOverTls),
          [this](const std::string &address, const std::string &connection, int status, const std::string &reason) {
              strangers.refused(address, connection, status, reason, tmr_jiffies());
          })
    , strangerTurns(1, 1, rand_u64())
    , stranger403s(MaxStranger403PerSecond, MaxStranger403PerSecond)
    , flooders(events)
{
    tmr_init(&sweepTimer);
    if (settings.maxRequestsPerAddress > 0)
        requestRate.emplace(settings.maxRequestsPerAddress, settings.maxRequestsPerAddress, rand_u64());
}

RequestScreen::~RequestScreen()
{
    tmr_cancel(&sweepTimer);
    releaseListeners();
}

int RequestScreen::openGate(struct sip *stack)
{
    this->stack = stack;
    return sip_listen(&gate, stack, true, onRequest, this);
}

int RequestScreen::openLastListeners()
{
    int err = sip_listen(&lastRequestListener, stack, true, onUnhandledRequest, this);
    if (!err)
        err = sip_listen(&lastResponseListener, stack, false, onUnhandledResponse, this);
    return err;
}

void RequestScreen::dropListeners()
{
    settleHandedOver();
    guardedSockets.clear();
    releaseListeners();
}

void RequestScreen::releaseListeners()
{
    mem_deref(gate);
    mem_deref(lastRequestListener);
    mem_deref(lastResponseListener);
}

uint16_t RequestScreen::guardConnections(const ConnectionGate::Listeners &before, const ListenAddress &listen)
{
    return connectionGate.guard(before, listen);
}

// libre gives no handle on its SIP socket, and prints a line for every
// datagram it cannot decode. Our own OPTIONS, recognised by its Call-ID,
// brings the socket to the gate, which then guards it.
void RequestScreen::sendSelfProbe()
{
    if (guardedSockets.size() >=
        std::size_t(std::count_if(settings.listen.begin(), settings.listen.end(),
                                  [](const ListenAddress &listen) { return listen.transport == Transport::Udp; })))
        return;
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
    const LibreHandle<struct mbuf> packet(mbuf_alloc(probe.size()));
    if (!packet)
        return;
    mbuf_write_str(packet.get(), probe.c_str());
    packet->pos = 0;
    udp_send_anon(&target, packet.get());
}

void RequestScreen::startSweeping()
{
    tmr_start(&sweepTimer, SweepMs, onSweep, this);
}

void RequestScreen::stopSweeping()
{
    tmr_cancel(&sweepTimer);
}

void RequestScreen::onSweep(void *arg)
{
    auto *screen = static_cast<RequestScreen *>(arg);
    const uint64_t now = tmr_jiffies();
    screen->connectionGate.sweep(now);
    screen->settleHandedOver();
    screen->strangers.flush(now);
    screen->flooders.flush(now);
    screen->heapTrim.sweep(now);
    screen->startSweeping();
}

bool RequestScreen::onRequest(const struct sip_msg *msg, void *arg)
{
    return static_cast<RequestScreen *>(arg)->screen(msg);
}

bool RequestScreen::guardSocket(struct sip *stack, const struct sa &local, const std::string &listen)
{
    struct udp_sock *socket = newestUdpSocket(stack, local);
    if (!socket)
        return false;
    struct sa bound;
    if (udp_local_get(socket, &bound) != 0)
        return false;
    guard(socket, bound, listen);
    return true;
}

void RequestScreen::guardDatagrams(const struct sip_msg *msg)
{
    if (msg->tp != SIP_TRANSP_UDP || !msg->sock)
        return;
    auto *socket = static_cast<struct udp_sock *>(msg->sock);
    if (std::any_of(guardedSockets.begin(), guardedSockets.end(),
                    [&](const auto &guarded) { return guarded->socket == socket; }))
        return;
    guard(socket, msg->dst, "udp:" + addressText(msg->dst, true));
}

void RequestScreen::guard(struct udp_sock *socket, const struct sa &local, const std::string &listen)
{
    auto guarded = std::make_unique<GuardedSocket>();
    guarded->screen = this;
    guarded->socket = socket;
    guarded->local = local;
    if (udp_register_helper(out(guarded->helper), socket, 0, nullptr, onSipDatagram, guarded.get()) != 0)
        return;
    guardedSockets.push_back(std::move(guarded));
    const ReceiveBuffer buffer = growReceiveBuffer(udp_sock_fd(socket, sa_af(&local)), ReceiveBufferBytes);
    receiveBufferBytes = receiveBufferBytes == 0 ? buffer.grantedBytes
                                                 : std::min(receiveBufferBytes, buffer.grantedBytes);
    if (const std::string warning = receiveBufferWarning(buffer, listen); !warning.empty()) {
        std::fprintf(stderr, "tarvik: SIP: %s\n", warning.c_str());
        events.warning(warning);
        LibreDiagnostics::note("sip: buffer de recepção menor que o pedido (net.core.rmem_max)");
    }
}

void RequestScreen::messageRead(const uint8_t *bytes)
{
    if (handedOver && bytes == handedOver->buf)
        handedRead = true;
}

void RequestScreen::addStats(SipStats &stats) const
{
    stats.forbiddenRequests = forbidden;
    stats.forbiddenUnanswered = forbiddenUnanswered;
    stats.strangerAnswersDropped = strangerAnswersDropped;
    stats.rateLimitedRequests = rateLimited;
    stats.receiveBufferBytes = receiveBufferBytes;
}

bool RequestScreen::screen(const struct sip_msg *msg)
{
    heapTrim.requestSeen();
    guardDatagrams(msg);
    if (msg->tp != SIP_TRANSP_UDP)
        connectionGate.requestSeen(msg->src, msg->dst, tmr_jiffies());
    if (!probeCallId.empty() && pl_strcmp(&msg->callid, probeCallId.c_str()) == 0)
        return true;
    const RequestVerdict verdict = verdictOn(msg, settings.allows(ipOf(msg->src)));
    if (verdict.bodyBytes)
        msg->mb->end = msg->mb->pos + *verdict.bodyBytes;
    switch (verdict.action) {
    case RequestVerdict::Action::Pass:
        return false;
    case RequestVerdict::Action::Stop:
        return true;
    case RequestVerdict::Action::RefuseStranger:
        ++forbidden;
        refuseStranger(msg);
        return true;
    case RequestVerdict::Action::Refuse:
        refuse(msg, verdict.refusal, verdict.extraHeaders.c_str());
        return true;
    case RequestVerdict::Action::AnswerInDialog:
        sip_treplyf(nullptr, nullptr, stack, msg, false, 200, "OK", "%sContent-Length: 0\r\n\r\n",
                    optionsCapabilities().c_str());
        return true;
    case RequestVerdict::Action::AnswerStatelessly:
        answerOptions(msg);
        return true;
    }
    return false;
}

bool RequestScreen::onUnhandledRequest(const struct sip_msg *msg, void *arg)
{
    auto *screen = static_cast<RequestScreen *>(arg);
    if (isMethod(msg, "CANCEL")) {
        screen->refuse(msg, {481, "CANCEL de uma chamada que não existe"});
        return true;
    }
    const std::string header = std::string("Allow: ") + AllowedMethods + "\r\n";
    screen->refuse(msg, {405, "método que as linhas não tratam"}, header.c_str());
    return true;
}

bool RequestScreen::onUnhandledResponse(const struct sip_msg *, void *)
{
    LibreDiagnostics::note("SIP: resposta sem transação");
    return true;
}

bool RequestScreen::onSipDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    auto *socket = static_cast<GuardedSocket *>(arg);
    return socket->screen->screenDatagram(*socket, *source, packet);
}

bool RequestScreen::screenDatagram(GuardedSocket &socket, const struct sa &source, struct mbuf *packet)
{
    if (libresOwn(packet))
        return false;
    // libre is done with the one before: whether it read it is known now.
    settleHandedOver();
    const uint64_t now = tmr_jiffies();
    const IpAddress sender = ipOf(source);
    const bool answer = startsWith(packet, "SIP/");
    if (!settings.allows(sender))
        return screenStranger(socket, source, sender, packet, answer, now);
    if (!answer && requestRate && !requestRate->admit(sender, now)) {
        ++rateLimited;
        const SenderTexts &texts = textsOf(sender);
        flooders.refused(texts.address, requestLineText(packet), 503, texts.floodReason, now);
        return true;
    }
    if (UnreadableAnswers::cut(packet)) {
        noteUnreadable(source, packet, 0);
        return true;
    }
    if (isSuspect(sender, now)) {
        const std::size_t position = packet->pos;
        LibreHandle<struct sip_msg> decoded;
        const int err = sip_msg_decode(out(decoded), packet);
        packet->pos = position;
        if (err) {
            noteUnreadable(source, packet, err);
            return true;
        }
    }
    handOver(source, packet);
    return false;
}

void RequestScreen::handOver(const struct sa &source, struct mbuf *packet)
{
    // libre reads it next; its trace handler says whether it could.
    handedOver.reset(static_cast<struct mbuf *>(mem_ref(packet)));
    handedFrom = source;
    handedPosition = packet->pos;
    handedRead = false;
}

bool RequestScreen::screenStranger(GuardedSocket &socket, const struct sa &source, const IpAddress &sender,
                                   struct mbuf *packet, bool answer, uint64_t nowMs)
{
    if (answer) {
        // The servers a card registers at need not be in sip.allow.
        const bool dialled = std::any_of(registrations.begin(), registrations.end(), [&](const auto &registration) {
            return registration->dials(source, Transport::Udp);
        });
        if (!dialled && !strangerTurns.admit(sender, nowMs)) {
            ++strangerAnswersDropped;
            return true;
        }
        if (UnreadableAnswers::cut(packet)) {
            noteUnreadable(source, packet, 0);
            return true;
        }
        handOver(source, packet);
        return false;
    }
    // The ACK of our 403 has no answer, and is no new refusal.
    if (startsWith(packet, "ACK "))
        return true;
    ++forbidden;
    // Read, and answered, only within both rates: past them the datagram
    // costs no more than its reading from the socket.
    if (!UnreadableAnswers::cut(packet) && strangerTurns.admit(sender, nowMs) && stranger403s.take(nowMs)) {
        const std::size_t position = packet->pos;
        LibreHandle<struct sip_msg> msg;
        const int err = sip_msg_decode(out(msg), packet);
        packet->pos = position;
        if (err) {
            noteUnreadable(source, packet, err);
            return true;
        }
        // As libre's own UDP transport fills it in (src/sip/transp.c).
        msg->sock = mem_ref(socket.socket);
        msg->src = source;
        msg->dst = socket.local;
        msg->tp = SIP_TRANSP_UDP;
        refuseStranger(msg.get());
        return true;
    }
    ++forbiddenUnanswered;
    const SenderTexts &texts = textsOf(sender);
    strangers.refused(texts.address, requestLineText(packet), 403, texts.strangerReason, nowMs);
    return true;
}

void RequestScreen::settleHandedOver()
{
    if (!handedOver)
        return;
    const LibreHandle<struct mbuf> packet = std::move(handedOver);
    if (handedRead)
        return;
    packet->pos = handedPosition;
    LibreHandle<struct sip_msg> decoded;
    const int err = sip_msg_decode(out(decoded), packet.get());
    packet->pos = handedPosition;
    if (!err)
        return; // libre let it go for another reason
    noteUnreadable(handedFrom, packet.get(), err);
    const IpAddress sender = ipOf(handedFrom);
    const uint64_t now = tmr_jiffies();
    // Its slot, or the one that ends first.
    Suspect *slot = std::find_if(suspects.begin(), suspects.end(),
                                 [&](const Suspect &suspect) { return suspect.address == sender; });
    if (slot == suspects.end())
        slot = std::min_element(suspects.begin(), suspects.end(),
                                [](const Suspect &a, const Suspect &b) { return a.untilMs < b.untilMs; });
    *slot = {sender, now + SuspectMs};
}

bool RequestScreen::isSuspect(const IpAddress &sender, uint64_t nowMs) const
{
    return std::any_of(suspects.begin(), suspects.end(),
                       [&](const Suspect &suspect) { return suspect.untilMs > nowMs && suspect.address == sender; });
}

void RequestScreen::noteUnreadable(const struct sa &source, const struct mbuf *packet, int err)
{
    const bool cut = UnreadableAnswers::cut(packet);
    LibreDiagnostics::note(cut ? "sip: datagrama cortado no limite de leitura"
                               : "sip: msg decode err: " + errorText(err));
    unreadable.note(source, packet, err);
}

const RequestScreen::SenderTexts &RequestScreen::textsOf(const IpAddress &sender)
{
    if (senderTexts.sender != sender || senderTexts.address.empty()) {
        senderTexts.sender = sender;
        senderTexts.address = sender.text();
        senderTexts.strangerReason = senderTexts.address + " fora de sip.allow";
        senderTexts.floodReason = "mais de " + std::to_string(settings.maxRequestsPerAddress) +
            " pedidos por segundo de " + senderTexts.address +
            " (sip.max_requests_per_address): os excedentes são descartados sem resposta";
    }
    return senderTexts;
}

const std::string &RequestScreen::requestLineText(const struct mbuf *packet)
{
    const auto *start = reinterpret_cast<const char *>(mbuf_buf(packet));
    const std::size_t left = std::min(mbuf_get_left(packet), MaxRequestLineBytes);
    std::size_t length = 0;
    while (length < left && start[length] != '\r' && start[length] != '\n')
        ++length;
    const std::string_view line(start, length);
    if (line == lastRequestLine)
        return lastRequestText;
    lastRequestLine.assign(line);
    // METHOD SP Request-URI SP SIP/2.0
    const std::size_t space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    std::string_view target = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    const struct pl targetText = {target.data(), target.size()};
    struct uri uri;
    lastRequestText = shownWord(method);
    if (uri_decode(&uri, &targetText) == 0)
        lastRequestText += " " +
            shownPeer(viewOf(uri.user), viewOf(uri.host));
    return lastRequestText;
}

void RequestScreen::refuseStranger(const struct sip_msg *msg)
{
    // The sender's address, not the From it claims.
    const std::string sender = ipOf(msg->src).text();
    sip_reply(stack, msg, 403, reasonPhrase(403));
    const Refusal refusal{403, sender + " fora de sip.allow"};
    const uint64_t now = tmr_jiffies();
    strangers.refused(sender, requestText(msg), refusal.status, refusal.reason, now);
    if (now - strangerRecordsSince >= RefusalTrace::WindowMs) {
        strangerRecordsSince = now;
        strangerRecords = 0;
    }
    if (strangerRecords < MaxStrangerRecords && startsACall(msg)) {
        ++strangerRecords;
        recordRefusal(msg, refusal);
    }
}

void RequestScreen::refuse(const struct sip_msg *msg, const Refusal &refusal, const char *extraHeaders)
{
    refuseRequest(stack, events, msg, callerOf(msg), refusal, extraHeaders);
    if (startsACall(msg))
        recordRefusal(msg, refusal);
}

void RequestScreen::answerOptions(const struct sip_msg *msg)
{
    const OptionsAnswer answer = optionsAnswer(msg, portsNow());
    // A flood of OPTIONS keeps nothing for 32 s.
    if (answer.status == 200) {
        answerStatelessly(stack, msg, 200, "OK", optionsCapabilities());
        return;
    }
    answerStatelessly(stack, msg, answer.status, reasonPhrase(answer.status),
                      optionsCapabilities() + "Retry-After: " + std::to_string(answer.retryAfterSeconds) + "\r\n");
}

void RequestScreen::recordRefusal(const struct sip_msg *msg, const Refusal &refusal)
{
    CallRecord record = callRecordOf(msg, trunkOf(msg, registrations));
    endRefused(record, refusal);
    events.callRecorded(record);
}

} // namespace TarvikSip
