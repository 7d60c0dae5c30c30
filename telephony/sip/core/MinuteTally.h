// Lines that a flood must not multiply: events are counted by key, and a key
// says a line at its first event, then at most one a minute, carrying how
// many came since its last. A flood may bring any number of keys, so those
// kept are bounded: past the bound the rest are counted under one. Plain data
// in and out, the time given in milliseconds; no clock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace TarvikSip {

class MinuteTally
{
public:
    static constexpr uint64_t WindowMs = 60'000;

    // A line a key says now. count: its events since its last line, the one
    // that brought this line included; first: the key was new.
    struct Line
    {
        std::string key;
        uint64_t count = 0;
        bool first = false;
    };

    // At most capacity keys (from 2 on), the last of them sharedKey.
    MinuteTally(std::size_t capacity, std::string sharedKey);

    // The key an event of key is counted under: key itself, or sharedKey
    // once the others are full.
    const std::string &keyOf(const std::string &key) const;
    // One event of key at nowMs: its line, when one is due.
    std::optional<Line> note(const std::string &key, uint64_t nowMs);
    // The line of every key whose minute is over with events since its last;
    // the keys quiet for a whole minute are forgotten.
    std::vector<Line> flush(uint64_t nowMs);

    bool holds(const std::string &key) const { return counts.contains(key); }
    std::size_t keyCount() const { return counts.size(); }
    // Every key held, with its events in all.
    std::map<std::string, uint64_t> totals() const;

private:
    struct Count
    {
        uint64_t total = 0;
        uint64_t sinceLine = 0;
        uint64_t lineMs = 0; // when its last line was said
    };

    static Line say(const std::string &key, Count &count, bool first, uint64_t nowMs);

    std::size_t capacity;
    std::string sharedKey;
    std::map<std::string, Count> counts;
};

} // namespace TarvikSip
