#include "SipResolver.h"

#include "AsciiCase.h"
#include "DnsQuery.h"
#include "HostsFile.h"
#include "IpNetwork.h"
#include "SipAddress.h"
#include "SipMessageText.h"

#include <algorithm>
#include <iterator>
#include <random>

namespace TarvikSip {

namespace {

// More than /etc/resolv.conf may name (glibc reads three).
constexpr uint32_t MaxServers = 8;
// The hosts file has no TTL: read again a minute later.
constexpr uint32_t HostsFileTtlSeconds = 60;

uint32_t randomBelow(uint32_t bound)
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(generator);
}

// "udp", "udp ou tls", "udp, tcp ou tls".
std::string transportList(const std::vector<Transport> &transports)
{
    std::vector<Transport> named;
    for (const Transport transport : {Transport::Udp, Transport::Tcp, Transport::Tls}) {
        if (std::find(transports.begin(), transports.end(), transport) != transports.end())
            named.push_back(transport);
    }
    std::string text;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (i > 0)
            text += i + 1 == named.size() ? " ou " : ", ";
        text += transportName(named[i]);
    }
    return text;
}

class ResolverLookup final : public SipResolver::Lookup
{
public:
    ResolverLookup(struct dnsc *client, const std::string &unavailable, const SipUri &uri,
                   const std::vector<ListenAddress> &listen, SipResolver::Done done);
    ~ResolverLookup() override;

private:
    struct SrvStep
    {
        Transport transport;
        std::string name;
        DnsAnswer answer;
    };
    struct AddressStep
    {
        std::string name;
        bool v6;
        DnsAnswer answer;
    };

    static void onDone(void *arg);

    void start(const std::string &unavailable);
    void askNaptr();
    void naptrAnswered(const DnsAnswer &answer);
    void askSrv(std::vector<SrvStep> steps);
    void srvAnswered();
    void askAddresses(std::vector<ServerHost> found, bool ofSrv);
    void addressesAnswered();
    std::string noAddressReason() const;
    std::string noServerReason() const;
    void use(uint32_t ttl) { shortestTtl = std::min(shortestTtl, ttl); }
    void succeed(std::vector<ServerTarget> targets);
    void fail(std::string why);

    LibreHandle<struct dnsc> client; // a reference of ours: it outlives the queries below
    SipUri uri;
    ListenReach reach;
    SipResolver::Done done;
    std::vector<Transport> asked; // whose SRV services were looked for
    std::vector<SrvStep> srvSteps;
    std::vector<ServerHost> hosts; // of the SRV records, or the URI's host alone
    bool hostsOfSrv = false;
    std::vector<AddressStep> addressSteps;
    std::size_t pending = 0; // queries of the current step not answered yet
    uint32_t shortestTtl = UINT32_MAX;
    // Answered ones stay until the lookup goes: one may be running its
    // callback when the next step starts.
    std::vector<std::unique_ptr<DnsQuery>> queries;
    ResolvedTargets result;
    struct tmr doneTimer;
};

ResolverLookup::ResolverLookup(struct dnsc *client, const std::string &unavailable, const SipUri &uri,
                               const std::vector<ListenAddress> &listen, SipResolver::Done done)
    : client(static_cast<struct dnsc *>(mem_ref(client)))
    , uri(uri)
    , reach(listen)
    , done(std::move(done))
{
    tmr_init(&doneTimer);
    start(unavailable);
}

ResolverLookup::~ResolverLookup()
{
    tmr_cancel(&doneTimer);
}

void ResolverLookup::start(const std::string &unavailable)
{
    if (const std::optional<IpAddress> address = parseIpAddress(uri.host)) {
        result.targets = {{uri.host, *address, uri.portOrDefault(), uri.transport}};
        result.validForMs = SipResolver::ValidForever;
        tmr_start(&doneTimer, 0, onDone, this);
        return;
    }
    // As the system's resolver does, the hosts file first: a name it gives
    // is reached there on the URI's own transport and port, without DNS.
    if (std::vector<IpAddress> listed = hostsFileAddresses(uri.host); !listed.empty()) {
        use(HostsFileTtlSeconds);
        std::vector<ServerTarget> targets =
            targetsOf({{uri.host, uri.portOrDefault(), uri.transport, std::move(listed)}}, reach);
        if (targets.empty())
            return fail("o endereço de " + uri.host + " no arquivo de hosts não é de uma família que sip.listen alcance");
        return succeed(std::move(targets));
    }
    if (!unavailable.empty())
        return fail(unavailable);
    // With a port or ;transport= the URI names its transport; otherwise DNS
    // may choose any of ours.
    const bool ownTransport = uri.port != 0 || uri.transportGiven;
    const std::vector<Transport> needed = ownTransport ? std::vector<Transport>{uri.transport}
                                                       : std::vector{Transport::Udp, Transport::Tcp, Transport::Tls};
    if (std::none_of(needed.begin(), needed.end(), [&](Transport transport) { return reach.uses(transport); }))
        return fail("sip.listen não tem endereço " + transportList(needed) + " para chegar a " + uri.host);
    if (uri.port != 0) {
        asked = {uri.transport};
        askAddresses({{uri.host, uri.port, uri.transport, {}}}, false);
    } else if (uri.transportGiven) {
        askSrv({{uri.transport, srvNameOf(uri.transport, uri.host), {}}});
    } else {
        askNaptr();
    }
}

void ResolverLookup::askNaptr()
{
    pending = 1;
    queries.push_back(std::make_unique<DnsQuery>(client.get(), uri.host, DNS_TYPE_NAPTR,
                                                 [this](DnsAnswer answer) { naptrAnswered(answer); }));
}

void ResolverLookup::naptrAnswered(const DnsAnswer &answer)
{
    // A server that does not answer would not answer the SRV questions
    // either; falling back would only take longer to say so. One that
    // refuses NAPTR (many a router's forwarder) may still answer SRV.
    if (answer.kind == DnsAnswer::Kind::Failed && !answer.refused)
        return fail(answer.failure);
    std::vector<SrvStep> steps;
    for (const NaptrChoice &choice : chooseNaptrs(answer.naptr, reach)) {
        use(choice.ttl);
        steps.push_back({choice.transport, choice.srvName, {}});
    }
    // None for a transport of ours, or none at all: the SRV names of ours.
    // NXDOMAIN too, as some servers (dnsmasq) answer for a name that holds
    // only SRV names below it.
    if (steps.empty()) {
        for (const Transport transport : reach.transports())
            steps.push_back({transport, srvNameOf(transport, uri.host), {}});
    }
    askSrv(std::move(steps));
}

void ResolverLookup::askSrv(std::vector<SrvStep> steps)
{
    srvSteps = std::move(steps);
    for (const SrvStep &step : srvSteps) {
        if (std::find(asked.begin(), asked.end(), step.transport) == asked.end())
            asked.push_back(step.transport);
    }
    pending = srvSteps.size();
    for (std::size_t i = 0; i < srvSteps.size(); ++i) {
        queries.push_back(
            std::make_unique<DnsQuery>(client.get(), srvSteps[i].name, DNS_TYPE_SRV, [this, i](DnsAnswer answer) {
                srvSteps[i].answer = std::move(answer);
                if (--pending == 0)
                    srvAnswered();
            }));
    }
}

void ResolverLookup::srvAnswered()
{
    std::vector<ServerHost> found;
    bool anySrv = false;
    std::string failure;
    for (const SrvStep &step : srvSteps) {
        if (step.answer.kind == DnsAnswer::Kind::Failed && failure.empty())
            failure = step.answer.failure;
        if (step.answer.kind != DnsAnswer::Kind::Records)
            continue;
        anySrv = true;
        for (const SrvRecord &record : orderSrv(step.answer.srv, randomBelow)) {
            use(record.ttl);
            ServerHost host{record.target, record.port, step.transport, {}};
            for (const AddressRecord &address : step.answer.addresses) {
                if (equalsIgnoringCase(address.name, record.target) && reach.uses(step.transport, address.address.v6)) {
                    host.addresses.push_back(address.address);
                    use(address.ttl);
                }
            }
            found.push_back(std::move(host));
        }
    }
    if (!found.empty())
        return askAddresses(std::move(found), true);
    // Only "." targets: the services are not offered, which is an answer.
    if (anySrv || !failure.empty())
        return fail(failure.empty() ? noServerReason() : failure);
    // No SRV at all: the name itself on UDP, or on what the URI names, or
    // on the first of ours when we do not listen on UDP.
    Transport transport = uri.transport;
    if (!uri.transportGiven) {
        const Transport preferred[] = {Transport::Udp, Transport::Tcp, Transport::Tls};
        transport = *std::find_if(std::begin(preferred), std::end(preferred),
                                  [&](Transport candidate) { return reach.uses(candidate); });
    }
    askAddresses({{uri.host, defaultPort(transport), transport, {}}}, false);
}

void ResolverLookup::askAddresses(std::vector<ServerHost> found, bool ofSrv)
{
    hosts = std::move(found);
    hostsOfSrv = ofSrv;
    for (const ServerHost &host : hosts) {
        for (const bool v6 : {false, true}) {
            const bool known = std::any_of(host.addresses.begin(), host.addresses.end(),
                                           [&](const IpAddress &address) { return address.v6 == v6; });
            const bool asking = std::any_of(addressSteps.begin(), addressSteps.end(), [&](const AddressStep &step) {
                return step.v6 == v6 && equalsIgnoringCase(step.name, host.name);
            });
            if (reach.uses(host.transport, v6) && !known && !asking)
                addressSteps.push_back({host.name, v6, {}});
        }
    }
    if (addressSteps.empty())
        return addressesAnswered();
    pending = addressSteps.size();
    for (std::size_t i = 0; i < addressSteps.size(); ++i) {
        const uint16_t type = addressSteps[i].v6 ? DNS_TYPE_AAAA : DNS_TYPE_A;
        queries.push_back(
            std::make_unique<DnsQuery>(client.get(), addressSteps[i].name, type, [this, i](DnsAnswer answer) {
                addressSteps[i].answer = std::move(answer);
                if (--pending == 0)
                    addressesAnswered();
            }));
    }
}

void ResolverLookup::addressesAnswered()
{
    for (const AddressStep &step : addressSteps) {
        for (ServerHost &host : hosts) {
            if (!equalsIgnoringCase(host.name, step.name))
                continue;
            // The answer's names may be a CNAME's: the query's name is the host's.
            for (const AddressRecord &address : step.answer.addresses) {
                if (address.address.v6 == step.v6) {
                    host.addresses.push_back(address.address);
                    use(std::min(address.ttl, step.answer.aliasTtl));
                }
            }
        }
    }
    std::vector<ServerTarget> targets = targetsOf(hosts, reach);
    if (!targets.empty())
        return succeed(std::move(targets));
    for (const AddressStep &step : addressSteps) {
        if (step.answer.kind == DnsAnswer::Kind::Failed)
            return fail(step.answer.failure);
    }
    fail(noAddressReason());
}

std::string ResolverLookup::noAddressReason() const
{
    if (hostsOfSrv) {
        std::vector<std::string> named;
        std::string names;
        for (const ServerHost &host : hosts) {
            if (std::find(named.begin(), named.end(), host.name) != named.end())
                continue;
            names += (named.empty() ? "" : ", ") + host.name;
            named.push_back(host.name);
        }
        return "os servidores SIP de " + uri.host + " (" + names + ") não têm endereço que sip.listen alcance";
    }
    const bool noName = std::all_of(addressSteps.begin(), addressSteps.end(), [](const AddressStep &step) {
        return step.answer.kind == DnsAnswer::Kind::NoName;
    });
    if (noName)
        return "o nome " + uri.host + " não foi encontrado (NXDOMAIN)";
    return noServerReason();
}

std::string ResolverLookup::noServerReason() const
{
    return uri.host + " não tem servidor SIP para " + transportList(asked);
}

void ResolverLookup::succeed(std::vector<ServerTarget> targets)
{
    result.targets = std::move(targets);
    result.validForMs = uint64_t(shortestTtl) * 1000;
    tmr_start(&doneTimer, 0, onDone, this);
}

void ResolverLookup::fail(std::string why)
{
    result = {{}, 0, std::move(why)};
    tmr_start(&doneTimer, 0, onDone, this);
}

void ResolverLookup::onDone(void *arg)
{
    auto *self = static_cast<ResolverLookup *>(arg);
    // Moved out first: the callback may destroy the lookup.
    SipResolver::Done callback = std::move(self->done);
    ResolvedTargets found = std::move(self->result);
    callback(std::move(found));
}

} // namespace

SipResolver::SipResolver()
{
    char domain[256] = {};
    struct sa servers[MaxServers];
    uint32_t count = MaxServers;
    if (dns_srv_get(domain, sizeof domain, servers, &count) != 0)
        count = 0;
    open(servers, count);
}

SipResolver::SipResolver(const std::vector<SocketAddress> &servers)
{
    std::vector<struct sa> addresses;
    for (const SocketAddress &server : servers)
        addresses.push_back(saOf(server));
    open(addresses.data(), uint32_t(addresses.size()));
}

SipResolver::~SipResolver() = default;

void SipResolver::open(const struct sa *servers, uint32_t count)
{
    if (count == 0) {
        whyUnavailable = "não há servidor DNS configurado (/etc/resolv.conf)";
        return;
    }
    const int err = dnsc_alloc(out(client), nullptr, servers, count);
    if (err)
        whyUnavailable = "não foi possível abrir o cliente DNS (" + errorText(err) + ")";
}

std::unique_ptr<SipResolver::Lookup> SipResolver::resolve(const SipUri &uri, const std::vector<ListenAddress> &listen,
                                                          Done done)
{
    return std::make_unique<ResolverLookup>(client.get(), whyUnavailable, uri, listen, std::move(done));
}

} // namespace TarvikSip
