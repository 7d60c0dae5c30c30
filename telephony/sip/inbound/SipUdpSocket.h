// The SIP stack's UDP sockets, reached as they are made: libre 1.1.0 gives
// no handle on the socket sip_transp_add listens with, which the datagram
// guard must sit on before the first datagram is read, and whose receive
// buffer must hold a burst. Lives on the SIP thread.
#pragma once

#include "LibreHeaders.h"

#include <string>

namespace TarvikSip {

// The UDP socket of the transport sip_transp_add has just added on local (a
// port of 0 matches any), or null. It is read from the stack's list of
// transports, whose layout has been the same from libre 1.0 to 2.0 (src/sip/
// sip.h and transp.c): only in those versions, and only when every field
// agrees with what the public calls say of the transport (the list links
// back to itself, the entry names this stack, UDP and the bound address, the
// socket's descriptor is bound there). Null otherwise: the caller then waits
// for the first request, which carries the socket.
struct udp_sock *newestUdpSocket(struct sip *stack, const struct sa &local);

// A socket's receive buffer, as the system gave it.
struct ReceiveBuffer
{
    int wantedBytes = 0;
    int grantedBytes = 0; // as asked for with SO_RCVBUF: half what the kernel reports, which counts its overhead
    bool forced = false; // SO_RCVBUFFORCE, past net.core.rmem_max (root, or CAP_NET_ADMIN)
    int error = 0; // errno when the size could not even be read

    bool enough() const { return error == 0 && grantedBytes >= wantedBytes; }
};

// Asks for wantedBytes of receive buffer on fd: SO_RCVBUFFORCE first, then
// SO_RCVBUF, which the system caps at net.core.rmem_max.
ReceiveBuffer growReceiveBuffer(int fd, int wantedBytes);
// Why buffer is short and what to raise, in Portuguese, for the socket of
// listen ("udp:10.1.1.20:5060"); empty when it is enough.
std::string receiveBufferWarning(const ReceiveBuffer &buffer, const std::string &listen);

} // namespace TarvikSip
