#include "ConnectionGate.h"

#include "SipAddress.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace TarvikSip {

namespace {

// libre closes a connection as soon as it sees the end of one we shut down;
// one still open this long after is left to libre.
constexpr uint64_t ShutDownForgetMs = 10'000;

// The guarded listening sockets of every gate in the process. accept() may
// run on any thread; the gates only on their SIP thread.
struct GuardedListeners
{
    std::mutex mutex;
    std::map<int, std::pair<ino_t, ConnectionGate *>> byDescriptor;
    std::atomic<bool> any = false;
};

GuardedListeners &guarded()
{
    static GuardedListeners listeners;
    return listeners;
}

std::optional<ino_t> inodeOf(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return std::nullopt;
    return status.st_ino;
}

ConnectionGate *gateOf(int listener)
{
    GuardedListeners &listeners = guarded();
    if (!listeners.any.load(std::memory_order_relaxed))
        return nullptr;
    const std::optional<ino_t> inode = inodeOf(listener);
    const std::lock_guard lock(listeners.mutex);
    const auto found = listeners.byDescriptor.find(listener);
    if (found == listeners.byDescriptor.end() || !inode || found->second.first != *inode)
        return nullptr;
    return found->second.second;
}

// A reset, not an orderly close: nothing lingers in TIME_WAIT or in a send queue.
void reset(int fd)
{
    struct linger abort = {};
    abort.l_onoff = 1;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

struct sa saOfSockaddr(const struct sockaddr *address)
{
    struct sa result;
    sa_init(&result, AF_UNSPEC);
    if (address)
        sa_set_sa(&result, address);
    return result;
}

const char *connectionText(Transport transport)
{
    return transport == Transport::Tls ? "conexão TLS" : "conexão TCP";
}

} // namespace

ConnectionGate::ConnectionGate(const SipSettings &settings, CarriesCall carriesCall, DialledOverTls dialledOverTls,
                               Refused refused)
    : settings(settings)
    , carriesCall(std::move(carriesCall))
    , dialledOverTls(std::move(dialledOverTls))
    , refused(std::move(refused))
{ }

ConnectionGate::~ConnectionGate()
{
    GuardedListeners &all = guarded();
    const std::lock_guard lock(all.mutex);
    std::erase_if(all.byDescriptor, [this](const auto &entry) { return entry.second.second == this; });
    all.any = !all.byDescriptor.empty();
}

ConnectionGate::Listeners ConnectionGate::listeningSockets()
{
    Listeners found;
    DIR *descriptors = opendir("/proc/self/fd");
    if (!descriptors)
        return found;
    while (const struct dirent *entry = readdir(descriptors)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(descriptors))
            continue;
        struct stat status;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (fstat(int(fd), &status) == 0 && S_ISSOCK(status.st_mode) &&
            getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            found.insert({int(fd), status.st_ino});
    }
    closedir(descriptors);
    return found;
}

uint16_t ConnectionGate::guard(const Listeners &before, const ListenAddress &listen)
{
    const struct sa wanted = saOf(listen.address);
    for (const auto &[fd, inode] : listeningSockets()) {
        if (before.count({fd, inode}))
            continue;
        struct sockaddr_storage bound;
        socklen_t size = sizeof bound;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &size) != 0)
            continue;
        const struct sa address = saOfSockaddr(reinterpret_cast<struct sockaddr *>(&bound));
        if (!sa_cmp(&address, &wanted, SA_ADDR) || (listen.address.port && sa_port(&address) != listen.address.port))
            continue;
        listeners[fd] = listen.transport;
        // libre listens with a backlog of 5: in a burst of connections, a
        // stranger's or a PBX's reconnecting, callers' SYNs would be dropped
        // and retried for seconds. Listening again only deepens the queue.
        ::listen(fd, SOMAXCONN);
        GuardedListeners &all = guarded();
        const std::lock_guard lock(all.mutex);
        all.byDescriptor[fd] = {inode, this};
        all.any = true;
        return sa_port(&address);
    }
    return 0;
}

std::string ConnectionGate::refusalOf(const IpAddress &address, int &status) const
{
    const std::string text = address.unmapped().text();
    status = 403;
    if (!settings.allows(address))
        return text + " fora de sip.allow";
    status = 503;
    if (connections.size() >= std::size_t(settings.maxConnections))
        return "já há " + std::to_string(connections.size()) +
            " conexões abertas, o limite de sip.max_connections: aumente-o se os chamadores são legítimos";
    const auto fromAddress = std::count_if(connections.begin(), connections.end(), [&](const auto &entry) {
        return ipOf(entry.second.peer).unmapped() == address.unmapped();
    });
    if (fromAddress >= settings.maxConnectionsPerAddress)
        return text + " já tem " + std::to_string(fromAddress) +
            " conexões abertas, o limite de sip.max_connections_per_address: aumente-o se é um PBX legítimo";
    return {};
}

bool ConnectionGate::admit(int listener, int fd, const struct sockaddr *peerAddress, socklen_t length)
{
    struct sockaddr_storage asked;
    if (!peerAddress || length == 0) {
        socklen_t size = sizeof asked;
        if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&asked), &size) != 0)
            return false;
        peerAddress = reinterpret_cast<struct sockaddr *>(&asked);
    }
    const struct sa peer = saOfSockaddr(peerAddress);
    const IpAddress address = ipOf(peer);
    int status = 0;
    if (const std::string reason = refusalOf(address, status); !reason.empty()) {
        refused(address.unmapped().text(), connectionText(listeners[listener]), status, reason);
        return false;
    }
    // libre finds a connection for a request by the peer's address and port
    // alone: one from a server's own TLS port would carry the board's
    // requests to that server unchecked.
    if (listeners[listener] == Transport::Tls && dialledOverTls && dialledOverTls(peer)) {
        refused(address.unmapped().text(), connectionText(Transport::Tls), 403,
                "vem da porta TLS " + std::to_string(sa_port(&peer)) +
                    " de um servidor em que a placa se registra, e a placa mandaria por ela os próprios pedidos sem "
                    "conferir o certificado do servidor: ele deve abrir conexões de outra porta");
        return false;
    }
    const std::optional<ino_t> inode = inodeOf(fd);
    struct sockaddr_storage bound;
    socklen_t size = sizeof bound;
    if (!inode || getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &size) != 0)
        return false;
    const uint64_t now = tmr_jiffies();
    Connection &connection = connections[fd];
    connection = Connection{*inode, peer, saOfSockaddr(reinterpret_cast<struct sockaddr *>(&bound)), now, now};
    return true;
}

void ConnectionGate::requestSeen(const struct sa &peer, const struct sa &local, uint64_t nowMs)
{
    for (auto &[fd, connection] : connections) {
        if (sa_cmp(&connection.peer, &peer, SA_ALL) && sa_cmp(&connection.local, &local, SA_ALL)) {
            connection.delivered = true;
            connection.lastActiveMs = nowMs;
        }
    }
}

bool ConnectionGate::isGone(int fd, const Connection &connection) const
{
    return inodeOf(fd) != connection.inode;
}

void ConnectionGate::sweep(uint64_t nowMs)
{
    for (auto entry = connections.begin(); entry != connections.end();) {
        const int fd = entry->first;
        Connection &connection = entry->second;
        if (isGone(fd, connection) || (connection.shutDown && nowMs - connection.shutDownMs > ShutDownForgetMs)) {
            entry = connections.erase(entry);
            continue;
        }
        ++entry;
        if (connection.shutDown)
            continue;
        if (carriesCall(connection.peer, connection.local)) {
            connection.lastActiveMs = nowMs;
            continue;
        }
        const uint64_t deadline = connection.delivered ? connection.lastActiveMs + settings.connectionIdleMs
                                                       : connection.acceptedMs + settings.firstRequestMs;
        if (nowMs >= deadline) {
            shutdown(fd, SHUT_RDWR);
            connection.shutDown = true;
            connection.shutDownMs = nowMs;
        }
    }
}

} // namespace TarvikSip

// The process's accept(). The executable's definition comes before libc's
// for every library, libre's included, and before the sanitizers' own: libre
// gives no way to refuse a connection before it reads it. Every call on a
// socket no gate guards passes straight to accept4.
extern "C" __attribute__((visibility("default"))) int accept(int listener, struct sockaddr *address, socklen_t *length)
{
    const socklen_t room = length ? *length : 0;
    const int fd = accept4(listener, address, length, 0);
    if (fd < 0)
        return fd;
    TarvikSip::ConnectionGate *gate = TarvikSip::gateOf(listener);
    if (!gate || gate->admit(listener, fd, room ? address : nullptr, room ? *length : 0))
        return fd;
    TarvikSip::reset(fd);
    errno = EAGAIN;
    return -1;
}
