// Between libre's socket addresses and ours.
#pragma once

#include "LibreHeaders.h"
#include "SipSettings.h"

namespace TarvikSip {

IpAddress ipOf(const struct sa &address);
struct sa saOf(const SocketAddress &address);

// The address of ours a peer reaches: the listen address, or when that is a
// wildcard, the one the system routes towards the peer. False if neither.
bool localAddressToward(const struct sa &listen, const struct sa &peer, struct sa &local);

// The reason phrase of the SIP statuses the lines give.
const char *reasonPhrase(uint16_t status);

} // namespace TarvikSip
