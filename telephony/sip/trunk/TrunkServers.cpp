/*
 * Keeps the ordered server list, where index marks the server tried or in use and held tells which
 * of the two it is. found() replaces the list, accepted() records success, and failed() chooses
 * between moving on and treating the failure as a lost link. The state has already changed when a
 * step is returned, so current() then names the server to go to.
 */
#include "TrunkServers.h"

#include <algorithm>
#include <iterator>

namespace TarvikSip {

namespace {

// The name may change from one lookup to the next; the server is where it is.
bool isAt(const ServerTarget &server, const IpAddress &address, uint16_t port, Transport transport)
{
    return server.address == address && server.port == port && server.transport == transport;
}

} // namespace

TrunkServers::Step TrunkServers::found(std::vector<ServerTarget> targets, uint64_t validUntil)
{
    // Copied before the list is replaced: it is searched for in the new list and may be returned
    // as the server left.
    const std::optional<ServerTarget> inUse = held ? std::optional<ServerTarget>(servers[index]) : std::nullopt;
    servers = std::move(targets);
    this->validUntil = validUntil;
    index = 0;
    if (!inUse)
        return {Next::Register, std::nullopt};
    const auto same = std::find_if(servers.begin(), servers.end(), [&](const ServerTarget &server) {
        return isAt(server, inUse->address, inUse->port, inUse->transport);
    });
    if (same != servers.end()) {
        // Held at B, a new list [C, B] gives index 1 and a refresh; [C, D] instead leaves B and
        // registers at C.
        index = std::size_t(std::distance(servers.begin(), same));
        return {Next::Refresh, std::nullopt};
    }
    held = false;
    return {Next::Register, inUse};
}

TrunkServers::Step TrunkServers::failed(uint64_t now)
{
    // A refresh that fails is the link to the server in use that is lost.
    return held ? lost(now) : advance();
}

TrunkServers::Step TrunkServers::advance()
{
    // At the last server index stays where it is, and the step names no server as left.
    if (index + 1 >= servers.size())
        return {Next::GiveUp, std::nullopt};
    return {Next::Register, servers[index++]};
}

TrunkServers::Step TrunkServers::lost(uint64_t now)
{
    held = false;
    if (expired(now))
        return {Next::LookUp, servers[index]};
    // With [A, B, C] lost at B (index 1), the list becomes [C, A, B]: C is next, and B, now at the
    // back, is the one left. A lone server is simply tried again.
    std::rotate(servers.begin(), servers.begin() + std::ptrdiff_t(index) + 1, servers.end());
    index = 0;
    return {Next::Register, servers.back()};
}

void TrunkServers::accepted()
{
    held = true;
}

void TrunkServers::release()
{
    held = false;
}

const ServerTarget *TrunkServers::current() const
{
    return index < servers.size() ? &servers[index] : nullptr;
}

bool TrunkServers::isCurrent(const IpAddress &address, Transport transport) const
{
    const ServerTarget *server = current();
    return server && server->transport == transport && server->address == address;
}

bool TrunkServers::lists(const SocketAddress &address, Transport transport) const
{
    return std::any_of(servers.begin(), servers.end(),
                       [&](const ServerTarget &server) { return isAt(server, address.ip, address.port, transport); });
}

} // namespace TarvikSip
