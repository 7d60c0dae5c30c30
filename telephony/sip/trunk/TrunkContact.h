// The Contact a registration registers at its server, and where that server
// sees us. Behind a NAT the server's received/rport (in its answers' Via)
// name the router's public address; once that differs from our Contact, the
// Contact names it instead, at once, the old one removed in the same
// REGISTER, and again whenever a later answer shows another. Once per answer
// that moved us: a path whose address flips between two is taken as it is,
// not chased. With sip.public_address nothing is learnt: that one is named
// from the first REGISTER.
// Plain data in and out: the REGISTER and its answers are Registration's.
#pragma once

#include "SipSettings.h"

#include <optional>
#include <string>

namespace TarvikSip {

class TrunkContact
{
public:
    // user: our Contact's.
    explicit TrunkContact(std::string user);

    // A new server: what another said of us no longer holds. forwarded:
    // sip.public_address on our port for the server's transport.
    void restart(std::optional<SocketAddress> forwarded);

    // Our Contact in a REGISTER that goes from local over transport: at the
    // public address when there is one, else at local. Registered from now
    // on.
    const std::string &sentFrom(const SocketAddress &local, Transport transport);
    // As last sent: what the registrar's 2xx lists, what leaving removes.
    const std::string &text() const { return registered; }
    // A Contact of ours the server must forget, sent with expires=0 beside
    // text(); empty when there is none.
    const std::string &stale() const { return leftBehind; }

    // A 2xx said where the REGISTER came from (none without a Via). True
    // when the card must register again at once, at the address it learnt.
    bool answered(const std::optional<SocketAddress> &reflexive, Transport transport);
    // A keep-alive's answer (UDP) said where it came from: a router that gave
    // us another port (or address). True when the card must register again
    // at once.
    bool seen(const SocketAddress &reflexive);

    // The address the server sees us at, when it is not our own.
    std::optional<SocketAddress> publicAddress() const;
    // Where the server sees us, as the state shows it (ADDRESS:PORT): the
    // public address, else where the last 2xx saw us; empty when neither.
    std::string shownAddress() const;

private:
    bool seesUsElsewhere(const SocketAddress &reflexive, Transport transport) const;
    void learn(const SocketAddress &reflexive);

    std::string user;
    std::optional<SocketAddress> forwarded;
    std::string registered; // as last sent
    SocketAddress registeredAddress; // the address in it
    std::string leftBehind; // the Contact a move replaced, until an answer to the new one
    std::optional<SocketAddress> learnt; // where the server sees us, when not at our Contact
    std::optional<SocketAddress> lastSeen; // where the last 2xx saw us
    bool relearning = false; // a REGISTER is out because an answer moved us
};

} // namespace TarvikSip
