// A registration's servers from its latest lookup, in the order tried, and
// the one it tries or is registered at; where it goes when that one fails.
// - While no server has the card, a server that fails gives way to the next,
//   and after the last the attempt has failed.
// - The server in use that is lost gives way to the others first and comes
//   again last (its connection may just need opening again); once its
//   records' time to live has run out, the name is looked up again instead.
// - A new lookup while a server is in use keeps to it if it is still listed.
// Plain data in and out; the clock (ms) is the caller's.
#pragma once

#include "ServerTargets.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace TarvikSip {

class TrunkServers
{
public:
    enum class Next {
        Register, // at current(), from the start
        Refresh, // at the server in use, as before
        LookUp, // the name again: the records ran out
        GiveUp, // no server left: the attempt has failed
    };

    struct Step
    {
        Next next = Next::Register;
        // The server given up on the way, which the card tells of; none when
        // the registration gave none up.
        std::optional<ServerTarget> left;
    };

    // A lookup's targets (at least one), in the order to try them, holding
    // until validUntil.
    Step found(std::vector<ServerTarget> targets, uint64_t validUntil);
    // The server tried, or the one in use, did not answer or is out of
    // service.
    Step failed(uint64_t now);
    // The link to the server in use was lost.
    Step lost(uint64_t now);
    // The server tried accepted the card: it is in use.
    void accepted();
    // The card is registered there no longer (a failure, a lapse, leaving):
    // a failure of it now fails over as a server tried does.
    void release();

    bool inUse() const { return held; }
    // The server tried or in use; null before a lookup found any.
    const ServerTarget *current() const;
    bool expired(uint64_t now) const { return now >= validUntil; }
    // Whether address over transport is current()'s, on any port.
    bool isCurrent(const IpAddress &address, Transport transport) const;
    // Whether one of them is at address (and port) over transport.
    bool lists(const SocketAddress &address, Transport transport) const;

private:
    Step advance();

    std::vector<ServerTarget> servers;
    std::size_t index = 0;
    uint64_t validUntil = 0; // their DNS records' time to live
    bool held = false; // current() has the card and has not been lost since
};

} // namespace TarvikSip
