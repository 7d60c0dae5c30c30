// HTTP digest answers to a registrar's 401/407 challenge: MD5, or SHA-256
// when the registrar offers it (or only the one a card requires); qop=auth,
// or auth-int when that is all a challenge offers. Pure: the caller takes the header values
// out of the response and sends the answer. The password is read where it
// is held; what stands for it (HA1) and the answer live in memory that is
// wiped once used.
#pragma once

#include "DigestAlgorithm.h"
#include "SecretBytes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TarvikSip {

struct DigestChallenge
{
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm; // empty: MD5
    std::string qop; // the offered list, such as "auth,auth-int"; empty: none
    bool stale = false;
};

struct DigestCredentials
{
    std::string user;
    std::string_view password; // where it is held, in secure memory
};

// The algorithm a challenge asks for, when we can answer it.
std::optional<DigestAlgorithm> algorithmOf(const DigestChallenge &challenge);

// A WWW-Authenticate or Proxy-Authenticate value read: the challenge, or
// what keeps us from answering it, in Portuguese (the registrar's own words
// made safe to show).
struct ChallengeReading
{
    std::optional<DigestChallenge> challenge;
    std::string refusal; // empty with a challenge
};

ChallengeReading readChallenge(std::string_view headerValue);

// The strongest challenge we can answer among the header values offered,
// SHA-256 first, or the first of the required algorithm; with none, what was
// wrong with each. requiredBy names the key that requires the algorithm, for
// the reason when it is not offered.
ChallengeReading chooseChallenge(const std::vector<std::string> &headerValues,
                                 std::optional<DigestAlgorithm> required = std::nullopt,
                                 std::string_view requiredBy = "card.N.digest");

// The Authorization (or Proxy-Authorization) header's value for method and
// uri; cnonce and nonceCount are given so that a test can fix them. body is
// the request's, hashed when the answer is qop=auth-int.
SecretBytes digestAnswer(const DigestChallenge &challenge, const DigestCredentials &credentials,
                         const std::string &method, const std::string &uri, const std::string &cnonce,
                         unsigned nonceCount, std::string_view body = {});

} // namespace TarvikSip
