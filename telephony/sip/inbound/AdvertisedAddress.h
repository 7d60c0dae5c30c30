// Which address of ours a caller must see in our Contact and SDP.
// - A call from the server a card's registration is using came over that
//   trunk: it gets the address that server sees us at (sip.public_address,
//   or what its received/rport said).
// - A call from any other public address gets sip.public_address, when set:
//   the router forwards it to us.
// - Every other call (the LAN, a VPN, loopback) keeps the local address the
//   request reached.
#pragma once

#include "LibreHeaders.h"
#include "SipSettings.h"

#include <memory>
#include <optional>
#include <vector>

namespace TarvikSip {

class Registration;

// The registration whose server in use sent msg over the card's transport:
// the trunk a call came over; null for any other.
const Registration *trunkOf(const struct sip_msg *msg, const std::vector<std::unique_ptr<Registration>> &registrations);

// The address we advertise to msg's sender; none: the local address.
std::optional<struct sa> advertisedAddressFor(const struct sip_msg *msg,
                                              const std::vector<std::unique_ptr<Registration>> &registrations,
                                              const SipSettings &settings);

} // namespace TarvikSip
