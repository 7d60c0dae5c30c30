/*
 * Counts events in one map and decides when a key may say a line. note speaks for a new key or one
 * whose window is over; flush says what note held back and erases quiet keys, which makes room for
 * new ones.
 */
#include "MinuteTally.h"

#include <utility>

namespace TarvikSip {

MinuteTally::MinuteTally(std::size_t capacity, std::string sharedKey)
    : capacity(capacity)
    , sharedKey(std::move(sharedKey))
{ }

const std::string &MinuteTally::keyOf(const std::string &key) const
{
    // The last place is kept for sharedKey: with capacity 3, two other keys get entries and a
    // third is counted as shared.
    return counts.contains(key) || counts.size() + 1 < capacity ? key : sharedKey;
}

std::optional<MinuteTally::Line> MinuteTally::note(const std::string &key, uint64_t nowMs)
{
    const auto [entry, added] = counts.try_emplace(keyOf(key));
    Count &count = entry->second;
    ++count.total;
    ++count.sinceLine;
    // A line said at 1000 holds the key back until 60999; an event at 61000 speaks again.
    if (!added && nowMs - count.lineMs < WindowMs)
        return std::nullopt;
    return say(entry->first, count, added, nowMs);
}

std::vector<MinuteTally::Line> MinuteTally::flush(uint64_t nowMs)
{
    std::vector<Line> lines;
    for (auto entry = counts.begin(); entry != counts.end();) {
        Count &count = entry->second;
        if (nowMs - count.lineMs < WindowMs) {
            ++entry;
        } else if (count.sinceLine == 0) {
            // The key's total goes with it, and its next event counts as a first one.
            entry = counts.erase(entry);
        } else {
            lines.push_back(say(entry->first, count, false, nowMs));
            ++entry;
        }
    }
    return lines;
}

std::map<std::string, uint64_t> MinuteTally::totals() const
{
    std::map<std::string, uint64_t> result;
    for (const auto &[key, count] : counts)
        result.emplace(key, count.total);
    return result;
}

MinuteTally::Line MinuteTally::say(const std::string &key, Count &count, bool first, uint64_t nowMs)
{
    Line line{key, count.sinceLine, first};
    count.sinceLine = 0;
    count.lineMs = nowMs;
    return line;
}

} // namespace TarvikSip
