// The strangers' trace: one line at once for an address, then at most one a
// minute with the count, and a bounded number of addresses however many a
// flood forges.
#include "RefusalTrace.h"
#include "SipLineEvents.h"

#include <gtest/gtest.h>

using namespace TarvikSip;

namespace {

struct Line
{
    std::string peer;
    std::string reason;
};

class TraceEvents : public SipLineEvents
{
public:
    Refusal incomingCall(int, TarvikBoard::LineCallId, const std::string &) override { return {}; }
    void ringing(int) override { }
    void callUp(int) override { }
    void digit(int, char) override { }
    void farEndHungUp(int) override { }
    void callFailed(int, const std::string &, const std::string &) override { }
    void refused(const std::string &, const std::string &peer, int, const std::string &reason) override
    {
        lines.push_back({peer, reason});
    }
    void registrationChanged(const RegistrationStatus &) override { }
    void serverFailed(const RegistrationStatus &, const std::string &, const std::string &, const std::string &) override { }
    void commandDropped(const char *, int, TarvikBoard::LineCallId, const std::string &) override { }

    std::vector<Line> lines;
};

constexpr uint64_t Minute = RefusalTrace::WindowMs;

TEST(RefusalTrace, FirstRefusalAtOnceThenOneCountedLineAMinute)
{
    TraceEvents events;
    RefusalTrace trace(events);
    for (uint64_t ms = 0; ms < 1000; ++ms)
        trace.refused("192.0.2.7", "INVITE 1@board", 403, "192.0.2.7 fora de sip.allow", ms);
    trace.flush(Minute - 1);
    ASSERT_EQ(events.lines.size(), 1u);
    EXPECT_EQ(events.lines[0].reason, "192.0.2.7 fora de sip.allow");
    trace.flush(Minute);
    ASSERT_EQ(events.lines.size(), 2u);
    EXPECT_EQ(events.lines[1].peer, "192.0.2.7");
    EXPECT_EQ(events.lines[1].reason, "192.0.2.7 fora de sip.allow; 999 recusas de 192.0.2.7 no último minuto");
    // Refusals that keep coming are written when their own minute ends.
    trace.refused("192.0.2.7", "INVITE 1@board", 403, "192.0.2.7 fora de sip.allow", Minute + 10);
    trace.refused("192.0.2.7", "INVITE 1@board", 403, "192.0.2.7 fora de sip.allow", 2 * Minute);
    ASSERT_EQ(events.lines.size(), 3u);
    EXPECT_EQ(events.lines[2].reason, "192.0.2.7 fora de sip.allow; 2 recusas de 192.0.2.7 no último minuto");
}

TEST(RefusalTrace, AQuietAddressIsForgottenAndStartsAfresh)
{
    TraceEvents events;
    RefusalTrace trace(events);
    trace.refused("192.0.2.7", "conexão TLS", 403, "192.0.2.7 fora de sip.allow", 0);
    trace.flush(Minute);
    EXPECT_EQ(trace.addressCount(), 0u);
    EXPECT_EQ(events.lines.size(), 1u);
    trace.refused("192.0.2.7", "conexão TLS", 403, "192.0.2.7 fora de sip.allow", Minute + 1);
    ASSERT_EQ(events.lines.size(), 2u);
    EXPECT_EQ(events.lines[1].reason, "192.0.2.7 fora de sip.allow");
}

TEST(RefusalTrace, ForgedAddressesPastTheBoundShareOneEntry)
{
    TraceEvents events;
    RefusalTrace trace(events);
    const std::size_t forged = RefusalTrace::MaxAddresses + 500;
    for (std::size_t i = 0; i < forged; ++i) {
        const std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        trace.refused(address, "INVITE 1@board", 403, address + " fora de sip.allow", 5);
    }
    EXPECT_EQ(trace.addressCount(), RefusalTrace::MaxAddresses);
    EXPECT_EQ(events.lines.size(), RefusalTrace::MaxAddresses);
    trace.flush(Minute + 5);
    ASSERT_EQ(events.lines.size(), RefusalTrace::MaxAddresses + 1);
    EXPECT_EQ(events.lines.back().peer, "outros endereços");
    EXPECT_NE(events.lines.back().reason.find("500 recusas de outros endereços"), std::string::npos)
        << events.lines.back().reason;
}

} // namespace
