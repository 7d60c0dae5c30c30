#include "RefusalTrace.h"

#include "SipLineEvents.h"

namespace TarvikSip {

namespace {

// The last of MaxAddresses entries: where the addresses past the others are counted together.
constexpr char OtherAddresses[] = "outros endereços";

} // namespace

RefusalTrace::RefusalTrace(SipLineEvents &events)
    : events(events)
    , tally(MaxAddresses, OtherAddresses)
{ }

void RefusalTrace::refused(const std::string &address, const std::string &request, int status,
                           const std::string &reason, uint64_t nowMs)
{
    const std::string &key = tally.keyOf(address);
    // Assigned field by field: a flood repeats them, and their buffers are reused.
    Refused &last = lastRefused[key];
    last.request = request;
    last.status = status;
    last.reason = reason;
    if (const std::optional<MinuteTally::Line> line = tally.note(key, nowMs))
        write(*line, last);
}

void RefusalTrace::flush(uint64_t nowMs)
{
    for (const MinuteTally::Line &line : tally.flush(nowMs))
        write(line, lastRefused.at(line.key));
    std::erase_if(lastRefused, [&](const auto &entry) { return !tally.holds(entry.first); });
}

void RefusalTrace::write(const MinuteTally::Line &line, const Refused &refused)
{
    if (line.first) {
        events.refused(refused.request, line.key, refused.status, refused.reason);
        return;
    }
    events.refused(refused.request, line.key, refused.status,
                   refused.reason + "; " + std::to_string(line.count) + (line.count == 1 ? " recusa" : " recusas") +
                       " de " + line.key + " no último minuto");
}

} // namespace TarvikSip
