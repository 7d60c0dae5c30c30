/*
 * Turns decoded DNS records into an ordered list of addresses to try, without doing any lookup or
 * keeping state between calls. A ListenReach, built once from the listen addresses, is the filter
 * that both ends of the path share: chooseNaptrs uses it to drop transports, targetsOf to drop
 * address families. Between them orderSrv puts SRV records in order, with randomness passed in by
 * the caller. The caller resolves the ordered records to hosts with addresses, and targetsOf
 * flattens these without changing the host order.
 */
#include "ServerTargets.h"

#include "AsciiCase.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace TarvikSip {

namespace {

// The result indexes ListenReach's three-element arrays, so the enumerators must stay within 0 to
// 2.
int indexOf(Transport transport)
{
    return static_cast<int>(transport);
}

// The transport a SIP NAPTR service names (RFC 3263 §4.1).
std::optional<Transport> serviceTransport(const std::string &service)
{
    if (equalsIgnoringCase(service, "SIP+D2U"))
        return Transport::Udp;
    if (equalsIgnoringCase(service, "SIP+D2T"))
        return Transport::Tcp;
    if (equalsIgnoringCase(service, "SIPS+D2T"))
        return Transport::Tls;
    return std::nullopt;
}

// The root name: libre decodes it as "." or as nothing.
bool isNoService(const std::string &target)
{
    return target.empty() || target == ".";
}

// Takes one record of a priority's records, RFC 2782's way: a running sum of
// the weights, the first whose sum reaches a number drawn from 0 to the total.
// The weight 0 ones lead, so that a draw of 0 gives them their small chance.
void drawByWeight(std::vector<SrvRecord> &group, const RandomBelow &random, std::vector<SrvRecord> &ordered)
{
    std::stable_partition(group.begin(), group.end(), [](const SrvRecord &record) { return record.weight == 0; });
    while (!group.empty()) {
        uint32_t total = 0;
        for (const SrvRecord &record : group)
            total += record.weight;
        // The bound is total + 1 because the total itself may be drawn, which also keeps it above
        // 0. Weights 0, 10 and 30 give random(41): 0 takes the first record, 1 to 10 the second,
        // 11 to 40 the third. When all weights are 0 the draw is 0 and the records keep their
        // order.
        const uint32_t drawn = random(total + 1);
        uint32_t running = 0;
        auto chosen = group.begin();
        for (; chosen != group.end(); ++chosen) {
            running += chosen->weight;
            if (running >= drawn)
                break;
        }
        // A source that gives more than asked still takes one.
        if (chosen == group.end())
            chosen = std::prev(group.end());
        ordered.push_back(std::move(*chosen));
        // Erasing keeps the order of the rest, so weight 0 records still lead in the next round,
        // whose total no longer counts this one.
        group.erase(chosen);
    }
}

} // namespace

ListenReach::ListenReach(const std::vector<ListenAddress> &listen)
{
    for (const ListenAddress &address : listen)
        (address.address.ip.v6 ? v6 : v4)[indexOf(address.transport)] = true;
}

bool ListenReach::uses(Transport transport) const
{
    return v4[indexOf(transport)] || v6[indexOf(transport)];
}

bool ListenReach::uses(Transport transport, bool inV6) const
{
    return (inV6 ? v6 : v4)[indexOf(transport)];
}

std::vector<Transport> ListenReach::transports() const
{
    std::vector<Transport> usable;
    for (const Transport transport : {Transport::Tls, Transport::Tcp, Transport::Udp}) {
        if (uses(transport))
            usable.push_back(transport);
    }
    return usable;
}

std::vector<NaptrChoice> chooseNaptrs(const std::vector<NaptrRecord> &records, const ListenReach &reach)
{
    std::vector<const NaptrRecord *> kept;
    for (const NaptrRecord &record : records) {
        const std::optional<Transport> transport = serviceTransport(record.service);
        // The transport is tested before it is dereferenced. Whatever passes has a known service,
        // which the dereference in the last loop relies on.
        if (equalsIgnoringCase(record.flags, "s") && transport && reach.uses(*transport) &&
            !isNoService(record.replacement))
            kept.push_back(&record);
    }
    // Preference only breaks ties in order: 10/50 comes before 20/5. Full ties stay as the answer
    // had them.
    std::stable_sort(kept.begin(), kept.end(), [](const NaptrRecord *a, const NaptrRecord *b) {
        return a->order != b->order ? a->order < b->order : a->preference < b->preference;
    });
    std::vector<NaptrChoice> choices;
    for (const NaptrRecord *record : kept)
        choices.push_back({*serviceTransport(record->service), record->replacement, record->ttl});
    return choices;
}

std::string srvNameOf(Transport transport, const std::string &name)
{
    switch (transport) {
    case Transport::Udp:
        return "_sip._udp." + name;
    case Transport::Tcp:
        return "_sip._tcp." + name;
    case Transport::Tls:
        return "_sips._tcp." + name;
    }
    return name;
}

std::vector<SrvRecord> orderSrv(std::vector<SrvRecord> records, const RandomBelow &random)
{
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const SrvRecord &record) { return isNoService(record.target); }),
                  records.end());
    // Brings equal priorities together, which the search for each group's end needs.
    std::stable_sort(records.begin(), records.end(),
                     [](const SrvRecord &a, const SrvRecord &b) { return a.priority < b.priority; });
    std::vector<SrvRecord> ordered;
    auto groupStart = records.begin();
    while (groupStart != records.end()) {
        // The first record always matches its own priority, so a group is never empty and the loop
        // advances.
        const auto groupEnd = std::find_if(groupStart, records.end(), [&](const SrvRecord &record) {
            return record.priority != groupStart->priority;
        });
        std::vector<SrvRecord> group(std::make_move_iterator(groupStart), std::make_move_iterator(groupEnd));
        drawByWeight(group, random, ordered);
        groupStart = groupEnd;
    }
    return ordered;
}

std::string ServerTarget::text() const
{
    return name + " " + SocketAddress{address, port}.text() + " " + transportName(transport);
}

std::vector<ServerTarget> targetsOf(const std::vector<ServerHost> &hosts, const ListenReach &reach)
{
    std::vector<ServerTarget> targets;
    for (const ServerHost &host : hosts) {
        for (const bool v6 : {false, true}) {
            if (!reach.uses(host.transport, v6))
                continue;
            for (const IpAddress &address : host.addresses) {
                const ServerTarget target{host.name, address, host.port, host.transport};
                // The name is left out of the comparison: two hosts at the same address, port and
                // transport give one target, under the earlier host's name.
                const bool listed = std::any_of(targets.begin(), targets.end(), [&](const ServerTarget &other) {
                    return other.address == target.address && other.port == target.port &&
                        other.transport == target.transport;
                });
                // Each pass takes one family, so addresses keep their DNS order within it.
                if (address.v6 == v6 && !listed)
                    targets.push_back(target);
            }
        }
    }
    return targets;
}

} // namespace TarvikSip
