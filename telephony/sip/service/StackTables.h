// The sizes of the SIP stack's hash tables, for sip_alloc. libre (1.1.0,
// src/sip/sip.c, ctrans.c, strans.c, transp.c) keeps:
// - client transactions (ctsz): our own requests (BYEs, re-INVITEs and
//   UPDATEs that refresh a session, REGISTERs and keep-alives), by their
//   Via branch, until 5 s (T4) after their answer over UDP;
// - server transactions (stsz): two tables of that size, by Via branch and
//   by Call-ID (to tell a merged request), each request answered in a
//   transaction until 32 s (64*T1) after its answer: every INVITE, its
//   refusals included, and the in-dialog requests the sessions answer;
// - connections (tcsz): the TCP and TLS connections by peer, and as many
//   buckets again for the registrations' UDP keep-alive flows.
// Every request looks its transaction up in those tables, walking one
// bucket's list: with 32 buckets and 50,000 transactions a lookup walked
// 1,500 of them. libre's hash_alloc refuses a size that is not a power of
// two (EINVAL): each size here is one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TarvikSip {

struct SipSettings;

struct StackTableSizes
{
    uint32_t clientTransactions = 0;
    uint32_t serverTransactions = 0;
    uint32_t connections = 0;
};

// Server transactions are sized for a flood of this many requests a second
// that each keep one (INVITEs refused from an address in sip.allow), held
// 32 s, at about this many to a bucket.
constexpr uint32_t FloodRequestsPerSecond = 3000;
constexpr uint32_t TransactionSeconds = 32;
constexpr uint32_t TransactionsPerBucket = 8;
// The smallest table: libre's own examples' size.
constexpr uint32_t SmallestTable = 32;
// The largest: 2^20 buckets of 16 bytes.
constexpr uint32_t LargestTable = 1u << 20;

// The smallest power of two at least count, within SmallestTable and
// LargestTable.
uint32_t tableSizeFor(uint64_t count);

// For a board of lineCount SIP lines with these settings (its registrations,
// sip.max_connections).
StackTableSizes stackTableSizes(std::size_t lineCount, const SipSettings &settings);

} // namespace TarvikSip
