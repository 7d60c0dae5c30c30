#include "CallCredentials.h"

#include <cerrno>

namespace TarvikSip {

CallCredentials::CallCredentials(const SipSettings &settings, const CardRegistration &card)
    : settings(settings)
    , user(card.registrar.user)
    , account(card.registrar.account())
{ }

// libre keeps the password in its own memory for the digest, and frees it
// with the call; a card without one leaves the challenge unanswered, which
// ends the call with the 401 or 407.
int CallCredentials::answer(char **user, char **password, const char *, void *arg)
{
    const auto *credentials = static_cast<const CallCredentials *>(arg);
    const SecretBytes *secret = credentials->settings.passwordOf(credentials->account);
    if (secret == nullptr)
        return EAUTH;
    const std::string_view text = secret->view();
    int err = str_dup(user, credentials->user.c_str());
    if (!err)
        err = re_sdprintf(password, "%b", text.data(), text.size());
    return err;
}

} // namespace TarvikSip
