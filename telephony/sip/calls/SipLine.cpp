#include "SipLine.h"

#include "CallerText.h"
#include "SipAddress.h"
#include "TarvikContract.h"
#include "SipMessageText.h"
#include "TlsPath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

namespace TarvikSip {

namespace {

// RFC 4028: a session not refreshed ends this long before it would expire.
constexpr uint32_t MaxExpiryMarginSeconds = 32;

// How the caller ended its call, for the record: libre answers a CANCEL
// (or a BYE while ringing) with 487.
std::string callerEndText(int err, const struct sip_msg *msg, bool ringing)
{
    if (err == 0 && msg)
        return "o chamador respondeu " + std::to_string(msg->scode) + " à renovação da sessão";
    return ringing ? "o chamador desistiu antes do atendimento" : "o chamador desligou";
}

} // namespace

TarvikBoard::LineCallId newLineCall()
{
    static std::atomic<uint64_t> lastCall{0};
    return TarvikBoard::LineCallId(++lastCall);
}

SipLine::SipLine(int port, LineContext &context)
    : port(port)
    , context(context)
{
    tmr_init(&dialTimer);
    tmr_init(&ringTimer);
    tmr_init(&sessionTimer);
    tmr_init(&silenceTimer);
}

SipLine::~SipLine()
{
    freeCall();
}

Refusal SipLine::takeOffer(const struct sip_msg *msg, const std::string &caller)
{
    if (!msg_ctype_cmp(&msg->ctyp, "application", "sdp") || mbuf_get_left(msg->mb) == 0)
        return {488, "o INVITE não traz oferta SDP"};
    // The address the INVITE reached; a wildcard one is narrowed to the
    // address that routes to the caller.
    struct sa localAddress;
    if (!localAddressToward(msg->dst, msg->src, localAddress))
        return {503, "nenhum endereço local chega ao chamador"};
    sa_set_port(&localAddress, 0);
    // Behind a NAT the caller must see our public address, in the SDP and
    // in the Contact of the dialog alike.
    const std::optional<struct sa> publicAddress =
        context.publicAddressFor ? context.publicAddressFor(msg) : std::nullopt;
    struct sa advertised = publicAddress.value_or(localAddress);
    sa_set_port(&advertised, 0);
    auto next = std::make_unique<CallMedia>(port, context, localAddress, advertised);
    // Checked before a port is bound or anything is kept.
    const OfferCheck checked = next->check(msg->mb, firstClearHop(msg));
    if (checked.refusal)
        return checked.refusal;
    std::unique_ptr<SrtpSession> keys;
    if (Refusal refused = next->prepareSrtp(checked.choice, keys))
        return refused;
    if (Refusal refused = next->open())
        return refused;
    next->apply(msg->mb, true, checked.choice, std::move(keys));
    if (publicAddress)
        next->openRouterMapping();
    media = std::move(next);
    peer = caller;
    // libre writes a Contact user without ':' as sip:USER@<the address the
    // request reached>, and one with ':' as the whole URI.
    contactUser = publicAddress ? "sip:" + std::to_string(port) + "@" + addressText(*publicAddress, true) +
            std::string(sip_transp_param(msg->tp))
                                : std::to_string(port);
    lineCall = newLineCall();
    return {};
}

void SipLine::ring(const struct sip_msg *msg, const std::optional<SessionInterval> &requested, CallRecord record)
{
    this->record = std::move(record);
    sessionInterval = requested;
    callerSupportsTimer = sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, SupportedOptions) ||
        sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, SupportedOptions);
    // Without the caller's support for timers, we refresh (RFC 4028).
    if (sessionInterval && !callerSupportsTimer)
        sessionInterval->refresherIsUs = true;
    noteRoute(msg, true);

    const int err = sipsess_accept(out(session), context.sessions, msg, 180, "Ringing", contactUser.c_str(),
                                   "application/sdp", nullptr, nullptr, nullptr, false, onOffer, onAnswer,
                                   onEstablished, onInfo, nullptr, onClosed, this, "Allow: %s\r\n", AllowedMethods);
    if (err) {
        sip_treply(nullptr, context.stack, msg, 500, reasonPhrase(500));
        fail("não foi possível aceitar o diálogo (" + errorText(err) + ")", 500);
        return;
    }
    callState = CallState::Ringing;
    // incomingCall was the first ring: ringing() only repeats it.
    tmr_start(&ringTimer, RingCadenceMs, onRingTimer, this);
}

void SipLine::dial(const DialRequest &request, TarvikBoard::LineCallId call, DialEvents &events, CallRecord callRecord)
{
    dialEvents = &events;
    lineCall = call;
    peer = request.target.requestUri;
    record = std::move(callRecord);
    const OurOffer ours = ourOffer(context.settings.mediaEncryption, request.transport);
    if (!ours.refusal.empty()) {
        endAttempt(unplacedDial(ours.refusal));
        return;
    }
    auto next = std::make_unique<CallMedia>(port, context, request.local, request.advertised);
    if (const Refusal refused = next->open(ours.keyed)) {
        endAttempt(unplacedDial(refused.reason));
        return;
    }
    LibreHandle<struct mbuf> offer;
    int err = next->encode(out(offer), true);
    media = std::move(next);
    contactUser = request.contactUser;
    const char *route = request.route.c_str();
    if (!err)
        err = sipsess_connect(out(session), context.sessions, request.target.requestUri.c_str(), nullptr,
                              request.from.c_str(), contactUser.c_str(), request.route.empty() ? nullptr : &route,
                              request.route.empty() ? 0 : 1, "application/sdp", offer.get(), request.auth,
                              request.authArg, false, onOffer, onAnswer, onProgress, onEstablished, onInfo, nullptr,
                              onClosed, this, "Allow: %s\r\nSupported: %s\r\n", AllowedMethods, SupportedOptions);
    if (err) {
        endAttempt(unreachedDial(err));
        return;
    }
    callState = CallState::Ringing;
    tmr_start(&dialTimer, uint64_t(context.settings.dialTimeoutSeconds) * 1000, onDialTimeout, this);
    // The INVITE is on its way: in E1 terms, the line is seized.
    events.dialProgress(port, TarvikLib::E1State::Seizure);
}

void SipLine::onProgress(const struct sip_msg *msg, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    // Early media (183 with SDP) is heard by nobody: the media starts at the answer.
    if ((msg->scode == 180 || msg->scode == 183) && !line->farEndRinging) {
        line->farEndRinging = true;
        line->dialEvents->dialProgress(line->port, TarvikLib::E1State::NumberReceived);
    }
}

// libre 1.1 follows every 3xx itself, to the first Contact, with no handler
// of ours on the way: a copy of the 3xx libre already followed has its CSeq.
bool SipLine::seesRedirect(const struct sip_msg &msg)
{
    if (dialEvents == nullptr || callState != CallState::Ringing ||
        pl_strcmp(&msg.callid, sip_dialog_callid(sipsess_dialog(session.get()))) != 0)
        return false;
    const struct sip_hdr *contact = sip_msg_hdr(&msg, SIP_HDR_CONTACT);
    // libre would send our offer again, our key in it, to where the 3xx points.
    if (followedRedirect == 0 && media->offersKeys() && contact && !sendsOverTls(contact->val, context.settings))
        endAttempt({TarvikLib::E1State::NotCompleted,
                    "redirecionada (" + std::to_string(msg.scode) +
                        ") para um destino sem TLS: a oferta levaria a chave SRTP; chamada encerrada",
                    msg.scode});
    else if (followedRedirect == 0)
        followedRedirect = msg.cseq.num;
    else if (msg.cseq.num > followedRedirect)
        endAttempt({TarvikLib::E1State::NotCompleted,
                    "redirecionada mais de uma vez (" + std::to_string(msg.scode) + ")", msg.scode});
    return true;
}

void SipLine::onDialTimeout(void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    line->endAttempt(unansweredDial(line->context.settings.dialTimeoutSeconds));
}

void SipLine::endAttempt(const DialFailure &failure)
{
    DialEvents *events = dialEvents;
    closeRecord(CallEnd::Refused, failure.status, failure.reason);
    freeCall();
    events->dialFailed(port, failure);
}

// Our offer named every codec of ours: the answer must pick one of them,
// and come whole before any of it is applied.
std::string SipLine::takeAnswer(const struct sip_msg *msg)
{
    if (!msg_ctype_cmp(&msg->ctyp, "application", "sdp") || mbuf_get_left(msg->mb) == 0)
        return "o 200 OK não traz resposta SDP";
    const OfferCheck checked = media->check(msg->mb, firstClearHop(msg));
    if (checked.refusal)
        return "a resposta SDP não serve: " + checked.refusal.reason;
    std::unique_ptr<SrtpSession> keys;
    if (const Refusal refused = media->prepareSrtp(checked.choice, keys))
        return refused.reason;
    media->apply(msg->mb, false, checked.choice, std::move(keys));
    noteRoute(msg, true);
    takeSessionTimer(msg);
    return {};
}

// RFC 4028 from the caller's side: the 200 OK says the interval and who
// refreshes; refresher=uac is us.
void SipLine::takeSessionTimer(const struct sip_msg *msg)
{
    const std::string expires = headerValue(msg, SIP_HDR_SESSION_EXPIRES);
    std::optional<SessionInterval> granted = expires.empty() ? std::nullopt : sessionIntervalOf(expires);
    if (granted)
        granted->refresherIsUs = expires.find("refresher=uas") == std::string::npos;
    sessionInterval = granted;
    callerSupportsTimer = granted.has_value();
}

std::string SipLine::answerHeaders() const
{
    std::string headers = std::string("Allow: ") + AllowedMethods + "\r\nSupported: " + SupportedOptions + "\r\n";
    if (sessionInterval) {
        headers += "Session-Expires: " + std::to_string(sessionInterval->seconds) +
            (sessionInterval->refresherIsUs ? ";refresher=uas" : ";refresher=uac") + "\r\n";
        if (callerSupportsTimer)
            headers += std::string("Require: ") + SupportedOptions + "\r\n";
    }
    return headers;
}

void SipLine::answer()
{
    if (callState != CallState::Ringing)
        return;
    LibreHandle<struct mbuf> description;
    int err = media->encode(out(description), false);
    if (!err)
        err = sipsess_answer(session.get(), 200, "OK", description.get(), "%s", answerHeaders().c_str());
    if (err) {
        sipsess_reject(session.get(), 500, reasonPhrase(500), nullptr);
        fail("não foi possível enviar o 200 OK (" + errorText(err) + ")", 500);
        return;
    }
    tmr_cancel(&ringTimer);
    callState = CallState::Answered;
    record->answered = std::chrono::system_clock::now();
    media->start();
    startSessionTimer();
}

void SipLine::startSessionTimer()
{
    if (!sessionInterval) {
        tmr_cancel(&sessionTimer);
        return;
    }
    const uint64_t seconds = sessionInterval->seconds;
    if (sessionInterval->refresherIsUs)
        tmr_start(&sessionTimer, seconds * 1000 / 2, onRefreshDue, this);
    else
        tmr_start(&sessionTimer, (seconds - std::min<uint64_t>(MaxExpiryMarginSeconds, seconds / 3)) * 1000,
                  onSessionExpired, this);
}

void SipLine::onRefreshDue(void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    // Our offer carries our key: never over a clear hop.
    if (line->media->encrypted() && !line->routeIsTls) {
        line->fail("a renovação da sessão iria ao chamador sem TLS e levaria a chave SRTP: chamada encerrada; "
                   "o chamador deve pedir transport=tls no Contact (ou o proxy no Record-Route)");
        return;
    }
    LibreHandle<struct mbuf> offer;
    if (line->media->encode(out(offer), true) == 0)
        sipsess_modify(line->session.get(), offer.get());
    line->startSessionTimer();
}

void SipLine::onSessionExpired(void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    const std::string seconds = std::to_string(line->sessionInterval->seconds);
    line->fail("o chamador não renovou a sessão em " + seconds + " s (Session-Expires)");
}

void SipLine::watchSilence()
{
    if (callState != CallState::Up)
        return;
    if (media->hearsCaller() != watchedHearing) {
        watchedHearing = media->hearsCaller();
        media->restartSilence();
    }
    startSilenceTimer();
}

uint32_t SipLine::silenceLimitSeconds() const
{
    return media->hearsCaller() ? context.settings.mediaTimeoutSeconds : context.settings.holdTimeoutSeconds;
}

// Set to when the caller's time runs out, not ticking: a call that sends
// costs one timer event per timeout. The call ends only from the timer,
// never inside a handler of the dialog's.
void SipLine::startSilenceTimer()
{
    const uint64_t limitMs = uint64_t(silenceLimitSeconds()) * 1000;
    if (limitMs == 0) {
        tmr_cancel(&silenceTimer);
        return;
    }
    const uint64_t unheardMs = tmr_jiffies() - media->heardAt();
    tmr_start(&silenceTimer, unheardMs < limitMs ? limitMs - unheardMs : 0, onSilenceCheck, this);
}

void SipLine::onSilenceCheck(void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    const uint32_t seconds = line->silenceLimitSeconds();
    if (seconds != 0 && tmr_jiffies() - line->media->heardAt() >= uint64_t(seconds) * 1000)
        line->endSilentCall(seconds);
    else
        line->startSilenceTimer();
}

// The caller is gone without a BYE: to the console it hung up.
void SipLine::endSilentCall(uint32_t seconds)
{
    const std::string limit = std::to_string(seconds) + " s";
    closeRecord(CallEnd::Failure, 0,
                media->hearsCaller() ? "nenhum RTP nem RTCP do chamador em " + limit + " (sip.media_timeout)"
                                     : "nenhum RTP nem RTCP do chamador em espera em " + limit + " (sip.hold_timeout)");
    freeCall();
    context.events.farEndHungUp(port);
}

void SipLine::release(uint16_t finalStatus, const std::string &why)
{
    // Ours calling: dropping the session sends the CANCEL.
    const bool oursCalling = dialEvents != nullptr && callState == CallState::Ringing;
    if (callState == CallState::Ringing && !oursCalling)
        sipsess_reject(session.get(), finalStatus, reasonPhrase(finalStatus), nullptr);
    closeRecord(CallEnd::Console, oursCalling ? 0 : finalStatus, why);
    freeCall();
}

void SipLine::fail(const std::string &reason, uint16_t sentStatus)
{
    closeRecord(CallEnd::Failure, sentStatus, reason);
    freeCall();
    context.events.callFailed(port, peer, reason);
}

void SipLine::closeRecord(CallEnd end, uint16_t statusIfRinging, const std::string &reason)
{
    if (!record)
        return;
    record->ended = std::chrono::system_clock::now();
    record->end = end;
    record->status = record->answered ? 200 : statusIfRinging;
    record->reason = reason;
    if (media) {
        const LineStats audio = media->stats();
        record->codec = audio.codec;
        record->srtpSuite = audio.encryption;
        record->framesReceived = audio.framesReceived;
        record->framesLost = audio.framesLost;
        record->framesDiscarded = audio.framesDiscarded;
    }
    context.events.callRecorded(*record);
    record.reset();
}

void SipLine::freeCall()
{
    tmr_cancel(&dialTimer);
    tmr_cancel(&ringTimer);
    tmr_cancel(&sessionTimer);
    tmr_cancel(&silenceTimer);
    // Dropping an answered session makes libre send its BYE; it goes before
    // the media, so that nothing of the dialog reaches a stream that is gone.
    session.reset();
    if (media)
        lastCounts = media->counts();
    media.reset();
    callState = CallState::Idle;
    lineCall = TarvikBoard::LineCallId::None;
    dialEvents = nullptr;
    farEndRinging = false;
    answerProblem.clear();
    followedRedirect = 0;
    sessionInterval.reset();
}

LineStats SipLine::stats() const
{
    LineStats line = media ? media->stats() : lastCounts;
    line.port = port;
    line.state = callState;
    line.call = lineCall;
    line.peer = callState == CallState::Idle ? std::string() : peer;
    return line;
}

int SipLine::onOffer(struct mbuf **answer, const struct sip_msg *msg, void *arg)
{
    return static_cast<SipLine *>(arg)->reoffer(answer, msg);
}

// A re-INVITE: checked in full before any of it is applied, so that a
// refused one leaves address, port, codec and direction as they were.
int SipLine::reoffer(struct mbuf **answer, const struct sip_msg *msg)
{
    // Without an offer the caller wants ours, and answers in its ACK.
    if (mbuf_get_left(msg->mb) == 0)
        return offerOurs(answer, msg);
    const OfferCheck checked = media->check(msg->mb, firstClearHop(msg));
    if (checked.refusal) {
        context.events.refused(requestText(msg), peer, checked.refusal.status, checked.refusal.reason);
        return EPROTO;
    }
    std::unique_ptr<SrtpSession> keys;
    if (const Refusal refused = media->prepareSrtp(checked.choice, keys)) {
        // libre answers 488 to whatever the offer handler refuses.
        context.events.refused(requestText(msg), peer, 488, refused.reason);
        return ENOMEM;
    }
    media->apply(msg->mb, true, checked.choice, std::move(keys));
    noteRoute(msg, false);
    // A re-INVITE refreshes the session (RFC 4028), perhaps with a new interval.
    if (const std::string expires = headerValue(msg, SIP_HDR_SESSION_EXPIRES); !expires.empty() && sessionInterval)
        sessionInterval = sessionIntervalOf(expires).value_or(*sessionInterval);
    startSessionTimer();
    watchSilence();
    return media->encode(answer, false);
}

// Our offer goes back the way the re-INVITE came; with our key in it, only
// over TLS on every hop. Else the call ends rather than publish the key.
int SipLine::offerOurs(struct mbuf **answer, const struct sip_msg *msg)
{
    if (const std::string clearHop = media->encrypted() ? firstClearHop(msg) : std::string(); !clearHop.empty()) {
        fail("re-INVITE sem oferta por um trecho sem TLS (" + clearHop +
             "): a resposta levaria a chave SRTP; chamada encerrada, use TLS em todos os trechos");
        return EPROTO;
    }
    noteRoute(msg, false);
    return media->encode(answer, true);
}

// libre sends a dialog's requests to the INVITE's top Record-Route, fixed
// for the call, else to the caller's latest Contact.
void SipLine::noteRoute(const struct sip_msg *msg, bool starts)
{
    const struct sip_hdr *route = sip_msg_hdr(msg, SIP_HDR_RECORD_ROUTE);
    if (starts)
        recordRouted = route != nullptr;
    else if (recordRouted)
        return;
    if (const struct sip_hdr *target = recordRouted ? route : sip_msg_hdr(msg, SIP_HDR_CONTACT))
        routeIsTls = sendsOverTls(target->val, context.settings);
}

int SipLine::onAnswer(const struct sip_msg *msg, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    // The far end's answer to our INVITE: libre ends the call, with a BYE,
    // when we refuse it.
    if (line->dialEvents != nullptr && line->callState == CallState::Ringing) {
        line->answerProblem = line->takeAnswer(msg);
        return line->answerProblem.empty() ? 0 : EPROTO;
    }
    if (mbuf_get_left(msg->mb) == 0)
        return 0;
    const OfferCheck checked = line->media->check(msg->mb, firstClearHop(msg));
    if (checked.refusal)
        return EPROTO;
    std::unique_ptr<SrtpSession> keys;
    if (line->media->prepareSrtp(checked.choice, keys))
        return ENOMEM;
    line->media->apply(msg->mb, false, checked.choice, std::move(keys));
    line->noteRoute(msg, false);
    line->watchSilence();
    return 0;
}

void SipLine::onEstablished(const struct sip_msg *, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    if (line->dialEvents != nullptr && line->callState == CallState::Ringing) {
        tmr_cancel(&line->dialTimer);
        line->record->answered = std::chrono::system_clock::now();
        line->media->start();
        line->startSessionTimer();
    }
    line->callState = CallState::Up;
    line->watchedHearing = line->media->hearsCaller();
    line->media->restartSilence();
    line->startSilenceTimer();
    line->context.events.callUp(line->port);
}

void SipLine::onInfo(struct sip *sip, const struct sip_msg *msg, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    const bool relay = msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay");
    if (!relay && !msg_ctype_cmp(&msg->ctyp, "application", "dtmf")) {
        sip_reply(sip, msg, 415, reasonPhrase(415));
        line->context.events.refused(requestText(msg), line->peer, 415,
                                     "INFO com corpo " + contentTypeText(msg) +
                                         ": só application/dtmf-relay e application/dtmf levam dígitos");
        return;
    }
    const std::string_view body(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    const std::optional<char> digit = digitOfInfo(body, relay);
    sip_reply(sip, msg, 200, "OK");
    if (digit)
        line->media->reportInfoDigit(*digit);
}

void SipLine::onClosed(int err, const struct sip_msg *msg, void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    if (line->dialEvents != nullptr && line->callState == CallState::Ringing) {
        if (!line->answerProblem.empty())
            line->endAttempt(unusableAnswer(line->answerProblem));
        else if (err == 0 && msg && msg->scode >= 300)
            line->endAttempt(refusedDial(msg->scode));
        else
            line->endAttempt(unreachedDial(err ? err : ECONNRESET));
        return;
    }
    // BYE and CANCEL close with ECONNRESET: the caller hung up. No error:
    // the caller answered our session refresh 408 or 481, which ends the dialog.
    if (err == 0 || err == ECONNRESET) {
        const bool ringing = line->callState == CallState::Ringing;
        line->closeRecord(CallEnd::Caller, ringing ? 487 : 0, callerEndText(err, msg, ringing));
        line->freeCall();
        line->context.events.farEndHungUp(line->port);
        return;
    }
    const bool unacknowledged = err == ETIMEDOUT && line->callState == CallState::Answered;
    line->fail(unacknowledged ? "o chamador não confirmou o 200 OK (nenhum ACK em 32 s)"
                              : "a chamada caiu: " + errorText(err));
}

void SipLine::onRingTimer(void *arg)
{
    auto *line = static_cast<SipLine *>(arg);
    line->context.events.ringing(line->port);
    tmr_start(&line->ringTimer, RingCadenceMs, onRingTimer, line);
}

} // namespace TarvikSip
