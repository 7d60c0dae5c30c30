// What the lines say about a SIP message: its parts made safe to show, and
// the words of libre's errors and of our statuses.
#pragma once

#include "LibreHeaders.h"

#include <cstdint>
#include <string>

namespace TarvikSip {

// "INVITE user@host" of a request line, made safe to show.
std::string requestText(const struct sip_msg *msg);
// user@host of the request's From, made safe to show.
std::string callerOf(const struct sip_msg *msg);
// "type/subtype" of the request's Content-Type, made safe to show.
std::string contentTypeText(const struct sip_msg *msg);

// The value of a request's header, empty when it has none.
std::string headerValue(const struct sip_msg *msg, enum sip_hdrid id);

// libre's text for an error number.
std::string errorText(int err);

// The reason phrase of the SIP statuses the lines give.
const char *reasonPhrase(uint16_t status);

} // namespace TarvikSip
