// Keeps a registration's path to its server open, and notices when the
// server is gone, well before the next refresh.
// - UDP: an OPTIONS through the registration every interval. A router
//   forgets an idle mapping in 30 s or so; a bare CRLF would hold it too,
//   but nothing answers a CRLF, so a dead server would go unnoticed. The
//   answer also says how the server sees us: a new public port shows.
// - TCP and TLS: libre's CRLFCRLF ping on the registration's connection,
//   whose pong is due within 10 s; a connection that closes ends it too.
// Lives on the SIP thread.
#pragma once

#include "LibreHandle.h"
#include "LibreHeaders.h"
#include "SipSettings.h"

#include <functional>
#include <string>

namespace TarvikSip {

class TrunkKeepalive
{
public:
    // The link is lost: why, in Portuguese. Called once per start().
    using Lost = std::function<void(const std::string &reason)>;
    // An answer said where our request came from (UDP only).
    using Seen = std::function<void(const struct sa &reflexive)>;

    TrunkKeepalive(struct sip *stack, const SipSettings &settings, Lost lost, Seen seen);
    ~TrunkKeepalive();

    TrunkKeepalive(const TrunkKeepalive &) = delete;
    TrunkKeepalive &operator=(const TrunkKeepalive &) = delete;

    // answer: the registrar's 2xx, whose transport and connection are kept
    // alive; dialog: the registration's, which the OPTIONS go through and
    // which must outlive stop().
    void start(const struct sip_msg *answer, struct sip_dialog *dialog);
    void stop();
    bool running() const { return dialog != nullptr; }

private:
    static void onPing(void *arg);
    static void onDeadline(void *arg);
    static void onResponse(int err, const struct sip_msg *msg, void *arg);
    static void onConnectionLost(int err, void *arg);

    void ping();
    void cancelRequest();
    void answered(int err, const struct sip_msg *msg);
    void lose(const std::string &reason);

    struct sip *stack;
    const SipSettings &settings;
    Lost lost;
    Seen seen;
    struct sip_dialog *dialog = nullptr;
    // Not an owning handle: libre clears this pointer itself when the
    // request ends, through the address it was given.
    struct sip_request *request = nullptr;
    // libre frees it itself when it signals, and clears our pointer then.
    struct sip_keepalive *connectionWatch = nullptr;
    struct tmr pingTimer;
    struct tmr deadlineTimer;
};

} // namespace TarvikSip
