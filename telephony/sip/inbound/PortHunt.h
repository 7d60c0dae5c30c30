// Where an INVITE rings: the ports huntTargets finds for it are tried,
// lowest first, or it gets the refusal found instead. Remembers where each
// call came from, for the connections a call came over. Lives on the SIP
// thread.
#pragma once

#include "HuntTargets.h"
#include "Refusal.h"
#include "SipHeaders.h"
#include "SipLine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TarvikSip {

class Registration;

class PortHunt
{
public:
    // The line of a port, or null when it is no SIP line.
    using LineAt = std::function<SipLine *(int port)>;

    PortHunt(LineContext &context, LineAt lineAt, const std::vector<std::unique_ptr<Registration>> &registrations,
             int portCount);

    // libre's session listener (sipsess_listen), arg the hunt: every new
    // INVITE the screen let on rings a port or is refused here.
    static void onInvite(const struct sip_msg *msg, void *arg);
    // From now on every INVITE is refused: the driver is stopping.
    void stop();
    // The number a port answers to: calls to it hunt for an idle port.
    void setNumber(int port, const std::string &number);
    const std::string &number(int port) const { return numbers[std::size_t(port)]; }
    // Whether a call of the lines came over the connection from peer to local.
    bool carriesCall(const struct sa &peer, const struct sa &local) const;
    // The ports as they stand, for huntTargets and optionsAnswer.
    HuntPorts huntPorts() const;

private:
    void invite(const struct sip_msg *msg);
    // Rings the first idle port the board lets ring, or says why none; the
    // record names the last port tried.
    Refusal hunt(const struct sip_msg *msg, const std::string &peer, const std::vector<int> &idlePorts,
                 const std::optional<SessionInterval> &interval, CallRecord &record);
    // Answers the INVITE with the refusal, which ends its record.
    void refuse(const struct sip_msg *msg, const std::string &peer, const Refusal &refusal, CallRecord &record,
                const char *extraHeaders = "");

    LineContext &context;
    LineAt lineAt;
    const std::vector<std::unique_ptr<Registration>> &registrations;
    std::vector<std::string> numbers; // by port
    // Where each line's call came from and reached us, while it has one.
    std::vector<std::pair<struct sa, struct sa>> callSources; // by port
    bool stopped = false;
};

} // namespace TarvikSip
