#include "PortHunt.h"

#include "AdvertisedAddress.h"
#include "InviteRecord.h"
#include "Registration.h"
#include "SipMessageText.h"
#include "SipReply.h"

namespace TarvikSip {

PortHunt::PortHunt(LineContext &context, LineAt lineAt, const std::vector<std::unique_ptr<Registration>> &registrations,
                   int portCount)
    : context(context)
    , lineAt(std::move(lineAt))
    , registrations(registrations)
    , numbers(std::size_t(portCount) + 1)
    , callSources(std::size_t(portCount) + 1)
{ }

void PortHunt::stop()
{
    stopped = true;
}

void PortHunt::setNumber(int port, const std::string &number)
{
    if (lineAt(port))
        numbers[static_cast<std::size_t>(port)] = number;
}

bool PortHunt::carriesCall(const struct sa &peer, const struct sa &local) const
{
    for (std::size_t port = 1; port < callSources.size(); ++port) {
        const SipLine *line = lineAt(int(port));
        if (line && line->state() != CallState::Idle && sa_cmp(&callSources[port].first, &peer, SA_ALL) &&
            sa_cmp(&callSources[port].second, &local, SA_ALL))
            return true;
    }
    return false;
}

HuntPorts PortHunt::huntPorts() const
{
    HuntPorts ports;
    ports.lines.resize(numbers.size());
    for (std::size_t port = 1; port < numbers.size(); ++port) {
        if (const SipLine *line = lineAt(int(port)))
            ports.lines[port] = HuntLine{line->state(), numbers[port]};
    }
    for (const auto &registration : registrations)
        ports.cards.push_back({registration->contactUser(), registration->ports()});
    ports.stopped = stopped;
    return ports;
}

void PortHunt::onInvite(const struct sip_msg *msg, void *arg)
{
    static_cast<PortHunt *>(arg)->invite(msg);
}

void PortHunt::invite(const struct sip_msg *msg)
{
    const std::string peer = callerOf(msg);
    CallRecord record = callRecordOf(msg, trunkOf(msg, registrations));
    const HuntTargets targets = huntTargets(msg, huntPorts());
    if (targets.refusal)
        return refuse(msg, peer, targets.refusal, record, targets.extraHeaders.c_str());
    if (const Refusal refused = hunt(msg, peer, targets.idlePorts, targets.interval, record))
        return refuse(msg, peer, refused, record);
}

void PortHunt::refuse(const struct sip_msg *msg, const std::string &peer, const Refusal &refusal, CallRecord &record,
                      const char *extraHeaders)
{
    refuseRequest(context.stack, context.events, msg, peer, refusal, extraHeaders);
    endRefused(record, refusal);
    context.events.callRecorded(record);
}

// The lowest idle port first; one the console holds busy passes the call
// on to the next, as a hunt group does.
Refusal PortHunt::hunt(const struct sip_msg *msg, const std::string &peer, const std::vector<int> &idlePorts,
                       const std::optional<SessionInterval> &interval, CallRecord &record)
{
    Refusal last;
    for (const int port : idlePorts) {
        SipLine *line = lineAt(port);
        record.port = port;
        record.number = numbers[std::size_t(port)];
        // The offer is the caller's: what one line refuses, every line would.
        if (const Refusal refused = line->takeOffer(msg, peer))
            return refused;
        last = context.events.incomingCall(port, line->call(), peer);
        if (!last) {
            callSources[std::size_t(port)] = {msg->src, msg->dst};
            line->ring(msg, interval, record);
            return {};
        }
        line->release(0, {});
        if (last.status < 400 || last.status > 699)
            last.status = 480;
        if (last.status != 486)
            return last;
    }
    return last;
}

} // namespace TarvikSip
