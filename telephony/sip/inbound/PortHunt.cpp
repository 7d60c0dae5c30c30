#include "PortHunt.h"

#include "AdvertisedAddress.h"
#include "CallerText.h"
#include "InviteRecord.h"
#include "PlText.h"
#include "Registration.h"
#include "SipMessageText.h"
#include "SipReply.h"

#include <algorithm>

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

std::vector<int> PortHunt::portsCalled(std::string_view user) const
{
    std::vector<int> ports;
    if (user.empty())
        return ports;
    for (const auto &registration : registrations) {
        if (registration->contactUser() == user)
            ports.insert(ports.end(), registration->ports().begin(), registration->ports().end());
    }
    for (std::size_t port = 1; port < numbers.size(); ++port) {
        if (lineAt(int(port)) && numbers[port] == user)
            ports.push_back(int(port));
    }
    if (ports.empty()) {
        const std::optional<int> requested = portOfRequestUser(user);
        if (requested && lineAt(*requested))
            ports.push_back(*requested);
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// What may be refused before the board hears of the call.
Refusal PortHunt::checkInvite(const struct sip_msg *msg, std::vector<int> &idlePorts) const
{
    if (stopped)
        return {480, "o driver está parando"};
    if (!sip_msg_hdr(msg, SIP_HDR_CONTACT))
        return {400, "o INVITE não tem o cabeçalho Contact"};
    const std::string_view user = viewOf(msg->uri.user);
    const std::vector<int> called = portsCalled(user);
    if (called.empty())
        return {404, "\"" + shownWord(user) + "\" não é uma porta, um número ou um usuário registrado desta placa"};
    std::copy_if(called.begin(), called.end(), std::back_inserter(idlePorts),
                 [&](int port) { return lineAt(port)->state() == CallState::Idle; });
    if (idlePorts.empty())
        return called.size() == 1
            ? Refusal{486, "a porta " + std::to_string(called.front()) + " já tem uma chamada"}
            : Refusal{486,
                      "as " + std::to_string(called.size()) + " linhas de \"" + shownWord(user) + "\" estão ocupadas"};
    return {};
}

void PortHunt::invite(const struct sip_msg *msg)
{
    const std::string peer = callerOf(msg);
    CallRecord record = callRecordOf(msg, trunkOf(msg, registrations));
    std::vector<int> idlePorts;
    if (const Refusal refused = checkInvite(msg, idlePorts))
        return refuse(msg, peer, refused, record);
    const std::string expires = headerValue(msg, SIP_HDR_SESSION_EXPIRES);
    const std::optional<SessionInterval> interval = expires.empty() ? std::nullopt : sessionIntervalOf(expires);
    if (interval && interval->seconds < MinSessionSeconds) {
        const std::string header = "Min-SE: " + std::to_string(MinSessionSeconds) + "\r\n";
        return refuse(msg, peer,
                      {422, "Session-Expires de " + std::to_string(interval->seconds) + " s, abaixo do mínimo"}, record,
                      header.c_str());
    }
    if (const Refusal refused = hunt(msg, peer, idlePorts, interval, record))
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
