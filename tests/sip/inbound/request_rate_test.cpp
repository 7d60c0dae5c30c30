// The per-address rate of sip.max_requests_per_address, and the one bucket
// of the strangers' 403s: a burst at once, then the rate, each address on
// its own; a table of fixed size that forged addresses may fill without
// holding back an address that keeps to its rate.
#include "RequestRate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace TarvikSip;

namespace {

IpAddress ip(const std::string &text)
{
    return *parseIpAddress(text);
}

// The ith of many addresses in 10.0.0.0/8.
IpAddress forged(uint32_t i)
{
    return ip("10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
              std::to_string(i & 0xFF));
}

// Requests admitted out of count sent at nowMs.
int admitted(RequestRate &rate, const IpAddress &address, int count, uint64_t nowMs)
{
    int taken = 0;
    for (int i = 0; i < count; ++i)
        taken += rate.admit(address, nowMs);
    return taken;
}

} // namespace

TEST(RateBucket, GivesItsBurstThenTheRate)
{
    RateBucket bucket(10, 5);
    int taken = 0;
    for (int i = 0; i < 20; ++i)
        taken += bucket.take(1000);
    EXPECT_EQ(taken, 5) << "a burst at once";
    EXPECT_FALSE(bucket.take(1099)) << "a token takes 100 ms to come back";
    EXPECT_TRUE(bucket.take(1100));
    EXPECT_FALSE(bucket.take(1100));
    // A long pause fills it to the burst, no more.
    taken = 0;
    for (int i = 0; i < 20; ++i)
        taken += bucket.take(1'000'000);
    EXPECT_EQ(taken, 5);
}

TEST(RateBucket, ATimeThatGoesBackTakesNothingBack)
{
    RateBucket bucket(1, 1);
    EXPECT_TRUE(bucket.take(5000));
    EXPECT_FALSE(bucket.take(4000));
    EXPECT_FALSE(bucket.take(5999));
    EXPECT_TRUE(bucket.take(6000));
}

TEST(RequestRate, ABurstAtOnceThenTheRate)
{
    RequestRate rate(500, 500);
    const IpAddress pbx = ip("192.0.2.10");
    EXPECT_EQ(admitted(rate, pbx, 2000, 10'000), 500);
    // Over a second at 5000 a second: 500 more, spread as they come back.
    int taken = 0;
    for (uint64_t ms = 1; ms <= 1000; ++ms)
        taken += admitted(rate, pbx, 5, 10'000 + ms);
    EXPECT_EQ(taken, 500);
    EXPECT_EQ(rate.busy(11'000), 1u);
    EXPECT_EQ(rate.busy(13'000), 0u) << "a full bucket again after a quiet second";
}

TEST(RequestRate, AnAddressWithinItsRateIsNeverHeldBack)
{
    RequestRate rate(500, 500);
    const IpAddress pbx = ip("192.0.2.10");
    const IpAddress phone = ip("192.0.2.11");
    // 400 a second from the PBX, a call's requests from the phone, while a
    // third address floods at 100 a millisecond for ten seconds.
    int pbxTaken = 0;
    int phoneTaken = 0;
    int floodTaken = 0;
    for (uint64_t ms = 0; ms < 10'000; ++ms) {
        floodTaken += admitted(rate, ip("192.0.2.66"), 100, ms);
        if (ms % 5 == 0 && ms % 25 != 0)
            pbxTaken += rate.admit(pbx, ms);
        if (ms % 1000 == 0)
            phoneTaken += admitted(rate, phone, 3, ms);
    }
    EXPECT_EQ(pbxTaken, 1600);
    EXPECT_EQ(phoneTaken, 30);
    EXPECT_EQ(floodTaken, 500 + 5000 - 1) << "the flooder gets its burst and its rate, no more";
}

TEST(RequestRate, AddressesAreTheirOwnIPv4AndIPv6)
{
    RequestRate rate(20, 20);
    EXPECT_EQ(admitted(rate, ip("192.0.2.1"), 30, 0), 20);
    EXPECT_EQ(admitted(rate, ip("192.0.2.2"), 30, 0), 20);
    EXPECT_EQ(admitted(rate, ip("2001:db8::1"), 30, 0), 20);
    EXPECT_EQ(admitted(rate, ip("::ffff:192.0.2.3"), 30, 0), 20);
    EXPECT_EQ(admitted(rate, ip("192.0.2.1"), 30, 0), 0);
}

// More forged addresses than the table holds: each new one starts with a
// full bucket, so an address that kept to its rate is never held back
// whatever was given up, and an address flooding alone is still held.
TEST(RequestRate, AFullTableHoldsNoCallerBack)
{
    RequestRate rate(20, 20, 12345);
    const IpAddress caller = ip("192.0.2.10");
    const IpAddress flooder = ip("192.0.2.66");
    int callerTaken = 0;
    int flooderTaken = 0;
    uint32_t next = 0;
    for (uint64_t ms = 0; ms < 4000; ++ms) {
        for (int i = 0; i < 100; ++i)
            (void)rate.admit(forged(next++), ms);
        if (ms % 100 == 0)
            callerTaken += rate.admit(caller, ms);
        flooderTaken += admitted(rate, flooder, 10, ms);
    }
    EXPECT_EQ(callerTaken, 40);
    EXPECT_GE(rate.busy(4000), RequestRate::Slots * 3 / 4) << "the forged addresses fill the table";
    // Had the flooder's slot been given up now and then, it would get a
    // fresh burst of 20 each time: it is the emptiest, never given up.
    EXPECT_EQ(flooderTaken, 20 + 4000 * 20 / 1000 - 1);
}

// However many forged addresses, each one's first request is within its rate.
TEST(RequestRate, EveryNewAddressGetsItsFirstRequest)
{
    RequestRate first(1, 1, 1);
    RequestRate second(1, 1, 2);
    int firstTaken = 0;
    int secondTaken = 0;
    for (uint32_t i = 0; i < 3 * RequestRate::Slots; ++i) {
        firstTaken += first.admit(forged(i), 0);
        secondTaken += second.admit(forged(i), 0);
    }
    EXPECT_EQ(firstTaken, int(3 * RequestRate::Slots)) << "each new address gets its first request";
    EXPECT_EQ(secondTaken, int(3 * RequestRate::Slots));
    EXPECT_EQ(first.busy(0), RequestRate::Slots);
}
