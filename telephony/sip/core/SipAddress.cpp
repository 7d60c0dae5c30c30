/*
 * Converts addresses between libre's form and ours, and finds the address a peer knows us by.
 * localAddressToward gets it from the system's routing, before anything is sent; reflexiveAddress
 * gets it from what a server wrote into a response's Via.
 */
#include "SipAddress.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace TarvikSip {

IpAddress ipOf(const struct sa &address)
{
    IpAddress ip;
    if (sa_af(&address) == AF_INET6) {
        ip.v6 = true;
        sa_in6(&address, ip.bytes.data());
    } else {
        std::memcpy(ip.bytes.data(), &address.u.in.sin_addr, 4);
    }
    return ip;
}

Transport transportOf(enum sip_transp transport)
{
    return transport == SIP_TRANSP_TLS ? Transport::Tls : transport == SIP_TRANSP_TCP ? Transport::Tcp : Transport::Udp;
}

struct sa saOf(const SocketAddress &address)
{
    struct sa result;
    if (address.ip.v6) {
        sa_set_in6(&result, address.ip.bytes.data(), address.port);
    } else {
        uint32_t hostOrder = 0;
        for (int i = 0; i < 4; ++i)
            hostOrder = hostOrder << 8 | address.ip.bytes[i];
        sa_set_in(&result, hostOrder, address.port);
    }
    return result;
}

bool localAddressToward(const struct sa &listen, const struct sa &peer, struct sa &local)
{
    // A specific listen address is given back with its port. After the probe below, local carries
    // the port the system picked for the probe, not the one of listen.
    if (!sa_is_any(&listen)) {
        local = listen;
        return true;
    }
    // A connected UDP socket sends nothing; it only asks the routing table.
    const int probe = socket(sa_af(&peer), SOCK_DGRAM, 0);
    if (probe < 0)
        return false;
    struct sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    const bool found = connect(probe, &peer.u.sa, peer.len) == 0 &&
        getsockname(probe, reinterpret_cast<struct sockaddr *>(&bound), &length) == 0 &&
        sa_set_sa(&local, reinterpret_cast<struct sockaddr *>(&bound)) == 0;
    close(probe);
    return found;
}

std::optional<struct sa> reflexiveAddress(const struct sip_msg *msg)
{
    if (!msg || !sa_isset(&msg->via.addr, SA_ADDR))
        return std::nullopt;
    struct sa seen = msg->via.addr;
    struct pl value {};
    if (msg_param_decode(&msg->via.params, "received", &value) == 0) {
        struct sa received;
        // received carries no port, so the one from sent-by is kept until rport replaces it. A
        // value that does not parse leaves seen as it was.
        if (sa_set(&received, &value, sa_port(&seen)) == 0)
            seen = received;
    }
    // A bare ;rport is our own request for one, never filled in.
    if (msg_param_decode(&msg->via.params, "rport", &value) == 0 && pl_isset(&value)) {
        const uint32_t port = pl_u32(&value);
        // Checked before the cast, which would turn 70000 into 4464.
        if (port > 0 && port <= 65535)
            sa_set_port(&seen, uint16_t(port));
    }
    // Comes last: only when neither sent-by nor rport gave a port does the transport's default
    // stand in.
    if (sa_port(&seen) == 0)
        sa_set_port(&seen, defaultPort(transportOf(msg->tp)));
    return seen;
}

std::string addressText(const struct sa &address, bool withPort)
{
    char text[64] = {};
    if (withPort)
        re_snprintf(text, sizeof text, "%J", &address);
    else
        sa_ntop(&address, text, sizeof text);
    return text;
}

} // namespace TarvikSip
