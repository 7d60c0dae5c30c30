// A registrar's or outbound proxy's servers found in DNS as RFC 3263 says,
// with libre's DNS client on the SIP thread: nothing blocks and no thread is
// started, so a lookup costs the audio nothing.
//
// From the URI: an IP address is the one server. A name with a port is
// looked up by A/AAAA alone. A name with ;transport= by that transport's SRV.
// Otherwise its NAPTRs say which SRV names to ask, in their order; without a
// NAPTR for a transport of ours, the SRV of each transport we listen on
// (TLS, TCP, UDP: ListenReach::transports). Without any SRV the name's own
// A/AAAA, on the transport's default port. An SRV target's addresses come
// from the answer's additional section when the server sent them, else from
// their own queries, and only in the families sip.listen reaches on that
// transport.
//
// Lives on the SIP thread, as do its lookups.
#pragma once

#include "LibreHandle.h"
#include "LibreHeaders.h"
#include "ServerTargets.h"
#include "SipSettings.h"
#include "SipUri.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TarvikSip {

struct ResolvedTargets
{
    std::vector<ServerTarget> targets; // in the order to try them
    // How long they hold: the shortest TTL of the records used (0: look up
    // again before the next use). An IP address holds for as long as the
    // longest TTL could, which still leaves room to add it to tmr_jiffies.
    uint64_t validForMs = 0;
    std::string failure; // in Portuguese, when there is no target
};

class SipResolver
{
public:
    static constexpr uint64_t ValidForever = uint64_t(UINT32_MAX) * 1000;

    using Done = std::function<void(ResolvedTargets)>;

    // A lookup under way; destroying it withdraws its queries, and its
    // callback is not called after that.
    class Lookup
    {
    public:
        virtual ~Lookup() = default;
        Lookup(const Lookup &) = delete;
        Lookup &operator=(const Lookup &) = delete;

    protected:
        Lookup() = default;
    };

    // With the system's DNS servers (/etc/resolv.conf).
    SipResolver();
    // With these servers, in order (a test's own).
    explicit SipResolver(const std::vector<SocketAddress> &servers);
    ~SipResolver();

    SipResolver(const SipResolver &) = delete;
    SipResolver &operator=(const SipResolver &) = delete;

    // Finds uri's servers for lines listening on listen. done runs once, from
    // libre's loop, never from inside resolve(); it may destroy the lookup. A
    // lookup may outlive the resolver.
    std::unique_ptr<Lookup> resolve(const SipUri &uri, const std::vector<ListenAddress> &listen, Done done);

    // Why names cannot be looked up (no DNS server, no client); empty when
    // they can.
    const std::string &unavailable() const { return whyUnavailable; }
    // libre's client, for the stack's own lookups of in-dialog targets;
    // null when unavailable.
    struct dnsc *dnsClient() const { return client.get(); }

private:
    void open(const struct sa *servers, uint32_t count);

    LibreHandle<struct dnsc> client;
    std::string whyUnavailable;
};

} // namespace TarvikSip
