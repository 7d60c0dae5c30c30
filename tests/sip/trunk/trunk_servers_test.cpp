// Where a registration goes when a server fails: the next one while none has
// the card, the others and then the lost one again once one had it, a new
// lookup once the records ran out, and the server in use kept by a lookup
// that still lists it. Each case is a run of what befalls the servers and the
// steps they answer with.
#include "TrunkServers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace TarvikSip;

namespace {

IpAddress ip(const char *text)
{
    return *parseIpAddress(text);
}

const ServerTarget A{"a", ip("198.51.100.1"), 5060, Transport::Udp};
const ServerTarget B{"b", ip("198.51.100.2"), 5060, Transport::Udp};
const ServerTarget C{"c", ip("198.51.100.3"), 5060, Transport::Udp};

// What befalls the servers, at a time of tmr_jiffies' clock.
struct Event
{
    enum Kind { Found, Failed, Lost, Accepted, Released } kind;
    std::vector<ServerTarget> targets = {};
    uint64_t at = 0; // for Found: the time its records hold until
};

// The records hold until 1000.
constexpr uint64_t ValidUntil = 1000;

Event found(std::vector<ServerTarget> targets)
{
    return {Event::Found, std::move(targets), ValidUntil};
}

Event failed(uint64_t at = 0)
{
    return {Event::Failed, {}, at};
}

Event lost(uint64_t at = 0)
{
    return {Event::Lost, {}, at};
}

const Event Accepted{Event::Accepted};
const Event Released{Event::Released};

// "a left, register b": the server given up, if any, and where the card goes.
std::string textOf(const TrunkServers::Step &step, const TrunkServers &servers)
{
    const std::string left = step.left ? step.left->name + " left, " : "";
    switch (step.next) {
    case TrunkServers::Next::Register:
        return left + "register " + servers.current()->name;
    case TrunkServers::Next::Refresh:
        return left + "refresh " + servers.current()->name;
    case TrunkServers::Next::LookUp:
        return left + "look up";
    case TrunkServers::Next::GiveUp:
        return left + "give up";
    }
    return {};
}

std::vector<std::string> stepsOf(const std::vector<Event> &events)
{
    TrunkServers servers;
    std::vector<std::string> steps;
    for (const Event &event : events) {
        switch (event.kind) {
        case Event::Found:
            steps.push_back(textOf(servers.found(event.targets, event.at), servers));
            break;
        case Event::Failed:
            steps.push_back(textOf(servers.failed(event.at), servers));
            break;
        case Event::Lost:
            steps.push_back(textOf(servers.lost(event.at), servers));
            break;
        case Event::Accepted:
            servers.accepted();
            break;
        case Event::Released:
            servers.release();
            break;
        }
    }
    return steps;
}

struct FailoverCase
{
    const char *name;
    std::vector<Event> events;
    std::vector<std::string> steps;
};

void PrintTo(const FailoverCase &failover, std::ostream *out)
{
    *out << failover.name;
}

class TrunkFailoverTest : public testing::TestWithParam<FailoverCase>
{
};

TEST_P(TrunkFailoverTest, StepsFollowTheServersOrder)
{
    EXPECT_EQ(stepsOf(GetParam().events), GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(
    Failovers, TrunkFailoverTest,
    testing::Values(
        FailoverCase{"TriedInOrderThenTheAttemptFails",
                     {found({A, B, C}), failed(), failed(), failed()},
                     {"register a", "a left, register b", "b left, register c", "give up"}},
        FailoverCase{"ALoneServerFailsTheAttemptAtOnce", {found({A}), failed()}, {"register a", "give up"}},
        // The lost one comes last: b, c, then a again, then the attempt fails.
        FailoverCase{"TheServerInUseLostTheOthersFirst",
                     {found({A, B, C}), Accepted, lost(), failed(), failed(), failed()},
                     {"register a", "a left, register b", "b left, register c", "c left, register a", "give up"}},
        FailoverCase{"AFailedRefreshIsALostLink",
                     {found({A, B, C}), failed(), Accepted, failed(), failed(), failed(), failed()},
                     {"register a", "a left, register b", "b left, register c", "c left, register a",
                      "a left, register b", "give up"}},
        FailoverCase{"ALoneServerLostIsTriedAgain",
                     {found({A}), Accepted, lost(), failed()},
                     {"register a", "a left, register a", "give up"}},
        // Lapsed, the server no longer has the card: it fails as one tried.
        FailoverCase{"AReleasedServerFailsAsOneTried",
                     {found({A, B, C}), Accepted, Released, failed(), failed(), failed()},
                     {"register a", "a left, register b", "b left, register c", "give up"}},
        FailoverCase{"RecordsRunOutTheNameAgain",
                     {found({A, B}), Accepted, lost(ValidUntil), found({B, C}), failed(), failed()},
                     {"register a", "a left, look up", "register b", "b left, register c", "give up"}},
        FailoverCase{"RecordsStillHoldAMomentBefore",
                     {found({A, B}), Accepted, failed(ValidUntil - 1)},
                     {"register a", "a left, register b"}},
        // Kept at its new place: once it is lost, those after it go first, then those before.
        FailoverCase{"ALookupStillListingTheServerInUseKeepsIt",
                     {found({A, B}), failed(), Accepted, found({C, B, A}), lost(), failed(), failed()},
                     {"register a", "a left, register b", "refresh b", "b left, register a", "a left, register c",
                      "c left, register b"}},
        FailoverCase{"ALookupWithoutTheServerInUseMovesOn",
                     {found({A, B}), Accepted, found({B, C}), failed(), failed()},
                     {"register a", "a left, register b", "b left, register c", "give up"}},
        FailoverCase{"ALookupWhileNoneHasTheCardStartsAtTheTop",
                     {found({A, B}), failed(), found({A, B})},
                     {"register a", "a left, register b", "register a"}},
        FailoverCase{"ANewNameAtTheSameAddressIsTheSameServer",
                     {found({A}), Accepted, found({{"a2", A.address, A.port, A.transport}})},
                     {"register a", "refresh a2"}},
        FailoverCase{"AnotherPortIsAnotherServer",
                     {found({A}), Accepted, found({{"a", A.address, 5070, A.transport}})},
                     {"register a", "a left, register a"}},
        FailoverCase{"AnotherTransportIsAnotherServer",
                     {found({A}), Accepted, found({{"a", A.address, A.port, Transport::Tcp}})},
                     {"register a", "a left, register a"}}),
    [](const auto &info) { return std::string(info.param.name); });

class TrunkServersTest : public testing::Test
{
protected:
    TrunkServersTest() { servers.found({A, {"b", B.address, B.port, Transport::Tcp}}, ValidUntil); }

    TrunkServers servers;
};

// Requests from the server in use come over the trunk, from whatever port.
TEST_F(TrunkServersTest, TheCurrentServerByAddressAndTransport)
{
    EXPECT_TRUE(servers.isCurrent(A.address, Transport::Udp));
    EXPECT_FALSE(servers.isCurrent(A.address, Transport::Tcp));
    EXPECT_FALSE(servers.isCurrent(B.address, Transport::Tcp)) << "listed, but not the one in use";
    servers.failed(0);
    EXPECT_TRUE(servers.isCurrent(B.address, Transport::Tcp));
    EXPECT_FALSE(servers.isCurrent(A.address, Transport::Udp)) << "the one left behind";
}

TEST_F(TrunkServersTest, ListsEveryServerByAddressPortAndTransport)
{
    EXPECT_TRUE(servers.lists({A.address, 5060}, Transport::Udp));
    EXPECT_TRUE(servers.lists({B.address, 5060}, Transport::Tcp));
    EXPECT_FALSE(servers.lists({A.address, 5061}, Transport::Udp));
    EXPECT_FALSE(servers.lists({A.address, 5060}, Transport::Tls));
    EXPECT_FALSE(servers.lists({C.address, 5060}, Transport::Udp));
}

TEST(TrunkServersBeforeALookupTest, HasNoServer)
{
    const TrunkServers servers;
    EXPECT_EQ(servers.current(), nullptr);
    EXPECT_FALSE(servers.isCurrent(A.address, Transport::Udp));
    EXPECT_FALSE(servers.lists({A.address, 5060}, Transport::Udp));
    EXPECT_FALSE(servers.inUse());
}

} // namespace
