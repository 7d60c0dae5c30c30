// How a SIP card's calls out answer a 401 or 407: with its registration's
// account and its password in sip.secrets, lent to libre's digest for the
// challenge alone. One a registering card; the engine keeps them for as
// long as its sessions live.
#pragma once

#include "LibreHeaders.h"
#include "SipSettings.h"

#include <string>

namespace TarvikSip {

class CallCredentials
{
public:
    CallCredentials(const SipSettings &settings, const CardRegistration &card);

    // libre's sip_auth_h, with this as its argument.
    static int answer(char **user, char **password, const char *realm, void *arg);

private:
    const SipSettings &settings;
    std::string user;
    std::string account;
};

} // namespace TarvikSip
