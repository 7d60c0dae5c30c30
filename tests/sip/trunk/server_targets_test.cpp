// The order in which a name's servers are tried, from its DNS records: which
// NAPTRs lead to SIP on a transport we listen on, RFC 2782's SRV order (by
// priority, then drawn by weight), and the addresses that come of them.
#include "ServerTargets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TarvikSip;

namespace {

std::vector<ListenAddress> listenOf(const char *text)
{
    return *parseListen(text);
}

IpAddress ip(const char *text)
{
    return *parseIpAddress(text);
}

struct NaptrCase
{
    const char *name;
    std::vector<NaptrRecord> records;
    const char *listen;
    std::vector<std::string> srvNames; // chosen, in order
};

class NaptrChoiceTest : public testing::TestWithParam<NaptrCase>
{
};

TEST_P(NaptrChoiceTest, KeepsSipServicesOfOursInOrder)
{
    std::vector<std::string> chosen;
    for (const NaptrChoice &choice : chooseNaptrs(GetParam().records, ListenReach(listenOf(GetParam().listen)))) {
        chosen.push_back(std::string(transportName(choice.transport)) + " " + choice.srvName);
        EXPECT_EQ(choice.ttl, 60u);
    }
    EXPECT_EQ(chosen, GetParam().srvNames);
}

const NaptrRecord Udp{20, 10, "s", "SIP+D2U", "_sip._udp.p.test", 60};
const NaptrRecord Tcp{10, 20, "S", "sip+d2t", "_sip._tcp.p.test", 60};
const NaptrRecord Tls{10, 10, "s", "SIPS+D2T", "_sips._tcp.p.test", 60};

INSTANTIATE_TEST_SUITE_P(
    Naptrs, NaptrChoiceTest,
    testing::Values(
        NaptrCase{"ByOrderThenPreference",
                  {Udp, Tcp, Tls},
                  "udp:0.0.0.0:5060, tcp:0.0.0.0:5060, tls:0.0.0.0:5061",
                  {"tls _sips._tcp.p.test", "tcp _sip._tcp.p.test", "udp _sip._udp.p.test"}},
        NaptrCase{"TransportsNotListenedOnDropped", {Udp, Tcp, Tls}, "udp:127.0.0.1:5060", {"udp _sip._udp.p.test"}},
        NaptrCase{"OtherFlagsAndServicesDropped",
                  {{1, 1, "a", "SIP+D2U", "_sip._udp.p.test", 60},
                   {1, 1, "u", "SIP+D2U", "", 60},
                   {1, 1, "s", "E2U+sip", "_sip._udp.p.test", 60},
                   {1, 1, "s", "SIPS+D2U", "_sips._udp.p.test", 60},
                   {1, 1, "s", "SIP+D2U", "", 60},
                   Udp},
                  "udp:127.0.0.1:5060",
                  {"udp _sip._udp.p.test"}},
        NaptrCase{"NoneForUs", {Tls}, "udp:127.0.0.1:5060, tcp:127.0.0.1:5060", {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListenReachTest, AWildcardCountsForItsOwnFamily)
{
    const ListenReach reach(listenOf("udp:0.0.0.0:5060, tcp:[::]:5060, udp:[::1]:5062"));
    EXPECT_TRUE(reach.uses(Transport::Udp, false));
    EXPECT_TRUE(reach.uses(Transport::Udp, true));
    EXPECT_FALSE(reach.uses(Transport::Tcp, false));
    EXPECT_TRUE(reach.uses(Transport::Tcp, true));
    EXPECT_FALSE(reach.uses(Transport::Tls));
    EXPECT_EQ(reach.transports(), (std::vector{Transport::Tcp, Transport::Udp}));
}

// Each draw d of the table gives d, reduced below the bound asked for.
RandomBelow drawing(uint32_t d)
{
    return [d](uint32_t bound) { return d % bound; };
}

std::vector<std::string> targetsOrdered(const std::vector<SrvRecord> &records, uint32_t d)
{
    std::vector<std::string> targets;
    for (const SrvRecord &record : orderSrv(records, drawing(d)))
        targets.push_back(record.target);
    return targets;
}

// How many draws of 0..draws-1 put target first.
int firstIn(const std::vector<SrvRecord> &records, const std::string &target, uint32_t draws)
{
    int count = 0;
    for (uint32_t d = 0; d < draws; ++d)
        count += targetsOrdered(records, d).front() == target;
    return count;
}

TEST(SrvOrderTest, ALowerPriorityAlwaysComesFirst)
{
    const std::vector<SrvRecord> records{
        {20, 100, 5060, "late-heavy", 60}, {10, 0, 5060, "early-a", 60}, {10, 5, 5060, "early-b", 60}};
    for (uint32_t d = 0; d < 300; ++d) {
        const std::vector<std::string> order = targetsOrdered(records, d);
        ASSERT_EQ(order.size(), 3u);
        EXPECT_NE(order[0], "late-heavy") << "draw " << d;
        EXPECT_NE(order[1], "late-heavy") << "draw " << d;
    }
}

struct WeightCase
{
    const char *name;
    std::vector<SrvRecord> records;
    const char *target;
    uint32_t draws; // every number the first draw can give: the weights' sum and 1
    int firstInDraws; // how many of them put target first
};

class SrvWeightTest : public testing::TestWithParam<WeightCase>
{
};

// RFC 2782: a record's chance of coming first within its priority is its
// weight over the sum and 1; the last record left follows whatever the draw.
TEST_P(SrvWeightTest, ChanceOfComingFirstFollowsTheWeight)
{
    EXPECT_EQ(firstIn(GetParam().records, GetParam().target, GetParam().draws), GetParam().firstInDraws);
    for (uint32_t d = 0; d < GetParam().draws; ++d)
        EXPECT_EQ(targetsOrdered(GetParam().records, d).size(), GetParam().records.size());
}

INSTANTIATE_TEST_SUITE_P(
    Weights, SrvWeightTest,
    testing::Values(
        WeightCase{"HeavyBeforeLight", {{10, 10, 5060, "light", 60}, {10, 90, 5060, "heavy", 60}}, "heavy", 101, 90},
        // Listed first, it takes the draw of 0 as well.
        WeightCase{"HeavyListedFirst", {{10, 90, 5060, "heavy", 60}, {10, 10, 5060, "light", 60}}, "heavy", 101, 91},
        WeightCase{
            "WeightZeroHasOneChance", {{10, 50, 5060, "weighted", 60}, {10, 0, 5060, "zero", 60}}, "zero", 51, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SrvOrderTest, ALoneRootTargetMeansNoService)
{
    EXPECT_TRUE(orderSrv({{0, 0, 0, ".", 60}}, drawing(0)).empty());
    EXPECT_TRUE(orderSrv({{0, 0, 0, "", 60}}, drawing(0)).empty());
}

TEST(ServerTargetsTest, HostByHostIpv4FirstInTheFamiliesWeReach)
{
    const std::vector<ServerHost> hosts{
        {"sbc1.p.test", 5060, Transport::Udp, {ip("2001:db8::1"), ip("198.51.100.1"), ip("198.51.100.11")}},
        {"sbc2.p.test", 5070, Transport::Udp, {ip("198.51.100.2")}},
        {"sbc1.p.test", 5060, Transport::Tcp, {ip("198.51.100.1"), ip("2001:db8::1")}},
        // The same address, port and transport as the first host's: tried once.
        {"again.p.test", 5060, Transport::Udp, {ip("198.51.100.1")}},
    };
    std::vector<std::string> texts;
    for (const ServerTarget &target :
         targetsOf(hosts, ListenReach(listenOf("udp:0.0.0.0:5060, udp:[::]:5060, tcp:0.0.0.0:5060"))))
        texts.push_back(target.text());
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "sbc1.p.test 198.51.100.1:5060 udp",
                  "sbc1.p.test 198.51.100.11:5060 udp",
                  "sbc1.p.test [2001:db8::1]:5060 udp",
                  "sbc2.p.test 198.51.100.2:5070 udp",
                  "sbc1.p.test 198.51.100.1:5060 tcp",
              }));
}

} // namespace
