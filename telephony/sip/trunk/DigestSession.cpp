/*
 * Keeps the answers to a registrar's and a proxy's challenges from one request to the next.
 * challenged() stores an answer for one of the two or says why it cannot, and authorization()
 * turns what is stored into header lines. attemptSucceeded() or attemptFailed() must close each
 * attempt, since the repeated-challenge check and the limit count from there.
 */
#include "DigestSession.h"

#include <openssl/rand.h>

#include <array>
#include <utility>

namespace TarvikSip {

namespace {

// 128 random bits in hex: a cnonce the registrar cannot predict, so that it
// cannot choose both nonces of a response.
std::optional<std::string> freshCnonce()
{
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes returns 1 only on success; otherwise the bytes must not be used.
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
        return std::nullopt;
    static const char Hex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += Hex[byte >> 4];
        text += Hex[byte & 0x0F];
    }
    return text;
}

} // namespace

DigestSession::DigestSession(std::optional<DigestAlgorithm> required, std::string requiredBy)
    : required(required)
    , requiredBy(std::move(requiredBy))
{ }

std::string DigestSession::challenged(uint16_t status, const std::vector<std::string> &headerValues,
                                      const std::string &account, bool havePassword)
{
    const std::string code = " (" + std::to_string(status) + ")";
    const ChallengeReading reading = chooseChallenge(headerValues, required, requiredBy);
    if (!reading.challenge)
        return "o registrador pediu uma autenticação que não respondemos: " + reading.refusal + code;
    if (!havePassword)
        return "o registrador pediu senha, mas sip.secrets não tem a conta " + account;
    // Any status but 407 counts as the registrar's own. The returns below leave the stored answer
    // as it was.
    std::optional<Answer> &answer = status == 407 ? proxy : registrar;
    // The same kind again in one attempt: our answer was wrong, unless the
    // nonce merely went stale.
    if (answer && answer->thisAttempt && !reading.challenge->stale)
        return "o registrador recusou a senha da conta " + account + code;
    // Stale nonces pass the check above, so without this limit a registrar that calls each one
    // stale would be answered forever.
    if (answeredThisAttempt >= MaxChallengesPerAttempt)
        return "o registrador desafiou " + std::to_string(answeredThisAttempt) + " vezes seguidas sem aceitar a senha" +
            code;
    std::optional<std::string> cnonce = freshCnonce();
    if (!cnonce)
        return "o OpenSSL não deu bytes aleatórios para o cnonce da resposta ao desafio" + code;
    // A new nonce starts its count again; authorization() adds one before use, so the first
    // request carries 00000001.
    answer = Answer{*reading.challenge, std::move(*cnonce), 0, true};
    ++answeredThisAttempt;
    return {};
}

SecretBytes DigestSession::authorization(const std::string &user, std::string_view password, const std::string &method,
                                         const std::string &uri, std::string_view body)
{
    const auto line = [&](std::optional<Answer> &answer, std::string_view header) {
        if (!answer)
            return SecretBytes();
        // The count rises with each use of the same nonce and cnonce, so call this once for each
        // request sent.
        const SecretBytes value = digestAnswer(answer->challenge, {user, password}, method, uri, answer->cnonce,
                                               ++answer->nonceCount, body);
        return SecretBytes::joined({header, value.view(), "\r\n"});
    };
    const SecretBytes toProxy = line(proxy, "Proxy-Authorization: ");
    const SecretBytes toRegistrar = line(registrar, "Authorization: ");
    return SecretBytes::joined({toProxy.view(), toRegistrar.view()});
}

void DigestSession::attemptSucceeded()
{
    answeredThisAttempt = 0;
    // Challenge, cnonce and count stay for the next request. With the mark cleared, a later
    // challenge reads as an expired nonce, not as a wrong password.
    for (std::optional<Answer> *answer : {&proxy, &registrar}) {
        if (*answer)
            (*answer)->thisAttempt = false;
    }
}

void DigestSession::attemptFailed()
{
    // The next attempt goes out without credentials until it is challenged anew.
    answeredThisAttempt = 0;
    proxy.reset();
    registrar.reset();
}

} // namespace TarvikSip
