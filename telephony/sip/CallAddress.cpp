/*
 * Decides which public address, if any, a SIP message's call should use. A message from a server
 * that a registration is using takes that registration's address; otherwise the configured address
 * serves peers outside the private ranges, with the port we listen on for the message's transport.
 */
#include "CallAddress.h"

#include "Registration.h"
#include "SipAddress.h"

#include <algorithm>
#include <array>

namespace TarvikSip {

uint16_t listenPort(const SipSettings &settings, Transport transport)
{
    // The first listen entry with this transport wins.
    for (const ListenAddress &listen : settings.listen) {
        if (listen.transport == transport)
            return listen.address.port;
    }
    return defaultPort(transport);
}

bool isPrivateAddress(const IpAddress &address)
{
    static const std::array Ranges = {
        *parseIpNetwork("10.0.0.0/8"),     *parseIpNetwork("172.16.0.0/12"), *parseIpNetwork("192.168.0.0/16"),
        *parseIpNetwork("100.64.0.0/10"),  *parseIpNetwork("127.0.0.0/8"),   *parseIpNetwork("169.254.0.0/16"),
        *parseIpNetwork("fc00::/7"),       *parseIpNetwork("fe80::/10"),     *parseIpNetwork("::1/128"),
    };
    const IpAddress plain = address.unmapped();
    return std::any_of(Ranges.begin(), Ranges.end(), [&](const IpNetwork &range) { return range.contains(plain); });
}

// The result points into the list's own objects; null means no registration matched.
const Registration *trunkOf(const struct sip_msg *msg, const std::vector<std::unique_ptr<Registration>> &registrations)
{
    for (const auto &registration : registrations) {
        if (registration->isServerInUse(msg->src, transportOf(msg->tp)))
            return registration.get();
    }
    return nullptr;
}

std::optional<struct sa> publicAddressForCall(const struct sip_msg *msg,
                                              const std::vector<std::unique_ptr<Registration>> &registrations,
                                              const SipSettings &settings)
{
    // A matching trunk settles it: the configured address is not tried, whatever the trunk
    // returns.
    if (const Registration *trunk = trunkOf(msg, registrations))
        return trunk->publicAddress();
    if (settings.publicAddress && !isPrivateAddress(ipOf(msg->src)))
        return saOf({*settings.publicAddress, listenPort(settings, transportOf(msg->tp))});
    return std::nullopt;
}

} // namespace TarvikSip
