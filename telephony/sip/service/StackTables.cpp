#include "StackTables.h"

#include "SipSettings.h"

#include <algorithm>

namespace TarvikSip {

namespace {

// Our own requests a line or a registration may have in flight at once, and
// lingering after their answers.
constexpr uint64_t ClientTransactionsPerLine = 2;
constexpr uint64_t ClientTransactionsPerRegistration = 2;
// A line's call: its INVITE, and an in-dialog request or two.
constexpr uint64_t ServerTransactionsPerLine = 4;

} // namespace

uint32_t tableSizeFor(uint64_t count)
{
    uint32_t size = SmallestTable;
    while (size < count && size < LargestTable)
        size *= 2;
    return size;
}

StackTableSizes stackTableSizes(std::size_t lineCount, const SipSettings &settings)
{
    const uint64_t lines = lineCount;
    const uint64_t registrations = settings.registrations.size();
    const uint64_t flood = uint64_t(FloodRequestsPerSecond) * TransactionSeconds / TransactionsPerBucket;
    StackTableSizes sizes;
    sizes.clientTransactions = tableSizeFor(lines * ClientTransactionsPerLine +
                                            registrations * ClientTransactionsPerRegistration);
    sizes.serverTransactions = tableSizeFor(lines * ServerTransactionsPerLine + flood);
    // Callers' connections up to sip.max_connections, and ours to the
    // registrars (one each).
    sizes.connections = tableSizeFor(uint64_t(std::max(settings.maxConnections, 0)) + registrations);
    return sizes;
}

} // namespace TarvikSip
