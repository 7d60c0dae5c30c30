// HTTP digest answers to a registrar's 401/407 challenge: MD5, or SHA-256
// when the registrar offers it. Pure: the caller parses the challenge and
// sends the header.
#pragma once

#include <optional>
#include <string>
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

enum class DigestAlgorithm { Md5, Sha256 };

struct DigestCredentials
{
    std::string user;
    std::string password;
};

// The algorithm a challenge asks for, when we can answer it.
std::optional<DigestAlgorithm> algorithmOf(const DigestChallenge &challenge);

// The strongest challenge we can answer among those offered: SHA-256 first.
std::optional<DigestChallenge> strongestChallenge(const std::vector<DigestChallenge> &offered);

// The Authorization (or Proxy-Authorization) header's value for method and
// uri; cnonce and nonceCount are given so that a test can fix them.
std::string digestAnswer(const DigestChallenge &challenge, const DigestCredentials &credentials,
                         const std::string &method, const std::string &uri, const std::string &cnonce,
                         unsigned nonceCount);

} // namespace TarvikSip
