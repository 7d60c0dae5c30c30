// Requests a second from each address, held to a rate as Kamailio's pike
// module holds them: every address has a token bucket, which each request
// takes one token from and time fills at the rate, up to a burst; a request
// that finds its bucket empty is over the rate, and only its own address's
// bucket is touched. A flood may come from any number of forged addresses,
// so the buckets live in a table of fixed size: an address hashes to a set of
// Ways table, and when none of them is free the fullest bucket is given up.
// An address whose slot was given up starts again with a full bucket, so the
// table never holds back an address that kept to its rate; past Slots busy
// addresses a flooder may escape, never a caller be starved. Plain data in
// and out, the time given, as for ServerTargets.
#pragma once

#include "IpNetwork.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TarvikSip {

// One token bucket on its own: perSecond tokens a second, at most burst kept,
// full at first. Times in milliseconds (tmr_jiffies).
class RateBucket
{
public:
    // perSecond and burst from 1 on.
    RateBucket(uint32_t perSecond, uint32_t burst);

    // Takes a token at nowMs: false when there is none.
    bool take(uint64_t nowMs);

private:
    uint64_t perMs; // credit a millisecond: a token is 1000
    uint64_t capacity;
    uint64_t credit;
    uint64_t updatedMs = 0;
    bool started = false;
};

class RequestRate
{
public:
    static constexpr std::size_t Slots = 4096;
    static constexpr std::size_t Ways = 8;

    // perSecond and burst from 1 on; seed varies the hash, so that a sender
    // cannot choose addresses that share a set with another's.
    RequestRate(uint32_t perSecond, uint32_t burst, uint64_t seed = 0);

    // A request from address at nowMs: true when it is within the rate (it
    // took a token), false when it is over.
    bool admit(const IpAddress &address, uint64_t nowMs);
    // Addresses whose bucket is not full at nowMs: those sending now.
    std::size_t busy(uint64_t nowMs) const;

private:
    struct Slot
    {
        IpAddress address;
        uint64_t updatedMs = 0;
        uint64_t credit = 0;
        bool used = false;
    };

    std::size_t setOf(const IpAddress &address) const;
    uint64_t creditAt(const Slot &slot, uint64_t nowMs) const;

    uint64_t perMs;
    uint64_t capacity;
    uint64_t seed;
    std::vector<Slot> table;
};

} // namespace TarvikSip
