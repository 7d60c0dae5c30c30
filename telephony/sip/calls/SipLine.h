// One SIP line: the dialog of the call on it, from INVITE to hang-up (ring
// cadence, answer, re-INVITEs, session timers, INFO), and the call's media
// stream (CallMedia). Lives on the SIP thread.
#pragma once

#include "CallMedia.h"
#include "CallRecord.h"
#include "DialRequest.h"
#include "LibreHandle.h"
#include "LineContext.h"
#include "SipHeaders.h"

#include <memory>

namespace TarvikSip {

// A ringing line rings as a Brazilian line does, 1 s on and 4 s off: the
// call's incomingCall is its first ring, then one ringing() every 5 s. A
// second ring at once would reach a console that has just answered the
// first, and its second pickup would fail.
constexpr int RingCadenceMs = 5000;

// A new call's id, counted across every start of the lines, so that a
// command posted before a restart cannot name a call of the next run.
TarvikBoard::LineCallId newLineCall();

class SipLine
{
public:
    SipLine(int port, LineContext &context);
    ~SipLine();

    SipLine(const SipLine &) = delete;
    SipLine &operator=(const SipLine &) = delete;

    CallState state() const { return callState; }
    // The call on the line since its offer was taken; None while idle.
    TarvikBoard::LineCallId call() const { return lineCall; }

    // Takes the SDP offer of an INVITE for this idle line, or says why not.
    Refusal takeOffer(const struct sip_msg *msg, const std::string &peer);
    // Rings the call whose offer was taken: 180 Ringing and the ring cadence.
    // The board has rung by now: a failure ends the call as failed.
    // requested is the caller's Session-Expires, already found long enough;
    // record is the call's, from its INVITE, kept until the call ends.
    void ring(const struct sip_msg *msg, const std::optional<SessionInterval> &requested, CallRecord record);
    void answer();
    // A call out from this idle line, as call: our offer goes in the INVITE,
    // and the line calls (state Ringing) until the far end answers, refuses,
    // or sip.dial_timeout passes. events hears its progress and an
    // unanswered end; a failure before the INVITE leaves reaches it too.
    // record is the call's, kept until the call ends.
    void dial(const DialRequest &request, TarvikBoard::LineCallId call, DialEvents &events, CallRecord record);
    // A 3xx to an INVITE, shown before libre reads it: whether it answers
    // our call out. The first is left for libre to follow; the second ends
    // the attempt, so that libre only acknowledges it.
    bool seesRedirect(const struct sip_msg &msg);
    // Ends the call: BYE once answered, CANCEL while ours calls, finalStatus
    // while a caller's rings. why, in
    // Portuguese, goes to the call's record.
    void release(uint16_t finalStatus, const std::string &why);
    // Ends the call as failed, telling the board why; sentStatus is the
    // final answer the caller was just given, if any.
    void fail(const std::string &reason, uint16_t sentStatus = 0);

    // The call's audio, for the 20 ms clock; null without a call.
    CallMedia *callMedia() const { return media.get(); }

    LineStats stats() const;

private:
    static int onOffer(struct mbuf **answer, const struct sip_msg *msg, void *arg);
    static int onAnswer(const struct sip_msg *msg, void *arg);
    static void onEstablished(const struct sip_msg *msg, void *arg);
    static void onInfo(struct sip *sip, const struct sip_msg *msg, void *arg);
    static void onClosed(int err, const struct sip_msg *msg, void *arg);
    static void onRingTimer(void *arg);
    static void onProgress(const struct sip_msg *msg, void *arg);
    static void onDialTimeout(void *arg);
    static void onSessionExpired(void *arg);
    static void onRefreshDue(void *arg);
    static void onSilenceCheck(void *arg);

    int reoffer(struct mbuf **answer, const struct sip_msg *msg);
    int offerOurs(struct mbuf **answer, const struct sip_msg *msg);
    // Follows where libre sends our requests in the dialog, as msg (the
    // INVITE when starts, else a request or answer inside it) moves it.
    void noteRoute(const struct sip_msg *msg, bool starts);
    void startSessionTimer();
    // From the ACK on, a call whose caller stays unheard for its timeout
    // (sip.media_timeout, or sip.hold_timeout while it holds) ends. Called
    // again whenever an offer or answer is applied: holding or resuming
    // starts the count afresh.
    void watchSilence();
    uint32_t silenceLimitSeconds() const;
    void startSilenceTimer();
    void endSilentCall(uint32_t seconds);
    std::string answerHeaders() const;
    // Hands the call's record on, with how it ended, while its media still
    // holds the codec and the counters; a call that never rang has none.
    // statusIfRinging is the final answer a call not yet answered got.
    void closeRecord(CallEnd end, uint16_t statusIfRinging, const std::string &reason);
    // Our call ended unanswered: the line is idle, and the board hears why.
    void endAttempt(const DialFailure &failure);
    // The far end's answer to our offer, or why it will not do.
    std::string takeAnswer(const struct sip_msg *msg);
    // The session interval the far end's 200 OK sets, as the caller of ours.
    void takeSessionTimer(const struct sip_msg *msg);
    void freeCall();

    const int port;
    LineContext &context;
    CallState callState = CallState::Idle;
    TarvikBoard::LineCallId lineCall = TarvikBoard::LineCallId::None;
    std::string peer;
    std::string contactUser; // our Contact's user, or the whole URI behind a NAT

    std::optional<CallRecord> record; // from the ring to the call's end
    LibreHandle<struct sipsess> session;
    std::unique_ptr<CallMedia> media; // from the offer taken to the call's end
    LineStats lastCounts; // the audio of the last call, once it has ended
    struct tmr ringTimer;
    struct tmr sessionTimer;
    struct tmr silenceTimer; // due when the caller would have been unheard for its timeout
    bool watchedHearing = false; // whether we heard the caller when the count began
    // Our call out, from dial() to its end; null for a caller's call.
    DialEvents *dialEvents = nullptr;
    struct tmr dialTimer; // sip.dial_timeout, while ours calls
    bool farEndRinging = false; // its first 180/183 is told
    std::string answerProblem; // why the far end's answer would not do
    uint32_t followedRedirect = 0; // the CSeq of the 3xx libre followed; 0: none yet

    std::optional<SessionInterval> sessionInterval;
    bool callerSupportsTimer = false;
    bool recordRouted = false; // our requests go to the INVITE's Record-Route
    bool routeIsTls = false; // and over TLS: our key may go with them
};

} // namespace TarvikSip
