// The SIP stack's hash tables: powers of two, as libre's hash_alloc demands,
// sized for the board's lines, its connections and a flood's transactions.
#include "SipSettings.h"
#include "StackTables.h"

#include <gtest/gtest.h>

using namespace TarvikSip;

namespace {

// A power of two has one bit set and size - 1 has the bits below it, so 64 & 63 is 0 while 96 & 95
// leaves 64. Zero would pass that test too and is ruled out first.
bool powerOfTwo(uint32_t size)
{
    return size != 0 && (size & (size - 1)) == 0;
}

TEST(StackTables, SizesArePowersOfTwoWithinBounds)
{
    EXPECT_EQ(tableSizeFor(0), SmallestTable);
    EXPECT_EQ(tableSizeFor(33), 64u);
    EXPECT_EQ(tableSizeFor(64), 64u);
    // The cast makes the shift 64 bits wide. A count this large is capped at the largest table.
    EXPECT_EQ(tableSizeFor(uint64_t(1) << 40), LargestTable);
    for (uint64_t count : {1u, 31u, 100u, 1000u, 12001u, 70000u})
        EXPECT_TRUE(powerOfTwo(tableSizeFor(count))) << count;
}

TEST(StackTables, ServerTransactionsHoldAFloodAtAFewABucket)
{
    const SipSettings settings;
    const StackTableSizes sizes = stackTableSizes(2, settings);
    // Widened before multiplying, so the product is computed in 64 bits.
    const uint64_t flood = uint64_t(FloodRequestsPerSecond) * TransactionSeconds;
    EXPECT_TRUE(powerOfTwo(sizes.serverTransactions));
    EXPECT_LE(flood / sizes.serverTransactions, TransactionsPerBucket);
    EXPECT_GE(sizes.serverTransactions, 8192u);
}

TEST(StackTables, GrowWithTheLinesRegistrationsAndConnections)
{
    SipSettings settings;
    const StackTableSizes small = stackTableSizes(2, settings);
    EXPECT_EQ(small.clientTransactions, SmallestTable);
    EXPECT_EQ(small.connections, 256u) << "sip.max_connections' default";

    settings.maxConnections = MaxConnectionLimit;
    settings.registrations.resize(16);
    const StackTableSizes large = stackTableSizes(481, settings);
    // (480 + 16) * 2 is 992, and the next power of two is 1024.
    EXPECT_EQ(large.clientTransactions, 1024u) << "480 lines and 16 registrations, two each";
    // 4,096 + 16 is 4,112, just past 4,096, so the table doubles to 8,192.
    EXPECT_EQ(large.connections, 8192u) << "4,096 callers' connections and 16 of ours";
    EXPECT_GE(large.serverTransactions, small.serverTransactions);
    for (uint32_t size : {large.clientTransactions, large.serverTransactions, large.connections})
        EXPECT_TRUE(powerOfTwo(size));
}

} // namespace
