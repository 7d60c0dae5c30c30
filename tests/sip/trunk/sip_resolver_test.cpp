// A registrar's servers looked up as RFC 3263 says, against a real DNS
// server (dnsmasq on loopback, with the test's zone) and on a libre loop of
// the test's own, as the SIP thread runs it: NAPTR to SRV to addresses, SRV
// without NAPTR, addresses without SRV, what the URI's port and transport
// leave out, the transports and families we listen on, the reasons when
// there is no server, the records' time to live, and a lookup withdrawn
// before its answer.
#include "SipResolver.h"

#include "LibreHeaders.h"
#include "TestPorts.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace TarvikSip;

namespace {

// The zone: each row's name has records of its own. Unless given, a
// record's TTL is --local-ttl's 300 s.
const std::vector<std::string> Zone{
    "--local-ttl=300",
    // NAPTRs: UDP first (order 10, preference 40), then TCP, then TLS.
    "--naptr-record=naptr.test,10,50,s,SIP+D2T,,_sip._tcp.naptr.test",
    "--naptr-record=naptr.test,10,40,s,SIP+D2U,,_sip._udp.naptr.test",
    "--naptr-record=naptr.test,20,10,s,SIPS+D2T,,_sips._tcp.naptr.test",
    "--srv-host=_sip._udp.naptr.test,sbc2.naptr.test,5070,20,0",
    "--srv-host=_sip._udp.naptr.test,sbc1.naptr.test,5060,10,0",
    "--srv-host=_sip._tcp.naptr.test,sbc1.naptr.test,5060,10,0",
    "--srv-host=_sips._tcp.naptr.test,sbc3.naptr.test,5061,10,0",
    "--host-record=sbc1.naptr.test,198.51.100.1",
    "--host-record=sbc2.naptr.test,198.51.100.2,60",
    "--host-record=sbc3.naptr.test,198.51.100.3",
    // SRV without NAPTR, and an address of the name itself.
    "--srv-host=_sip._udp.srv.test,udp.srv.test,5080,10,0",
    "--srv-host=_sip._tcp.srv.test,tcp.srv.test,5090,10,0",
    "--host-record=udp.srv.test,198.51.100.11",
    "--host-record=tcp.srv.test,198.51.100.12",
    "--host-record=srv.test,198.51.100.10",
    // No SRV.
    "--host-record=plain.test,198.51.100.20,45",
    // An SRV target behind a CNAME, which dnsmasq sends no addresses along
    // for: they are asked for, A and AAAA. The CNAME's TTL is the shortest.
    "--srv-host=_sip._udp.dual.test,alias.dual.test,5060,10,0",
    "--cname=alias.dual.test,sbc.dual.test,20",
    "--host-record=sbc.dual.test,198.51.100.30,2001:db8::30,30",
    // SIP over UDP not offered (target "."), though the name has an address.
    "--srv-host=_sip._udp.nosip.test",
    "--host-record=nosip.test,198.51.100.40",
};

// dnsmasq in the foreground on a port of ours, answering for .test alone
// from the command line: no configuration file, hosts file, upstream
// servers, pid file or syslog of the system's.
class Dnsmasq
{
public:
    Dnsmasq()
        : port(TestPorts::take())
    {
        int output[2];
        if (pipe(output) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> arguments{"/usr/sbin/dnsmasq",
                                           "--no-daemon",
                                           "--conf-file=/dev/null",
                                           "--no-resolv",
                                           "--no-hosts",
                                           "--log-facility=-",
                                           "--bind-interfaces",
                                           "--listen-address=127.0.0.1",
                                           "--port=" + std::to_string(port),
                                           "--local=/test/"};
        arguments.insert(arguments.end(), Zone.begin(), Zone.end());
        pid = fork();
        if (pid == 0) {
            // Gone with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(output[1], STDERR_FILENO);
            close(output[0]);
            close(output[1]);
            std::vector<char *> argv;
            for (std::string &argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(output[1]);
        log = fdopen(output[0], "r");
        // It says it started once it has bound its sockets.
        char line[512];
        std::string said;
        while (std::fgets(line, sizeof line, log)) {
            said += line;
            if (said.find("started, version") != std::string::npos)
                return;
        }
        throw std::runtime_error("dnsmasq did not start: " + said);
    }
    ~Dnsmasq()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        // Open until then: past its start it logs a few lines only (no
        // --log-queries), which the pipe holds.
        std::fclose(log);
    }

    const uint16_t port;

private:
    pid_t pid = -1;
    FILE *log = nullptr;
};

std::vector<SocketAddress> dnsServer()
{
    static Dnsmasq server;
    return {{*parseIpAddress("127.0.0.1"), server.port}};
}

// Runs work on a thread of libre's own, as the SIP thread is, until
// something it started calls re_cancel.
template<typename Work>
void onLibreThread(Work work)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { libre_init(); });
    std::thread([&] {
        re_thread_init();
        work();
        re_thread_close();
    }).join();
}

std::vector<std::string> textsOf(const std::vector<ServerTarget> &targets)
{
    std::vector<std::string> texts;
    for (const ServerTarget &target : targets)
        texts.push_back(target.text());
    return texts;
}

struct ResolverCase
{
    const char *name;
    const char *uri;
    const char *listen;
    std::vector<std::string> targets;
    uint64_t validForMs;
    const char *failure; // when there is no target
};

class SipResolverTest : public testing::TestWithParam<ResolverCase>
{
};

TEST_P(SipResolverTest, FindsTheServersInOrder)
{
    const ResolverCase &row = GetParam();
    const auto uri = parseSipUri(row.uri, "card.1.register");
    const auto listen = parseListen(row.listen);
    ASSERT_TRUE(uri.ok() && listen.ok());
    const std::vector<SocketAddress> servers = dnsServer();
    ResolvedTargets found;
    bool answeredInsideResolve = false;
    onLibreThread([&] {
        SipResolver resolver(servers);
        ASSERT_EQ(resolver.unavailable(), "");
        bool resolving = true;
        const std::unique_ptr<SipResolver::Lookup> lookup = resolver.resolve(*uri, *listen,
                                                                             [&](ResolvedTargets targets) {
                                                                                 answeredInsideResolve = resolving;
                                                                                 found = std::move(targets);
                                                                                 re_cancel();
                                                                             });
        resolving = false;
        re_main(nullptr);
    });
    EXPECT_FALSE(answeredInsideResolve);
    EXPECT_EQ(textsOf(found.targets), row.targets);
    EXPECT_EQ(found.failure, row.failure);
    if (!row.targets.empty()) {
        EXPECT_EQ(found.validForMs, row.validForMs);
    }
}

const char *const AllTransports = "udp:127.0.0.1:5060, tcp:127.0.0.1:5060, tls:127.0.0.1:5061";
const char *const UdpAndTcp = "udp:127.0.0.1:5060, tcp:127.0.0.1:5060";

INSTANTIATE_TEST_SUITE_P(
    Lookups, SipResolverTest,
    testing::Values(ResolverCase{"NaptrThenSrvThenAddresses",
                                 "sip:trunk@naptr.test",
                                 AllTransports,
                                 {"sbc1.naptr.test 198.51.100.1:5060 udp", "sbc2.naptr.test 198.51.100.2:5070 udp",
                                  "sbc1.naptr.test 198.51.100.1:5060 tcp", "sbc3.naptr.test 198.51.100.3:5061 tls"},
                                 60'000,
                                 ""},
                    ResolverCase{"TransportNotListenedOnSkipped",
                                 "sip:trunk@naptr.test",
                                 "udp:127.0.0.1:5060",
                                 {"sbc1.naptr.test 198.51.100.1:5060 udp", "sbc2.naptr.test 198.51.100.2:5070 udp"},
                                 60'000,
                                 ""},
                    // Without NAPTR our order: TCP before UDP.
                    ResolverCase{"SrvWithoutNaptr",
                                 "sip:trunk@srv.test",
                                 UdpAndTcp,
                                 {"tcp.srv.test 198.51.100.12:5090 tcp", "udp.srv.test 198.51.100.11:5080 udp"},
                                 300'000,
                                 ""},
                    ResolverCase{"PortGivenAddressOnly",
                                 "sip:trunk@srv.test:5099",
                                 UdpAndTcp,
                                 {"srv.test 198.51.100.10:5099 udp"},
                                 300'000,
                                 ""},
                    ResolverCase{"TransportGivenItsSrvOnly",
                                 "sip:trunk@srv.test;transport=udp",
                                 UdpAndTcp,
                                 {"udp.srv.test 198.51.100.11:5080 udp"},
                                 300'000,
                                 ""},
                    ResolverCase{"NoSrvAddressOnDefaultPort",
                                 "sip:trunk@plain.test",
                                 "udp:127.0.0.1:5060",
                                 {"plain.test 198.51.100.20:5060 udp"},
                                 45'000,
                                 ""},
                    ResolverCase{"NoSrvTlsDefaultPort",
                                 "sip:trunk@plain.test;transport=tls",
                                 "tls:127.0.0.1:5061",
                                 {"plain.test 198.51.100.20:5061 tls"},
                                 45'000,
                                 ""},
                    ResolverCase{"BothFamiliesWithAnIpv6Listen",
                                 "sip:trunk@dual.test",
                                 "udp:0.0.0.0:5060, udp:[::]:5060",
                                 {"alias.dual.test 198.51.100.30:5060 udp", "alias.dual.test [2001:db8::30]:5060 udp"},
                                 20'000,
                                 ""},
                    ResolverCase{"Ipv4OnlyWithAnIpv4Listen",
                                 "sip:trunk@dual.test",
                                 "udp:0.0.0.0:5060",
                                 {"alias.dual.test 198.51.100.30:5060 udp"},
                                 20'000,
                                 ""},
                    ResolverCase{"IpAddress",
                                 "sip:trunk@198.51.100.50",
                                 "udp:127.0.0.1:5060",
                                 {"198.51.100.50 198.51.100.50:5060 udp"},
                                 SipResolver::ValidForever,
                                 ""},
                    ResolverCase{"Ipv6AddressWithPortAndTransport",
                                 "sip:trunk@[2001:db8::50]:5070;transport=tcp",
                                 "tcp:[::]:5060",
                                 {"2001:db8::50 [2001:db8::50]:5070 tcp"},
                                 SipResolver::ValidForever,
                                 ""},
                    // Debian's hosts file always names localhost; DNS would not.
                    ResolverCase{"HostsFileBeforeDns",
                                 "sip:trunk@localhost:5070;transport=tcp",
                                 "tcp:127.0.0.1:5060",
                                 {"localhost 127.0.0.1:5070 tcp"},
                                 60'000,
                                 ""},
                    ResolverCase{"NoSuchName",
                                 "sip:trunk@missing.test",
                                 UdpAndTcp,
                                 {},
                                 0,
                                 "o nome missing.test não foi encontrado (NXDOMAIN)"},
                    ResolverCase{"ServiceNotOffered",
                                 "sip:trunk@nosip.test",
                                 "udp:127.0.0.1:5060",
                                 {},
                                 0,
                                 "nosip.test não tem servidor SIP para udp"},
                    ResolverCase{"TransportWeDoNotListenOn",
                                 "sip:trunk@plain.test;transport=tls",
                                 UdpAndTcp,
                                 {},
                                 0,
                                 "sip.listen não tem endereço tls para chegar a plain.test"}),
    [](const auto &info) { return std::string(info.param.name); });

// A lookup withdrawn at once never answers: one that needs one round trip,
// behind which a longer one is waited for.
TEST(SipResolverCancelTest, AWithdrawnLookupNeverAnswers)
{
    const std::vector<SocketAddress> servers = dnsServer();
    const auto listen = parseListen(UdpAndTcp);
    const auto quick = parseSipUri("sip:trunk@plain.test:5099", "card.1.register");
    const auto longer = parseSipUri("sip:trunk@naptr.test", "card.1.register");
    int withdrawnAnswers = 0;
    ResolvedTargets found;
    onLibreThread([&] {
        SipResolver resolver(servers);
        std::unique_ptr<SipResolver::Lookup> withdrawn = resolver.resolve(*quick, *listen,
                                                                          [&](ResolvedTargets) { ++withdrawnAnswers; });
        withdrawn.reset();
        const std::unique_ptr<SipResolver::Lookup> waited = resolver.resolve(*longer, *listen,
                                                                             [&](ResolvedTargets targets) {
                                                                                 found = std::move(targets);
                                                                                 re_cancel();
                                                                             });
        re_main(nullptr);
    });
    EXPECT_EQ(withdrawnAnswers, 0);
    EXPECT_EQ(found.targets.size(), 3u) << found.failure;
}

} // namespace
