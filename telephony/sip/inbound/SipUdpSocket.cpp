#include "SipUdpSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace TarvikSip {

namespace {

// libre's struct sip_transport from 1.0 to 2.0, as far as the socket and the
// type (src/sip/transp.c); struct sip starts with its list (src/sip/sip.h).
struct MirroredTransport
{
    struct le le;
    struct sa laddr;
    struct sip *sip;
    struct tls *tls;
    void *sock;
    enum sip_transp tp;
};

// The transport list's layout is known: 1.x, or 2.0.
bool knownLayout()
{
    const char *version = sys_libre_version_get();
    unsigned major = 0;
    unsigned minor = 0;
    if (!version || std::sscanf(version, "%u.%u", &major, &minor) != 2)
        return false;
    return major == 1 || (major == 2 && minor == 0);
}

// The address a descriptor is bound to, as libre writes addresses.
bool boundAddress(int fd, struct sa &bound)
{
    struct sockaddr_storage address;
    socklen_t size = sizeof address;
    int type = 0;
    socklen_t typeSize = sizeof type;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_DGRAM ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &size) != 0)
        return false;
    return sa_set_sa(&bound, reinterpret_cast<const struct sockaddr *>(&address)) == 0;
}

} // namespace

struct udp_sock *newestUdpSocket(struct sip *stack, const struct sa &local)
{
    if (!stack || !knownLayout())
        return nullptr;
    const auto *transports = reinterpret_cast<const struct list *>(stack);
    const struct le *newest = transports->tail;
    // sip_transp_add appends the transport, whose first member is its entry.
    if (!newest || newest->list != transports || newest->data != newest || newest->next)
        return nullptr;
    const auto *transport = static_cast<const MirroredTransport *>(newest->data);
    if (transport->sip != stack || transport->tp != SIP_TRANSP_UDP || !transport->sock)
        return nullptr;
    if (!sa_cmp(&transport->laddr, &local, sa_port(&local) ? SA_ALL : SA_ADDR))
        return nullptr;
    // What the public call says of the stack's UDP transport on this address.
    struct sa listed;
    if (sip_transp_laddr(stack, &listed, SIP_TRANSP_UDP, &local) != 0 || sa_af(&listed) != sa_af(&local))
        return nullptr;
    auto *socket = static_cast<struct udp_sock *>(transport->sock);
    struct sa bound;
    if (!boundAddress(udp_sock_fd(socket, sa_af(&local)), bound) || !sa_cmp(&bound, &transport->laddr, SA_ALL))
        return nullptr;
    return socket;
}

ReceiveBuffer growReceiveBuffer(int fd, int wantedBytes)
{
    ReceiveBuffer buffer;
    buffer.wantedBytes = wantedBytes;
    int reported = 0;
    socklen_t size = sizeof reported;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &reported, &size) != 0) {
        buffer.error = errno;
        return buffer;
    }
    // The kernel reports twice what was asked for: the rest is its overhead.
    if (reported / 2 < wantedBytes) {
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wantedBytes, sizeof wantedBytes) == 0)
            buffer.forced = true;
        else
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wantedBytes, sizeof wantedBytes);
        size = sizeof reported;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &reported, &size) != 0) {
            buffer.error = errno;
            return buffer;
        }
    }
    buffer.grantedBytes = reported / 2;
    return buffer;
}

std::string receiveBufferWarning(const ReceiveBuffer &buffer, const std::string &listen)
{
    if (buffer.enough())
        return {};
    const std::string wanted = std::to_string(buffer.wantedBytes);
    if (buffer.error)
        return "não foi possível ler o buffer de recepção de " + listen + ": " + std::strerror(buffer.error);
    return "o buffer de recepção de " + listen + " ficou em " + std::to_string(buffer.grantedBytes / 1024) +
        " KiB, não nos " + std::to_string(buffer.wantedBytes / 1024) +
        " KiB pedidos: numa rajada de datagramas o sistema descarta o excedente antes que o SIP o veja, chamadas "
        "incluídas; aumente net.core.rmem_max (sysctl -w net.core.rmem_max=" +
        wanted + ", e num arquivo de /etc/sysctl.d/ para valer após reiniciar) ou rode com CAP_NET_ADMIN";
}

} // namespace TarvikSip
