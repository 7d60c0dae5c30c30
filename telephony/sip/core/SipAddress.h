// Between libre's socket addresses and ours.
#pragma once

#include "LibreHeaders.h"
#include "SipSettings.h"

#include <optional>
#include <string>

namespace TarvikSip {

IpAddress ipOf(const struct sa &address);
Transport transportOf(enum sip_transp transport);
struct sa saOf(const SocketAddress &address);

// The address of ours a peer reaches: the listen address, or when that is a
// wildcard, the one the system routes towards the peer. False if neither.
bool localAddressToward(const struct sa &listen, const struct sa &peer, struct sa &local);

// Where a response says our request came from: the top Via's sent-by,
// corrected by the received and rport the server added (RFC 3581). Behind a
// NAT that is the router's public address and port; none without a Via.
std::optional<struct sa> reflexiveAddress(const struct sip_msg *msg);

// ADDRESS, or ADDRESS:PORT ([ADDRESS]:PORT for IPv6).
std::string addressText(const struct sa &address, bool withPort);

} // namespace TarvikSip
