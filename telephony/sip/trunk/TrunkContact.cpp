#include "TrunkContact.h"

#include "SipUri.h"

namespace TarvikSip {

TrunkContact::TrunkContact(std::string user)
    : user(std::move(user))
{ }

void TrunkContact::restart(std::optional<SocketAddress> forwardedAddress)
{
    forwarded = std::move(forwardedAddress);
    learnt.reset();
    leftBehind.clear();
}

const std::string &TrunkContact::sentFrom(const SocketAddress &local, Transport transport)
{
    registeredAddress = publicAddress().value_or(local);
    const std::string parameter = transport == Transport::Udp ? ""
                                                              : std::string(";transport=") + transportName(transport);
    registered = "sip:" + user + "@" + registeredAddress.text() + parameter;
    return registered;
}

bool TrunkContact::answered(const std::optional<SocketAddress> &reflexive, Transport transport)
{
    lastSeen = reflexive;
    if (reflexive && seesUsElsewhere(*reflexive, transport) && !relearning) {
        learn(*reflexive);
        return true;
    }
    relearning = false;
    leftBehind.clear();
    return false;
}

bool TrunkContact::seen(const SocketAddress &reflexive)
{
    if (!seesUsElsewhere(reflexive, Transport::Udp))
        return false;
    learn(reflexive);
    return true;
}

void TrunkContact::learn(const SocketAddress &reflexive)
{
    relearning = true;
    learnt = reflexive;
    leftBehind = registered;
}

// Over TCP and TLS the port a server sees is the connection's own, never
// one it could reach us at: only another address means a NAT.
bool TrunkContact::seesUsElsewhere(const SocketAddress &reflexive, Transport transport) const
{
    if (forwarded)
        return false;
    const bool samePort = transport != Transport::Udp || reflexive.port == registeredAddress.port;
    return !(reflexive.ip == registeredAddress.ip && samePort);
}

// At the address a router forwards to us, or at the one the server's
// received/rport named.
std::optional<SocketAddress> TrunkContact::publicAddress() const
{
    return forwarded ? forwarded : learnt;
}

std::string TrunkContact::shownAddress() const
{
    if (const std::optional<SocketAddress> address = publicAddress())
        return address->text();
    return lastSeen ? lastSeen->text() : std::string();
}

} // namespace TarvikSip
