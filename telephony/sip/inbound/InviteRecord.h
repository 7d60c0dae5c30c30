// A call's record (sip.cdr) as its INVITE begins it, and as a refusal of
// the INVITE ends it. Filled on the SIP thread, the caller's text made safe.
#pragma once

#include "CallRecord.h"
#include "Refusal.h"

struct sip_msg;

namespace TarvikSip {

class Registration;

// What an INVITE tells of its call, started now; trunk is the registration
// whose server sent it (AdvertisedAddress's trunkOf), or null.
CallRecord callRecordOf(const struct sip_msg *msg, const Registration *trunk);

// Ends the record of an INVITE refused now.
void endRefused(CallRecord &record, const Refusal &refusal);

} // namespace TarvikSip
