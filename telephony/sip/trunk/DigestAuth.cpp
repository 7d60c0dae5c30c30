/*
 * Turns the challenges in a response's headers into one that can be answered, and that one into
 * the header value that answers it. chooseChallenge runs readChallenge over each value; the
 * reading cuts names and values off the front of a string_view and refuses an algorithm or qop it
 * cannot answer. digestAnswer relies on those checks, as it has no way to report a refusal: it
 * hashes credentials, nonces and request through HexDigest and writes the parameters out. Nothing
 * is kept between calls, so the cnonce and the count come from the caller.
 */
#include "DigestAuth.h"

#include "AsciiCase.h"
#include "CallerText.h"
#include "Trimmed.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>

namespace TarvikSip {

namespace {

// A digest in lowercase hex, of the parts joined by ':' without building the
// joined text anywhere; wiped when it goes, since HA1 stands for the password.
class HexDigest
{
public:
    // The parts are read only during construction, so one of them may be the view of a temporary
    // digest.
    HexDigest(DigestAlgorithm algorithm, std::initializer_list<std::string_view> parts);
    ~HexDigest() { OPENSSL_cleanse(text, sizeof text); }
    // A copy would be one more buffer holding the hash. digestAnswer still picks between two
    // digests with ?:, since C++17 builds the chosen one in place.
    HexDigest(const HexDigest &) = delete;
    HexDigest &operator=(const HexDigest &) = delete;

    std::string_view view() const { return {text, length}; }

private:
    // Two characters per byte of OpenSSL's longest digest: MD5 fills 32 and SHA-256 64. The length
    // bounds the text, not a terminator.
    char text[2 * EVP_MAX_MD_SIZE] = {};
    std::size_t length = 0;
};

struct ContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

HexDigest::HexDigest(DigestAlgorithm algorithm, std::initializer_list<std::string_view> parts)
{
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // A failure here leaves length at 0, so view() is empty; the constructor itself reports
    // nothing.
    if (!context ||
        EVP_DigestInit_ex(context.get(), algorithm == DigestAlgorithm::Sha256 ? EVP_sha256() : EVP_md5(), nullptr) != 1)
        return;
    bool first = true;
    // An empty part still gets its colon: "a", "" and "b" are hashed as "a::b".
    for (const std::string_view part : parts) {
        if (!first)
            EVP_DigestUpdate(context.get(), ":", 1);
        EVP_DigestUpdate(context.get(), part.data(), part.size());
        first = false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) == 1) {
        static const char Hex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < size; ++i) {
            text[length++] = Hex[digest[i] >> 4];
            text[length++] = Hex[digest[i] & 0x0F];
        }
    }
    // Not memset, which a compiler may drop for a buffer that is about to die.
    OPENSSL_cleanse(digest, sizeof digest);
}

// auth when offered; auth-int only when it is all there is, since it binds
// the body too and our REGISTERs have none to protect. Nothing when the list
// offers neither: a registrar that asked for qop never takes an answer
// without one.
std::optional<std::string_view> answeredQop(const std::string &qopList)
{
    const std::vector<std::string_view> offered = commaSeparated(qopList);
    // This list's order decides, not the registrar's: "auth-int,auth" gives auth. The result views
    // a literal, so it outlives qopList.
    for (const std::string_view wanted : {"auth", "auth-int"}) {
        if (std::any_of(offered.begin(), offered.end(),
                        [&](std::string_view qop) { return equalsIgnoringCase(qop, wanted); }))
            return wanted;
    }
    return std::nullopt;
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

bool isTokenChar(char ch)
{
    // The cast keeps isalnum defined for bytes above 0x7F, which are negative where char is
    // signed. '=', ',' and the quote are not in the set, and so they end a name or a bare value.
    return std::isalnum(static_cast<unsigned char>(ch)) ||
        std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

void skipSpaces(std::string_view &text)
{
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
}

std::string_view takeToken(std::string_view &text)
{
    std::size_t size = 0;
    while (size < text.size() && isTokenChar(text[size]))
        ++size;
    // Empty when text starts with another character; text then stays where it was and the caller
    // decides what that means.
    const std::string_view token = text.substr(0, size);
    text.remove_prefix(size);
    return token;
}

// A quoted-string's content, its escapes undone; nullopt when it never ends.
std::optional<std::string> takeQuoted(std::string_view &text)
{
    std::string content;
    // Starts past the opening quote, which the caller has already seen. text moves on only once
    // the closing quote is found.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '"') {
            text.remove_prefix(i + 1);
            return content;
        }
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string: "a\"b" gives a"b.
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        content += text[i];
    }
    return std::nullopt;
}

// The parameters after "Digest", names in lowercase, the first of each
// kept; nullopt when the list is malformed.
std::optional<std::map<std::string, std::string>> parametersOf(std::string_view text)
{
    std::map<std::string, std::string> parameters;
    for (;;) {
        // Commas and spaces are skipped in any number, so empty items pass: "a=1,,b=2" gives two
        // parameters.
        while (!text.empty() && (text.front() == ',' || std::isspace(static_cast<unsigned char>(text.front()))))
            text.remove_prefix(1);
        if (text.empty())
            return parameters;
        const std::string_view name = takeToken(text);
        skipSpaces(text);
        // This also catches a bare value with a character no token has: nonce=ab/c reads as ab,
        // and then "/c" has no name.
        if (name.empty() || text.empty() || text.front() != '=')
            return std::nullopt;
        text.remove_prefix(1);
        skipSpaces(text);
        std::optional<std::string> value;
        if (!text.empty() && text.front() == '"')
            value = takeQuoted(text);
        else
            value = std::string(takeToken(text));
        if (!value)
            return std::nullopt;
        parameters.emplace(lowercase(name), *value);
    }
}

// Why a parameter that must be there and not be empty cannot be used.
std::string missingOrEmpty(const std::map<std::string, std::string> &parameters, const char *name)
{
    const auto found = parameters.find(name);
    if (found == parameters.end())
        return std::string("desafio sem ") + name;
    if (found->second.empty())
        return std::string(name) + " vazio";
    return {};
}

std::string quotedWord(std::string_view word)
{
    return "\"" + shownWord(word) + "\"";
}

} // namespace

std::optional<DigestAlgorithm> algorithmOf(const DigestChallenge &challenge)
{
    // A session variant such as MD5-sess matches neither name and ends as nullopt, since its HA1
    // is computed differently.
    if (challenge.algorithm.empty() || equalsIgnoringCase(challenge.algorithm, "MD5"))
        return DigestAlgorithm::Md5;
    if (equalsIgnoringCase(challenge.algorithm, "SHA-256"))
        return DigestAlgorithm::Sha256;
    return std::nullopt;
}

ChallengeReading readChallenge(std::string_view headerValue)
{
    std::string_view text = trimmed(headerValue);
    const std::string_view scheme = takeToken(text);
    if (!equalsIgnoringCase(scheme, "Digest"))
        return {std::nullopt, "esquema " + quotedWord(scheme) + ", não Digest"};
    const std::optional<std::map<std::string, std::string>> parameters = parametersOf(text);
    if (!parameters)
        return {std::nullopt, "desafio Digest malformado"};
    for (const char *required : {"realm", "nonce"}) {
        if (std::string problem = missingOrEmpty(*parameters, required); !problem.empty())
            return {std::nullopt, problem};
    }
    // Absent and empty look alike through this, which is why the qop check below asks the map
    // itself.
    const auto valueOf = [&](const char *name) {
        const auto found = parameters->find(name);
        return found == parameters->end() ? std::string() : found->second;
    };
    // Filled by position: the order must stay that of DigestChallenge's fields.
    DigestChallenge challenge{valueOf("realm"),     valueOf("nonce"), valueOf("opaque"),
                              valueOf("algorithm"), valueOf("qop"),   equalsIgnoringCase(valueOf("stale"), "true")};
    if (!algorithmOf(challenge))
        return {std::nullopt, "algoritmo " + quotedWord(challenge.algorithm) + " desconhecido (só MD5 e SHA-256)"};
    // An absent qop passes and gets the answer without one; a qop that is there but empty is
    // refused. So for a challenge read here, digestAnswer finds no qop only when none was sent.
    if (parameters->count("qop") && !answeredQop(challenge.qop))
        return {std::nullopt, "qop " + quotedWord(challenge.qop) + " sem auth nem auth-int"};
    return {challenge, {}};
}

ChallengeReading chooseChallenge(const std::vector<std::string> &headerValues, std::optional<DigestAlgorithm> required,
                                 std::string_view requiredBy)
{
    ChallengeReading chosen;
    std::vector<std::string> refusals;
    // Several values refused for the same reason show it once.
    const auto refuse = [&](const std::string &refusal) {
        if (std::find(refusals.begin(), refusals.end(), refusal) == refusals.end())
            refusals.push_back(refusal);
    };
    for (const std::string &value : headerValues) {
        ChallengeReading reading = readChallenge(value);
        if (!reading.challenge) {
            refuse(reading.refusal);
            continue;
        }
        // readChallenge returns no challenge with an unknown algorithm, so there is a value to
        // take.
        const DigestAlgorithm algorithm = *algorithmOf(*reading.challenge);
        if (required && algorithm != *required) {
            refuse(std::string("ofereceu só ") + algorithmName(algorithm) + ", mas " + std::string(requiredBy) + " exige " +
                   algorithmName(*required));
            continue;
        }
        // Only a stronger algorithm replaces the choice, so equals keep the earlier: MD5, SHA-256,
        // SHA-256 ends with the second.
        const bool stronger = !chosen.challenge ||
            (algorithm == DigestAlgorithm::Sha256 && algorithmOf(*chosen.challenge) != DigestAlgorithm::Sha256);
        if (stronger)
            chosen.challenge = std::move(reading.challenge);
    }
    if (chosen.challenge)
        return chosen;
    for (const std::string &refusal : refusals)
        chosen.refusal += (chosen.refusal.empty() ? "" : "; ") + refusal;
    // Every value that is not chosen leaves a reason, so this is the case of no header values at
    // all.
    if (chosen.refusal.empty())
        chosen.refusal = "nenhum desafio na resposta";
    return chosen;
}

SecretBytes digestAnswer(const DigestChallenge &challenge, const DigestCredentials &credentials,
                         const std::string &method, const std::string &uri, const std::string &cnonce,
                         unsigned nonceCount, std::string_view body)
{
    const DigestAlgorithm algorithm = algorithmOf(challenge).value_or(DigestAlgorithm::Md5);
    const HexDigest ha1(algorithm, {credentials.user, challenge.realm, credentials.password});
    const std::optional<std::string_view> qop = answeredQop(challenge.qop);
    // An empty optional equals no string, so without a qop this is false.
    const bool integrity = qop == std::string_view("auth-int");
    // The body's digest is a temporary that lives until the outer one is built. An empty body is
    // hashed too: auth-int always has the third part.
    const HexDigest ha2 = integrity ? HexDigest(algorithm, {method, uri, HexDigest(algorithm, {body}).view()})
                                    : HexDigest(algorithm, {method, uri});
    // Eight hex digits and the terminator: a count of 1 becomes "00000001". The same text goes
    // into the hash and into nc=, which must agree for the registrar to reach the same response.
    char count[9];
    std::snprintf(count, sizeof count, "%08x", nonceCount);
    const HexDigest response = qop
        ? HexDigest(algorithm, {ha1.view(), challenge.nonce, count, cnonce, *qop, ha2.view()})
        : HexDigest(algorithm, {ha1.view(), challenge.nonce, ha2.view()});
    // qop and nc go out without quotes, cnonce with them; all three are left out together when no
    // qop was offered.
    const std::string qopPart = qop
        ? ", qop=" + std::string(*qop) + ", nc=" + std::string(count) + ", cnonce=" + quotedText(cnonce)
        : "";
    // Handed back as it came, with the escapes that reading undid put in again.
    const std::string opaque = challenge.opaque.empty() ? "" : ", opaque=" + quotedText(challenge.opaque);
    return SecretBytes::joined({"Digest username=", quotedText(credentials.user),
                                ", realm=", quotedText(challenge.realm), ", nonce=", quotedText(challenge.nonce),
                                ", uri=", quotedText(uri), ", response=\"", response.view(),
                                "\", algorithm=", algorithmName(algorithm), qopPart, opaque});
}

} // namespace TarvikSip
