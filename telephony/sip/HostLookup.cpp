/*
 * Turns a host name into one numeric address without making the caller wait. The constructor
 * answers an address itself and hands a name to a detached thread; answer() is polled and stays
 * empty until a result or a failure is stored.
 */
#include "HostLookup.h"

#include "IpNetwork.h"

#include <netdb.h>
#include <sys/socket.h>

#include <thread>

namespace TarvikSip {

namespace {

LookupAnswer lookUp(const std::string &host)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    const int err = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (err != 0 || !found)
        return {{}, "o nome " + host + " não foi encontrado (" + gai_strerror(err) + ")"};
    char text[NI_MAXHOST] = {};
    const int shown = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    if (shown != 0)
        return {{}, "o nome " + host + " não deu um endereço utilizável"};
    return {text, {}};
}

} // namespace

HostLookup::HostLookup(const std::string &host)
{
    if (parseIpAddress(host)) {
        shared->answer = LookupAnswer{host, {}};
        return;
    }
    // The thread owns copies of host and of the shared pointer. It locks only after lookUp
    // returns, so answer() never waits for the resolver.
    std::thread([host, shared = shared] {
        LookupAnswer found = lookUp(host);
        const std::lock_guard lock(shared->mutex);
        shared->answer = std::move(found);
    }).detach();
}

std::optional<LookupAnswer> HostLookup::answer() const
{
    const std::lock_guard lock(shared->mutex);
    return shared->answer;
}

} // namespace TarvikSip
