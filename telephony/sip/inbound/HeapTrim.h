// Gives the heap's high water back to the system once a flood of requests
// is over. What a flood allocates on the SIP thread (the requests, their
// answers, the transactions libre keeps) is freed afterwards, but glibc
// keeps the pages of a heap whose top is still in use: resident memory
// stayed at the flood's peak. malloc_trim(0) returns every free page of
// every arena; it takes about 1 ms per 4 MB it gives back (the kernel
// freeing the pages), and holds the arena meanwhile, so it runs only when a
// flood is over, never on a request: in the first sweep period (1 s) whose
// requests fell to a quarter of the busiest's since the last trim, that
// busiest having been a flood (FloodRequests or more); then again once the
// transactions the flood left have ended, 6 s later (5 s, T4, after an
// answer or an ACK) and 34 s later (32 s, 64*T1, for an INVITE whose refusal
// was never acknowledged). At most one trim every MinTrimGapMs. Lives on the
// SIP thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace TarvikSip {

class HeapTrim
{
public:
    // Requests in one sweep period that make it a flood.
    static constexpr uint64_t FloodRequests = 500;
    // A period's requests at most the busiest's divided by this: the flood is over.
    static constexpr uint64_t FallBack = 4;
    // After the trim at a flood's end, when its transactions have ended.
    static constexpr std::array<uint64_t, 2> LateTrimsMs{6'000, 34'000};
    static constexpr uint64_t MinTrimGapMs = 5'000;

    using Trim = std::function<void()>;

    // trim: what gives the memory back; malloc_trim(0) by default.
    explicit HeapTrim(Trim trim = {});

    void requestSeen() { ++requests; }
    // Once a sweep period, at nowMs (tmr_jiffies).
    void sweep(uint64_t nowMs);
    uint64_t trimCount() const { return trims; }

private:
    void trimAt(uint64_t nowMs);

    Trim trim;
    uint64_t requests = 0; // since the last sweep
    uint64_t busiest = 0; // the most requests of a period since the last trim
    uint64_t floodOverMs = 0; // when the last flood's end was trimmed
    std::size_t lateTrimsDone = LateTrimsMs.size(); // of that flood's
    bool trimmed = false;
    uint64_t lastTrimMs = 0;
    uint64_t trims = 0;
};

} // namespace TarvikSip
