// The digest state of one registration: the challenges answered, each with
// its own cnonce and nonce count, so that every request of the registration
// (a resend after 423, a refresh, the farewell) carries the answers at once.
//
// A proxy's 407 and the registrar's 401 are of two kinds, each answered in
// its own header, and one attempt may meet both: the request after them
// carries both answers. A second challenge of a kind already answered in the
// attempt means the password was refused, unless it says the nonce went
// stale. Pure: the caller takes the challenge headers out of the response.
#pragma once

#include "DigestAuth.h"
#include "SecretBytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TarvikSip {

class DigestSession
{
public:
    // Challenges one attempt answers at most: a registrar that calls every
    // nonce stale would otherwise have us register in a loop.
    static constexpr unsigned MaxChallengesPerAttempt = 3;

    // required: card.N.digest, the only algorithm answered; none: the
    // strongest offered. requiredBy names that key in reasons.
    explicit DigestSession(std::optional<DigestAlgorithm> required, std::string requiredBy = "card.N.digest");

    // A 401 (WWW-Authenticate) or 407 (Proxy-Authenticate) and its headers'
    // values: empty when the request is to be sent again with the answers,
    // else why the attempt failed, in Portuguese.
    std::string challenged(uint16_t status, const std::vector<std::string> &headerValues, const std::string &account,
                           bool havePassword);
    // The header lines that answer the challenges held ("Proxy-Authorization:
    // ...\r\nAuthorization: ...\r\n"), empty with none; each use counts on
    // its nonce.
    SecretBytes authorization(const std::string &user, std::string_view password, const std::string &method,
                              const std::string &uri, std::string_view body);

    // The challenges stay, so that a refresh answers at once; the next
    // attempt may be challenged afresh.
    void attemptSucceeded();
    // The challenges go: the next attempt starts without answers.
    void attemptFailed();

private:
    struct Answer
    {
        DigestChallenge challenge;
        std::string cnonce;
        unsigned nonceCount = 0; // uses so far
        bool thisAttempt = false; // answered in the current attempt
    };

    std::optional<DigestAlgorithm> required;
    std::string requiredBy;
    std::optional<Answer> proxy; // 407: Proxy-Authorization
    std::optional<Answer> registrar; // 401: Authorization
    unsigned answeredThisAttempt = 0;
};

} // namespace TarvikSip
