// Callers' TCP and TLS connections: screened at accept, held to deadlines.
//
// libre accepts every connection and reads it before sip.allow sees a
// request, then keeps it up to 900 s. The gate stands in front of libre's
// accept(): on the listening sockets it guards, a connection from outside
// sip.allow or past sip.max_connections / sip.max_connections_per_address is
// reset before a byte of it is read. Accepted ones are watched, by descriptor
// and socket inode (libre closes them, and the kernel reuses the number), and
// shut down, never closed (libre owns the descriptor and frees its
// connection when it sees the end), when they deliver no complete request
// within 5 s of accept, the TLS handshake included, or none for 120 s after
// (SipSettings::firstRequestMs, connectionIdleMs). A connection a call came
// over is never touched. Our own
// registrations' connections are outgoing: the gate never sees them.
// Built, used and destroyed on the SIP thread.
#pragma once

#include "LibreHeaders.h"
#include "SipSettings.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace TarvikSip {

class ConnectionGate
{
public:
    // Whether a call of the lines came over the connection from peer to local.
    using CarriesCall = std::function<bool(const struct sa &peer, const struct sa &local)>;
    // A connection refused at accept: its peer's address, "conexão TLS",
    // the SIP status a request would have got, and why in Portuguese.
    using Refused = std::function<void(const std::string &address, const std::string &connection, int status,
                                       const std::string &reason)>;
    // Whether peer is, address and port, a server the board dials over TLS.
    // libre would send the board's own requests to it over a connection
    // from there, whose certificate nobody checked.
    using DialledOverTls = std::function<bool(const struct sa &peer)>;
    // Listening sockets of the process, by descriptor and inode.
    using Listeners = std::set<std::pair<int, ino_t>>;

    ConnectionGate(const SipSettings &settings, CarriesCall carriesCall, DialledOverTls dialledOverTls, Refused refused);
    ~ConnectionGate(); // stops guarding its listening sockets

    ConnectionGate(const ConnectionGate &) = delete;
    ConnectionGate &operator=(const ConnectionGate &) = delete;

    static Listeners listeningSockets();
    // Guards the listening socket that appeared since `before`, bound to
    // listen's address: its port (listen's may be 0), or 0 when none did.
    uint16_t guard(const Listeners &before, const ListenAddress &listen);
    // A complete request arrived over the connection from peer to local.
    void requestSeen(const struct sa &peer, const struct sa &local, uint64_t nowMs);
    // Enforces the deadlines and forgets the connections libre has closed.
    void sweep(uint64_t nowMs);
    std::size_t connectionCount() const { return connections.size(); }

    // From accept() on a guarded listening socket: keeps the new connection
    // fd, or says it must be refused.
    bool admit(int listener, int fd, const struct sockaddr *peer, socklen_t length);

private:
    struct Connection
    {
        ino_t inode = 0;
        struct sa peer;
        struct sa local;
        uint64_t acceptedMs = 0;
        uint64_t lastActiveMs = 0; // the last complete request, or the last sweep that found a call on it
        bool delivered = false; // a complete request arrived
        bool shutDown = false;
        uint64_t shutDownMs = 0;
    };

    std::string refusalOf(const IpAddress &address, int &status) const;
    bool isGone(int fd, const Connection &connection) const;

    const SipSettings &settings;
    CarriesCall carriesCall;
    DialledOverTls dialledOverTls;
    Refused refused;
    std::map<int, Transport> listeners; // guarded listening descriptors: TCP or TLS
    std::map<int, Connection> connections; // by descriptor
};

} // namespace TarvikSip
