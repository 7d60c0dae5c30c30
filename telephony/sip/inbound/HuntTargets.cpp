#include "HuntTargets.h"

#include "CallerText.h"
#include "PlText.h"
#include "SipMessageText.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace TarvikSip {

namespace {

const HuntLine *lineAt(const HuntPorts &ports, int port)
{
    if (port < 0 || std::size_t(port) >= ports.lines.size() || !ports.lines[std::size_t(port)])
        return nullptr;
    return &*ports.lines[std::size_t(port)];
}

HuntTargets refused(Refusal refusal, std::string extraHeaders = {})
{
    HuntTargets targets;
    targets.refusal = std::move(refusal);
    targets.extraHeaders = std::move(extraHeaders);
    return targets;
}

Refusal allBusy(const std::vector<int> &called, std::string_view user)
{
    if (called.size() == 1)
        return {486, "a porta " + std::to_string(called.front()) + " já tem uma chamada"};
    return {486, "as " + std::to_string(called.size()) + " linhas de \"" + shownWord(user) + "\" estão ocupadas"};
}

} // namespace

std::vector<int> portsCalled(std::string_view user, const HuntPorts &ports)
{
    std::vector<int> called;
    if (user.empty())
        return called;
    for (const HuntCard &card : ports.cards) {
        if (card.contactUser == user)
            called.insert(called.end(), card.ports.begin(), card.ports.end());
    }
    for (std::size_t port = 1; port < ports.lines.size(); ++port) {
        if (ports.lines[port] && ports.lines[port]->number == user)
            called.push_back(int(port));
    }
    if (called.empty()) {
        const std::optional<int> requested = portOfRequestUser(user);
        if (requested && lineAt(ports, *requested))
            called.push_back(*requested);
    }
    std::sort(called.begin(), called.end());
    called.erase(std::unique(called.begin(), called.end()), called.end());
    return called;
}

bool isIdle(const HuntPorts &ports, int port)
{
    const HuntLine *line = lineAt(ports, port);
    return line && line->state == CallState::Idle;
}

HuntTargets huntTargets(const struct sip_msg *msg, const HuntPorts &ports)
{
    if (ports.stopped)
        return refused({480, "o driver está parando"});
    if (!sip_msg_hdr(msg, SIP_HDR_CONTACT))
        return refused({400, "o INVITE não tem o cabeçalho Contact"});
    const std::string_view user = viewOf(msg->uri.user);
    const std::vector<int> called = portsCalled(user, ports);
    if (called.empty())
        return refused(
            {404, "\"" + shownWord(user) + "\" não é uma porta, um número ou um usuário registrado desta placa"});
    HuntTargets targets;
    std::copy_if(called.begin(), called.end(), std::back_inserter(targets.idlePorts),
                 [&](int port) { return isIdle(ports, port); });
    if (targets.idlePorts.empty())
        return refused(allBusy(called, user));
    const std::string expires = headerValue(msg, SIP_HDR_SESSION_EXPIRES);
    targets.interval = expires.empty() ? std::nullopt : sessionIntervalOf(expires);
    if (targets.interval && targets.interval->seconds < MinSessionSeconds)
        return refused(
            {422, "Session-Expires de " + std::to_string(targets.interval->seconds) + " s, abaixo do mínimo"},
            "Min-SE: " + std::to_string(MinSessionSeconds) + "\r\n");
    return targets;
}

} // namespace TarvikSip
