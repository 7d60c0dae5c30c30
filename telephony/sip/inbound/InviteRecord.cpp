#include "InviteRecord.h"

#include "CallerText.h"
#include "PlText.h"
#include "Registration.h"
#include "UriRedaction.h"

#include <string_view>

namespace TarvikSip {

namespace {

// libre strips a quoted display name's quotes but keeps its escapes:
// "say \"hi\"" is say "hi".
std::string displayName(const struct sip_taddr &from)
{
    const std::string_view name = viewOf(from.dname);
    const bool wasQuoted = !name.empty() && name.data() > from.val.p && name.data()[-1] == '"';
    if (!wasQuoted)
        return std::string(name);
    std::string unquoted;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size())
            ++i;
        unquoted += name[i];
    }
    return unquoted;
}

} // namespace

CallRecord callRecordOf(const struct sip_msg *msg, const Registration *trunk)
{
    CallRecord record;
    record.started = std::chrono::system_clock::now();
    record.ended = record.started;
    record.callerUri = shownName(withoutPassword(viewOf(msg->from.auri)));
    record.callerName = shownName(displayName(msg->from));
    // To's: over a trunk the Request-URI names our registered Contact, and To
    // the number the caller dialled.
    const std::string_view dialled = viewOf(msg->to.uri.user);
    record.called = shownName(dialled.empty() ? viewOf(msg->uri.user) : dialled);
    if (const ServerTarget *server = trunk ? trunk->serverInUse() : nullptr)
        record.server = server->text();
    return record;
}

void endRefused(CallRecord &record, const Refusal &refusal)
{
    record.ended = std::chrono::system_clock::now();
    record.status = refusal.status;
    record.reason = refusal.reason;
}

} // namespace TarvikSip
