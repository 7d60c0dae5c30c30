// The call records' file (sip.cdr) as CSV (RFC 4180, lines ending in CRLF):
// its header line and one call's line. Every field goes through csvField,
// so that no caller's text can start a formula or break a line.
#pragma once

#include "CallRecord.h"

#include <string>

namespace TarvikSip {

// The columns' names, in order.
std::string cdrHeader();

// card is the port's card; 0 when the call reached no line.
std::string cdrLine(const CallRecord &record, int card);

// ISO 8601 in local time with its offset, to the millisecond:
// 2027-01-02T15:04:05.123-03:00.
std::string localTimeText(CallRecord::Time time);

} // namespace TarvikSip
