#include "CallRecord.h"

#include "CallerText.h"
#include "LibreHeaders.h"
#include "Registration.h"
#include "UriRedaction.h"

#include <string_view>

namespace TarvikSip {

namespace {

std::string_view viewOf(const struct pl &text)
{
    return text.p ? std::string_view(text.p, text.l) : std::string_view();
}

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

CallRecord refusedCall(const struct sip_msg *msg, const Registration *trunk, uint16_t status, const std::string &reason)
{
    CallRecord record = callRecordOf(msg, trunk);
    record.status = status;
    record.reason = reason;
    return record;
}

} // namespace TarvikSip
