#include "RefusalTrace.h"

#include "SipLineEvents.h"

namespace TarvikSip {

namespace {

// The last of MaxAddresses entries: where the addresses past the others are counted together.
constexpr char OtherAddresses[] = "outros endereços";

} // namespace

RefusalTrace::RefusalTrace(SipLineEvents &events)
    : events(events)
{ }

void RefusalTrace::refused(const std::string &address, const std::string &request, int status,
                           const std::string &reason, uint64_t nowMs)
{
    const bool known = byAddress.count(address) != 0;
    const std::string &key = known || byAddress.size() + 1 < MaxAddresses ? address : OtherAddresses;
    auto [entry, added] = byAddress.try_emplace(key);
    Pending &pending = entry->second;
    pending.request = request;
    pending.status = status;
    pending.reason = reason;
    if (added) {
        events.refused(request, key, status, reason);
        pending.windowStartMs = nowMs;
        return;
    }
    ++pending.count;
    if (nowMs - pending.windowStartMs >= WindowMs)
        write(key, pending, nowMs);
}

void RefusalTrace::flush(uint64_t nowMs)
{
    for (auto entry = byAddress.begin(); entry != byAddress.end();) {
        Pending &pending = entry->second;
        if (nowMs - pending.windowStartMs < WindowMs) {
            ++entry;
        } else if (pending.count == 0) {
            entry = byAddress.erase(entry);
        } else {
            write(entry->first, pending, nowMs);
            ++entry;
        }
    }
}

void RefusalTrace::write(const std::string &address, Pending &pending, uint64_t nowMs)
{
    events.refused(pending.request, address, pending.status,
                   pending.reason + "; " + std::to_string(pending.count) +
                       (pending.count == 1 ? " recusa" : " recusas") + " de " + address + " no último minuto");
    pending.count = 0;
    pending.windowStartMs = nowMs;
}

} // namespace TarvikSip
