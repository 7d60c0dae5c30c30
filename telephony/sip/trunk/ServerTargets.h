// The order in which a registrar's or proxy's servers are tried, from the DNS
// records of its name (RFC 3263, RFC 2782): which NAPTRs lead to SIP on a
// transport of ours, the SRV order, and the list of addresses that results.
// Plain data in, plain data out: the lookup itself is SipResolver's.
#pragma once

#include "IpNetwork.h"
#include "SipSettings.h"
#include "SipUri.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TarvikSip {

struct NaptrRecord
{
    uint16_t order = 0;
    uint16_t preference = 0;
    std::string flags;
    std::string service;
    std::string replacement;
    uint32_t ttl = 0;
};

struct SrvRecord
{
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    std::string target;
    uint32_t ttl = 0;
};

// What our listen addresses reach: a transport is usable when sip.listen has
// an address of it, and on it the families of those addresses (a 0.0.0.0 or
// :: wildcard counts for its own family only).
class ListenReach
{
public:
    explicit ListenReach(const std::vector<ListenAddress> &listen);

    bool uses(Transport transport) const;
    bool uses(Transport transport, bool v6) const;
    // The usable ones in the order we try a name's SRV services when it has
    // no NAPTR, which leaves the choice to us: TLS, then TCP, then UDP, the
    // protected and the unfragmented first, as providers rank them in NAPTRs.
    std::vector<Transport> transports() const;

private:
    bool v4[3] = {};
    bool v6[3] = {};
};

// A NAPTR that leads to SIP on a transport we use: the SRV name to ask next.
struct NaptrChoice
{
    Transport transport = Transport::Udp;
    std::string srvName;
    uint32_t ttl = 0;
};

// The terminal ("s") NAPTRs for SIP+D2U, SIP+D2T and SIPS+D2T on transports
// we use, by order and then preference.
std::vector<NaptrChoice> chooseNaptrs(const std::vector<NaptrRecord> &records, const ListenReach &reach);

// "_sip._udp.", "_sip._tcp." or "_sips._tcp." before name.
std::string srvNameOf(Transport transport, const std::string &name);

// A number below bound (bound > 0).
using RandomBelow = std::function<uint32_t(uint32_t bound)>;

// RFC 2782's order: by priority, and within a priority drawn at random by
// weight, a weight 0 having a small chance of coming first. A lone "." target
// says the service is not offered: no records.
std::vector<SrvRecord> orderSrv(std::vector<SrvRecord> records, const RandomBelow &random);

// One server to try: an address of a host, with its port and transport.
struct ServerTarget
{
    std::string name; // the SRV target, or the URI's host without SRV
    IpAddress address;
    uint16_t port = 0;
    Transport transport = Transport::Udp;

    // "sbc1.provider.test 198.51.100.9:5060 udp", IPv6 in brackets.
    std::string text() const;
    bool operator==(const ServerTarget &) const = default;
};

// A host with the addresses DNS gave it, in the order its SRV placed it.
struct ServerHost
{
    std::string name;
    uint16_t port = 0;
    Transport transport = Transport::Udp;
    std::vector<IpAddress> addresses;
};

// The targets in the order to try them: host by host, each host's IPv4
// addresses before its IPv6 ones (IPv4 is what a provider's trunk side most
// often answers on), only the families we reach on the host's transport, and
// a target already listed not again.
std::vector<ServerTarget> targetsOf(const std::vector<ServerHost> &hosts, const ListenReach &reach);

} // namespace TarvikSip
