/*
 * Runs one watch per start(): on UDP a loop of timer, OPTIONS and answer, on other transports
 * libre's watch of the connection. pingTimer leads to ping(), which arms deadlineTimer; a final
 * answer cancels that and starts pingTimer afresh. A failure once running ends in lose(), which
 * stops everything before it calls lost. A non-null dialog is what marks the keep-alive as
 * running.
 */
#include "TrunkKeepalive.h"

#include "SipAddress.h"
#include "SipMessageText.h"

#include <utility>

namespace TarvikSip {

TrunkKeepalive::TrunkKeepalive(struct sip *stack, const SipSettings &settings, Lost lost, Seen seen)
    : stack(stack)
    , settings(settings)
    , lost(std::move(lost))
    , seen(std::move(seen))
{
    // stop() cancels both timers even when start() never ran, so they must be initialised here.
    tmr_init(&pingTimer);
    tmr_init(&deadlineTimer);
}

TrunkKeepalive::~TrunkKeepalive()
{
    stop();
}

void TrunkKeepalive::start(const struct sip_msg *answer, struct sip_dialog *registrationDialog)
{
    stop();
    if (settings.keepaliveSeconds == 0)
        return;
    dialog = registrationDialog;
    if (answer->tp == SIP_TRANSP_UDP) {
        // The first OPTIONS goes out a full interval after the 2xx: 25 s becomes 25000 ms,
        // multiplied in 64 bits.
        tmr_start(&pingTimer, uint64_t(settings.keepaliveSeconds) * 1000, onPing, this);
        return;
    }
    const int err = sip_keepalive_start(&connectionWatch, stack, answer, settings.keepaliveSeconds,
                                        onConnectionLost, this);
    // Here lost runs before start() returns, with dialog already null, so running() is false
    // inside the callback.
    if (err) {
        dialog = nullptr;
        lost("a conexão com o servidor não pôde ser vigiada: " + errorText(err));
    }
}

void TrunkKeepalive::stop()
{
    tmr_cancel(&pingTimer);
    tmr_cancel(&deadlineTimer);
    cancelRequest();
    connectionWatch = static_cast<struct sip_keepalive *>(mem_deref(connectionWatch));
    dialog = nullptr;
}

void TrunkKeepalive::onPing(void *arg)
{
    static_cast<TrunkKeepalive *>(arg)->ping();
}

void TrunkKeepalive::ping()
{
    const int err = sip_drequestf(&request, stack, true, "OPTIONS", dialog, 0, nullptr, nullptr, onResponse,
                                  this, "Accept: application/sdp\r\nContent-Length: 0\r\n\r\n");
    if (err)
        return lose("o keep-alive não pôde ser enviado: " + errorText(err));
    tmr_start(&deadlineTimer, settings.serverAnswerMs, onDeadline, this);
}

void TrunkKeepalive::onDeadline(void *arg)
{
    auto *self = static_cast<TrunkKeepalive *>(arg);
    self->lose("o servidor não respondeu ao keep-alive em " + std::to_string(self->settings.serverAnswerMs / 1000) +
               " s");
}

void TrunkKeepalive::onResponse(int err, const struct sip_msg *msg, void *arg)
{
    static_cast<TrunkKeepalive *>(arg)->answered(err, msg);
}

// Any final answer, even 404 or 405, shows the server is there.
void TrunkKeepalive::answered(int err, const struct sip_msg *msg)
{
    if (err)
        return lose(err == ETIMEDOUT ? "o servidor não respondeu ao keep-alive"
                                     : "falha de transporte no keep-alive: " + errorText(err));
    // A provisional answer leaves deadlineTimer running: the server still owes a final one in
    // time.
    if (msg->scode < 200)
        return;
    tmr_cancel(&deadlineTimer);
    cancelRequest();
    // The interval counts from the answer, so a new OPTIONS never overtakes one still waiting.
    tmr_start(&pingTimer, uint64_t(settings.keepaliveSeconds) * 1000, onPing, this);
    if (const std::optional<struct sa> reflexive = reflexiveAddress(msg))
        seen(*reflexive);
}

void TrunkKeepalive::onConnectionLost(int err, void *arg)
{
    auto *self = static_cast<TrunkKeepalive *>(arg);
    // libre frees the watch itself when it signals; without this, stop() inside lose() would
    // release it a second time.
    self->connectionWatch = nullptr;
    self->lose(err == ETIMEDOUT ? "o servidor não respondeu ao ping da conexão em 10 s"
                                : "a conexão com o servidor caiu: " + errorText(err));
}

void TrunkKeepalive::lose(const std::string &reason)
{
    // Stopping first lets lost call start() again without the new watch being torn down here.
    stop();
    lost(reason);
}

void TrunkKeepalive::cancelRequest()
{
    request = static_cast<struct sip_request *>(mem_deref(request));
}

} // namespace TarvikSip
