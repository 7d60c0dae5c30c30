/*
 * Filters SIP requests before the lines see them and answers what no other listener took. openGate
 * puts screen at the front of the stack, where a true return ends the request's path;
 * openLastListeners, which reuses the stack pointer stored by openGate, catches the leftovers. The
 * first UDP request, normally our own probe, reveals the SIP socket, on which onSipDatagram then
 * tries out the datagrams ahead of libre. A repeating timer drives the connection gate's deadlines
 * and the refusal trace.
 */
#include "RequestScreen.h"

#include "CallAddress.h"
#include "CallRecord.h"
#include "LibreDiagnostics.h"
#include "SipAddress.h"
#include "SipHeaders.h"
#include "SipLineEvents.h"
#include "SipReply.h"

#include <algorithm>

namespace TarvikSip {

namespace {

constexpr uint64_t SweepMs = 1000;

constexpr const char *AcceptedBodies = "application/sdp, application/dtmf-relay, application/dtmf";

bool isMethod(const struct sip_msg *msg, const char *method)
{
    return pl_strcmp(&msg->met, method) == 0;
}

// An INVITE out of any dialog: a call, which a refusal ends.
bool startsACall(const struct sip_msg *msg)
{
    // A re-INVITE carries a To tag, so refusing it leaves no call record: its call already exists.
    return isMethod(msg, "INVITE") && !pl_isset(&msg->to.tag);
}

// Every Require header's tags we lack, or empty.
std::string unsupportedRequirements(const struct sip_msg *msg)
{
    std::string unsupported;
    sip_msg_hdr_apply(
        msg, true, SIP_HDR_REQUIRE,
        [](const struct sip_hdr *header, const struct sip_msg *, void *arg) {
            auto *found = static_cast<std::string *>(arg);
            // The header value points into the message and has no terminating null, so its length
            // goes along.
            const std::string tags = unsupportedOptions(std::string_view(header->val.p, header->val.l));
            if (!tags.empty())
                *found += (found->empty() ? "" : ", ") + tags;
            // Returning true would stop the walk at the first Require header.
            return false;
        },
        &unsupported);
    return unsupported;
}

} // namespace

// The gate's callback uses strangers, which is declared before connectionGate and so is built
// first and destroyed last.
RequestScreen::RequestScreen(const SipSettings &settings, SipLineEvents &events,
                             const std::vector<std::unique_ptr<Registration>> &registrations,
                             ConnectionGate::CarriesCall carriesCall, ConnectionGate::DialledOverTls dialledOverTls)
    : settings(settings)
    , events(events)
    , registrations(registrations)
    , strangers(events)
    , connectionGate(
          settings, std::move(carriesCall), std::move(dialledOverTls),
          [this](const std::string &address, const std::string &connection, int status, const std::string &reason) {
              strangers.refused(address, connection, status, reason, tmr_jiffies());
          })
{
    // Initialised here so that the destructor can cancel the timer even if sweeping never started.
    tmr_init(&sweepTimer);
}

RequestScreen::~RequestScreen()
{
    tmr_cancel(&sweepTimer);
}

int RequestScreen::openGate(struct sip *stack)
{
    this->stack = stack;
    return sip_listen(out(gate), stack, true, onRequest, this);
}

int RequestScreen::openLastListeners()
{
    int err = sip_listen(out(lastRequestListener), stack, true, onUnhandledRequest, this);
    if (!err)
        err = sip_listen(out(lastResponseListener), stack, false, onUnhandledResponse, this);
    return err;
}

void RequestScreen::dropListeners()
{
    datagramGuard.reset();
    gate.reset();
    lastRequestListener.reset();
    lastResponseListener.reset();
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
    const auto udp = std::find_if(settings.listen.begin(), settings.listen.end(),
                                  [](const ListenAddress &listen) { return listen.transport == Transport::Udp; });
    if (udp == settings.listen.end())
        return;
    struct sa target = saOf(udp->address);
    if (sa_is_any(&target))
        sa_set_str(&target, sa_af(&target) == AF_INET6 ? "::1" : "127.0.0.1", sa_port(&target));
    const std::string host = addressText(target, true);
    // Stored before sending, because screen recognises the probe by this value alone.
    probeCallId = "tarvik-probe-" + std::to_string(rand_u64());
    const std::string probe = "OPTIONS sip:probe@" + host + " SIP/2.0\r\nVia: SIP/2.0/UDP " + host + ";branch=z9hG4bK" +
        std::to_string(rand_u64()) + "\r\nFrom: <sip:probe@" + host + ">;tag=probe\r\nTo: <sip:probe@" + host +
        ">\r\nCall-ID: " + probeCallId + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    const LibreHandle<struct mbuf> packet(mbuf_alloc(probe.size()));
    if (!packet)
        return;
    mbuf_write_str(packet.get(), probe.c_str());
    // Writing left the position at the end, and sending starts from the position: without the
    // rewind the datagram would be empty.
    packet->pos = 0;
    // Sent from a temporary socket, so it reaches the SIP socket like any outside datagram. No
    // reply is awaited, and screen gives none.
    udp_send_anon(&target, packet.get());
}

// The timer fires once; onSweep calls this again to keep the sweep going. Starting it twice only
// restarts the wait.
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
    screen->strangers.flush(now);
    screen->startSweeping();
}

bool RequestScreen::onRequest(const struct sip_msg *msg, void *arg)
{
    return static_cast<RequestScreen *>(arg)->screen(msg);
}

void RequestScreen::guardDatagrams(const struct sip_msg *msg)
{
    // One helper is enough, so later requests leave here at once. Requests over connections carry
    // no UDP socket to watch.
    if (datagramGuard || msg->tp != SIP_TRANSP_UDP || !msg->sock)
        return;
    udp_register_helper(out(datagramGuard), static_cast<struct udp_sock *>(msg->sock), 0, nullptr, onSipDatagram, this);
}

// True ends the request here, false passes it to the next listeners. The order matters: the socket
// is guarded before any refusal, and the sender is checked before the body or headers are judged.
bool RequestScreen::screen(const struct sip_msg *msg)
{
    guardDatagrams(msg);
    if (msg->tp != SIP_TRANSP_UDP)
        connectionGate.requestSeen(msg->src, msg->dst, tmr_jiffies());
    // Comes before the sender check because our own address need not be in sip.allow.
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
        // The position stands at the start of the body, so what is left is the body received: 200
        // declared with 150 left is refused with 400. An ACK is dropped silently, as SIP never
        // answers one.
        if (declared > mbuf_get_left(msg->mb)) {
            if (!ack)
                refuse(msg,
                       {400,
                        "Content-Length " + std::to_string(declared) + " maior que o corpo recebido (" +
                            std::to_string(mbuf_get_left(msg->mb)) + " bytes)"});
            return true;
        }
        // With 120 declared and 150 left, the end moves back 30 bytes, and later readers see the
        // body alone.
        msg->mb->end = msg->mb->pos + declared;
    }
    // An ACK cannot be answered and a CANCEL must reach the transaction it cancels, so neither is
    // tested for extensions.
    if (ack || isMethod(msg, "CANCEL"))
        return false;
    if (const std::string unsupported = unsupportedRequirements(msg); !unsupported.empty()) {
        const std::string header = "Unsupported: " + unsupported + "\r\n";
        refuse(msg, {420, "extensão exigida não suportada: " + unsupported}, header.c_str());
        return true;
    }
    if (isMethod(msg, "OPTIONS")) {
        // The To tag is not looked at, so an OPTIONS inside a dialog is answered here too.
        sip_treplyf(nullptr, nullptr, stack, msg, false, 200, "OK",
                    "Allow: %s\r\nAccept: %s\r\nSupported: %s\r\nContent-Length: 0\r\n\r\n", AllowedMethods,
                    AcceptedBodies, SupportedOptions);
        return true;
    }
    return false;
}

bool RequestScreen::onUnhandledRequest(const struct sip_msg *msg, void *arg)
{
    auto *screen = static_cast<RequestScreen *>(arg);
    // A CANCEL that gets this far matched no transaction, hence 481 instead of 405.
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

// False hands the datagram on to libre; true swallows it, so libre neither decodes it nor prints
// its line.
bool RequestScreen::onSipDatagram(struct sa *source, struct mbuf *packet, void *arg)
{
    // STUN (first two bits zero) and keep-alives are libre's own.
    if (mbuf_get_left(packet) <= 4 || (mbuf_buf(packet)[0] & 0xC0) == 0)
        return false;
    const size_t position = packet->pos;
    LibreHandle<struct sip_msg> decoded;
    const int err = sip_msg_decode(out(decoded), packet);
    // The trial decoding moved the position. libre must find the packet as it arrived, and so must
    // the cut test and the note below.
    packet->pos = position;
    const bool cut = UnreadableAnswers::cut(packet);
    if (!err && !cut)
        return false;
    LibreDiagnostics::note(cut ? "sip: datagrama cortado no limite de leitura"
                               : "sip: msg decode err: " + errorText(err));
    static_cast<RequestScreen *>(arg)->unreadable.note(*source, packet, err);
    return true;
}

void RequestScreen::refuseStranger(const struct sip_msg *msg)
{
    ++forbidden;
    // The sender's address, not the From it claims.
    const std::string sender = ipOf(msg->src).text();
    sip_reply(stack, msg, 403, reasonPhrase(403));
    const Refusal refusal{403, sender + " fora de sip.allow"};
    const uint64_t now = tmr_jiffies();
    strangers.refused(sender, requestText(msg), refusal.status, refusal.reason, now);
    // The window opens with the first refusal after the old one ran out. Within it, a stranger's
    // 61st INVITE still gets its 403 and is counted, but leaves no call record.
    if (now - strangerRecordsSince >= RefusalTrace::WindowMs) {
        strangerRecordsSince = now;
        strangerRecords = 0;
    }
    if (strangerRecords < MaxStrangerRecords && startsACall(msg)) {
        ++strangerRecords;
        recordRefusal(msg, refusal);
    }
}

// For senders in sip.allow, whose refused calls are recorded without a cap. The extra headers must
// be complete lines, each ending in CRLF.
void RequestScreen::refuse(const struct sip_msg *msg, const Refusal &refusal, const char *extraHeaders)
{
    refuseRequest(stack, events, msg, callerOf(msg), refusal, extraHeaders);
    if (startsACall(msg))
        recordRefusal(msg, refusal);
}

void RequestScreen::recordRefusal(const struct sip_msg *msg, const Refusal &refusal)
{
    events.callRecorded(refusedCall(msg, trunkOf(msg, registrations), refusal.status, refusal.reason));
}

} // namespace TarvikSip
