/*
 * Matches a request's source and transport to a registration, and from that picks the address to
 * advertise.
 */
#include "AdvertisedAddress.h"

#include "Registration.h"
#include "SipAddress.h"

namespace TarvikSip {

const Registration *trunkOf(const struct sip_msg *msg, const std::vector<std::unique_ptr<Registration>> &registrations)
{
    for (const auto &registration : registrations) {
        if (registration->isServerInUse(msg->src, transportOf(msg->tp)))
            return registration.get();
    }
    return nullptr;
}

std::optional<struct sa> advertisedAddressFor(const struct sip_msg *msg,
                                              const std::vector<std::unique_ptr<Registration>> &registrations,
                                              const SipSettings &settings)
{
    // A trunk settles it: what its publicAddress() gives is returned as it is, without falling
    // back to the settings.
    if (const Registration *trunk = trunkOf(msg, registrations))
        return trunk->publicAddress();
    // The port is our listening one for the transport the request came over.
    if (settings.publicAddress && !isPrivateAddress(ipOf(msg->src)))
        return saOf({*settings.publicAddress, settings.listenPort(transportOf(msg->tp))});
    return std::nullopt;
}

} // namespace TarvikSip
