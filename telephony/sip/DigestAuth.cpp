/*
 * Chooses a digest challenge and computes the header value that answers it. strongestChallenge
 * picks among those offered through algorithmOf, and digestAnswer hashes with the same
 * algorithmOf, so choice and answer agree. It keeps no state: the nonce count and cnonce come from
 * the caller for each answer.
 */
#include "DigestAuth.h"

#include "AsciiCase.h"
#include "Trimmed.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace TarvikSip {

namespace {

std::string hexDigest(DigestAlgorithm algorithm, const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, algorithm == DigestAlgorithm::Sha256 ? EVP_sha256() : EVP_md5(),
               nullptr);
    static const char Hex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, in lowercase: ha1 and ha2 are hashed again as this text, so uppercase
        // would change the response.
        hex += Hex[digest[i] >> 4];
        hex += Hex[digest[i] & 0x0F];
    }
    return hex;
}

bool offersAuth(const std::string &qopList)
{
    const std::vector<std::string_view> offered = commaSeparated(qopList);
    // Whole entries are compared, so a list with only auth-int does not count and the answer then
    // goes without qop.
    return std::any_of(offered.begin(), offered.end(),
                       [](std::string_view qop) { return equalsIgnoringCase(qop, "auth"); });
}

// A quoted-string's content: quotes and backslashes escaped.
std::string quotedText(const std::string &text)
{
    std::string quoted = "\"";
    for (const char ch : text) {
        if (ch == '"' || ch == '\\')
            quoted += '\\';
        quoted += ch;
    }
    return quoted + "\"";
}

} // namespace

std::optional<DigestAlgorithm> algorithmOf(const DigestChallenge &challenge)
{
    if (challenge.algorithm.empty() || equalsIgnoringCase(challenge.algorithm, "MD5"))
        return DigestAlgorithm::Md5;
    if (equalsIgnoringCase(challenge.algorithm, "SHA-256"))
        return DigestAlgorithm::Sha256;
    // Other names, such as MD5-sess, give nothing, which makes strongestChallenge pass over the
    // challenge.
    return std::nullopt;
}

std::optional<DigestChallenge> strongestChallenge(const std::vector<DigestChallenge> &offered)
{
    std::optional<DigestChallenge> chosen;
    for (const DigestChallenge &challenge : offered) {
        const std::optional<DigestAlgorithm> algorithm = algorithmOf(challenge);
        if (!algorithm)
            continue;
        // The first answerable challenge stays unless it is MD5 and a SHA-256 one follows: of MD5,
        // SHA-256, SHA-256 the second is kept. Testing chosen first keeps it from being read while
        // empty.
        if (!chosen || (*algorithm == DigestAlgorithm::Sha256 && algorithmOf(*chosen) != DigestAlgorithm::Sha256))
            chosen = challenge;
    }
    return chosen;
}

std::string digestAnswer(const DigestChallenge &challenge, const DigestCredentials &credentials,
                         const std::string &method, const std::string &uri, const std::string &cnonce,
                         unsigned nonceCount)
{
    const DigestAlgorithm algorithm = algorithmOf(challenge).value_or(DigestAlgorithm::Md5);
    const std::string ha1 = hexDigest(algorithm, credentials.user + ":" + challenge.realm + ":" + credentials.password);
    const std::string ha2 = hexDigest(algorithm, method + ":" + uri);
    const bool withQop = offersAuth(challenge.qop);
    // Eight hex digits and the terminator: a count of 1 is 00000001. The same text goes into the
    // hash and into nc, which must match.
    char count[9];
    std::snprintf(count, sizeof count, "%08x", nonceCount);
    // With qop the count, cnonce and auth enter the hash; without it they take no part, and the
    // header leaves them out too.
    const std::string response = withQop
        ? hexDigest(algorithm, ha1 + ":" + challenge.nonce + ":" + count + ":" + cnonce + ":auth:" + ha2)
        : hexDigest(algorithm, ha1 + ":" + challenge.nonce + ":" + ha2);
    std::string header = "Digest username=" + quotedText(credentials.user) + ", realm=" + quotedText(challenge.realm) +
        ", nonce=" + quotedText(challenge.nonce) + ", uri=" + quotedText(uri) + ", response=\"" + response + "\"" +
        ", algorithm=" + (algorithm == DigestAlgorithm::Sha256 ? "SHA-256" : "MD5");
    if (withQop)
        header += ", qop=auth, nc=" + std::string(count) + ", cnonce=" + quotedText(cnonce);
    // The registrar's opaque goes back as it came; an empty one is left out.
    if (!challenge.opaque.empty())
        header += ", opaque=" + quotedText(challenge.opaque);
    return header;
}

} // namespace TarvikSip
