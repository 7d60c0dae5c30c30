#include "RequestRate.h"

#include <algorithm>
#include <cstring>

namespace TarvikSip {

namespace {

// A token in credit: time adds perSecond credit a millisecond.
constexpr uint64_t TokenCredit = 1000;

// The credit a bucket holds once elapsedMs have gone by, up to capacity.
uint64_t refilled(uint64_t credit, uint64_t elapsedMs, uint64_t perMs, uint64_t capacity)
{
    if (credit >= capacity)
        return capacity;
    // Past this long any bucket is full again: no product overflows.
    const uint64_t fillMs = (capacity - credit + perMs - 1) / perMs;
    return elapsedMs >= fillMs ? capacity : credit + elapsedMs * perMs;
}

uint64_t mixed(uint64_t value)
{
    // MurmurHash3's finaliser.
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

} // namespace

RateBucket::RateBucket(uint32_t perSecond, uint32_t burst)
    : perMs(std::max<uint32_t>(perSecond, 1))
    , capacity(uint64_t(std::max<uint32_t>(burst, 1)) * TokenCredit)
    , credit(capacity)
{ }

bool RateBucket::take(uint64_t nowMs)
{
    if (started)
        credit = refilled(credit, nowMs > updatedMs ? nowMs - updatedMs : 0, perMs, capacity);
    started = true;
    updatedMs = std::max(updatedMs, nowMs);
    if (credit < TokenCredit)
        return false;
    credit -= TokenCredit;
    return true;
}

RequestRate::RequestRate(uint32_t perSecond, uint32_t burst, uint64_t seed)
    : perMs(std::max<uint32_t>(perSecond, 1))
    , capacity(uint64_t(std::max<uint32_t>(burst, 1)) * TokenCredit)
    , seed(seed)
    , table(Slots)
{ }

std::size_t RequestRate::setOf(const IpAddress &address) const
{
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, address.bytes.data(), sizeof high);
    std::memcpy(&low, address.bytes.data() + sizeof high, sizeof low);
    const uint64_t hash = mixed(mixed(high ^ seed) ^ low ^ (address.v6 ? 0x9e3779b97f4a7c15ULL : 0));
    return std::size_t(hash % (Slots / Ways));
}

uint64_t RequestRate::creditAt(const Slot &slot, uint64_t nowMs) const
{
    return refilled(slot.credit, nowMs > slot.updatedMs ? nowMs - slot.updatedMs : 0, perMs, capacity);
}

bool RequestRate::admit(const IpAddress &address, uint64_t nowMs)
{
    Slot *const first = table.data() + setOf(address) * Ways;
    Slot *const end = first + Ways;
    Slot *slot = std::find_if(first, end,
                              [&](const Slot &candidate) { return candidate.used && candidate.address == address; });
    if (slot == end) {
        // A free slot, else the fullest bucket: the address least held back,
        // and one that is full has nothing left to remember.
        slot = std::find_if(first, end, [](const Slot &candidate) { return !candidate.used; });
        if (slot == end)
            slot = std::max_element(
                first, end, [&](const Slot &a, const Slot &b) { return creditAt(a, nowMs) < creditAt(b, nowMs); });
        *slot = {address, nowMs, capacity, true};
    } else {
        slot->credit = creditAt(*slot, nowMs);
        slot->updatedMs = std::max(slot->updatedMs, nowMs);
    }
    if (slot->credit < TokenCredit)
        return false;
    slot->credit -= TokenCredit;
    return true;
}

std::size_t RequestRate::busy(uint64_t nowMs) const
{
    return std::size_t(std::count_if(table.begin(), table.end(),
                                     [&](const Slot &slot) { return slot.used && creditAt(slot, nowMs) < capacity; }));
}

} // namespace TarvikSip
