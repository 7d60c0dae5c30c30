// The system's hosts file, as the resolver library reads it before DNS: a
// registrar named there (a PBX on the LAN without a DNS record) is reached
// at the addresses it gives, without NAPTR or SRV. libre's DNS client never
// reads it. A small local file: reading it does not hold up the SIP thread.
#pragma once

#include "IpNetwork.h"

#include <string>
#include <vector>

namespace TarvikSip {

constexpr char SystemHostsFile[] = "/etc/hosts";

// The addresses the file gives name (in any case), in its order; none when
// it does not name it or cannot be read.
std::vector<IpAddress> hostsFileAddresses(const std::string &name, const char *path = SystemHostsFile);

} // namespace TarvikSip
