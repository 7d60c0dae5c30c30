// One registration's digest answers through the attempts a provider puts it
// through: a proxy's 407 and the registrar's 401 answered together, nonce
// counts that go up on every request, stale nonces renewed, a refused
// password told apart, and the reasons an attempt fails. Each answer is
// read back as a registrar would read it and its response worked out here,
// through OpenSSL's one-shot digest rather than the code's own hashing.
#include "DigestSession.h"
#include "SecureMemory.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace TarvikSip;

// The user goes into the answer's username, while the account is passed along with challenges and
// shows up in refusal messages, so mixing the two up would be noticed.
const std::string User = "1000";
const std::string Account = "1000@pbx.example";
const std::string Password = "s3cr3t-P4ss";
const std::string Uri = "sip:pbx.example";

// Builds a challenge header around a nonce. The nonce's closing quote is added here, so more has
// to start with its own comma: offer("p1") ends in nonce="p1", qop="auth", algorithm=SHA-256.
std::string offer(const std::string &nonce, const std::string &more = R"(, qop="auth", algorithm=SHA-256)")
{
    return R"(Digest realm="pbx.example", nonce=")" + nonce + "\"" + more;
}

std::string md5Offer(const std::string &nonce)
{
    return offer(nonce, R"(, qop="auth", algorithm=MD5)");
}

// The stale flag says that the nonce ran out and not that the password was wrong, which is why a
// repeated challenge carrying it may be answered again.
std::string staleOffer(const std::string &nonce)
{
    return offer(nonce, R"(, qop="auth", algorithm=SHA-256, stale=true)");
}

// One header line of ours as a registrar reads it.
struct AnswerLine
{
    std::string name;
    std::map<std::string, std::string> parameters;
};

// "Name: Digest a="x", b=y\r\n" lines; a quoted value's escapes undone.
std::vector<AnswerLine> linesOf(std::string_view text)
{
    std::vector<AnswerLine> lines;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        std::string_view line = text.substr(0, end);
        // The 2 skips the line break; a last line without one empties the text, so the loop ends
        // either way.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
        AnswerLine parsed;
        parsed.name = std::string(line.substr(0, line.find(':')));
        const std::size_t digest = line.find("Digest ");
        // 7 is the length of the marker with its space. Without the marker nothing is left to
        // parse, and the line keeps its name with no parameters.
        line = digest == std::string_view::npos ? std::string_view() : line.substr(digest + 7);
        while (!line.empty()) {
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos)
                break; // malformed: the parameters seen so far tell
            const std::string name(line.substr(0, equals));
            line.remove_prefix(equals + 1);
            std::string value;
            if (!line.empty() && line.front() == '"') {
                std::size_t i = 1;
                // Starts after the opening quote and stops on the closing one; a backslash is
                // dropped and the next character taken as it is. For "a\"b" i stops at 5, six
                // characters are removed and the value is a"b. An unterminated value runs to the
                // end, where min below limits the removal.
                for (; i < line.size() && line[i] != '"'; ++i)
                    value += line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i];
                line.remove_prefix(std::min(i + 1, line.size()));
            } else {
                // An unquoted value runs to the comma, or to the end of the line for the last one.
                value = std::string(line.substr(0, line.find(',')));
                line.remove_prefix(value.size());
            }
            parsed.parameters[name] = value;
            while (!line.empty() && (line.front() == ',' || line.front() == ' '))
                line.remove_prefix(1);
        }
        lines.push_back(parsed);
    }
    return lines;
}

// Gives lower-case hexadecimal, two digits a byte, with leading zeros kept: a byte of 10 becomes
// 0a. MD5's 16 bytes make 32 characters.
std::string hex(const EVP_MD *md, const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr), 1);
    std::string out;
    char byte[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        out += byte;
    }
    return out;
}

// RFC 7616's response for what the answer says it used.
std::string expectedResponse(std::map<std::string, std::string> p, const std::string &body)
{
    // The map is a copy because looking up a missing parameter inserts an empty one. Whatever is
    // not SHA-256 counts as MD5.
    const EVP_MD *md = p["algorithm"] == "SHA-256" ? EVP_sha256() : EVP_md5();
    const std::string ha1 = hex(md, p["username"] + ":" + p["realm"] + ":" + Password);
    // auth-int adds the hash of the body, so a changed body changes the response. The method is
    // fixed here and must match the one given to authorization in the test.
    const std::string ha2 = hex(md, "REGISTER:" + p["uri"] + (p["qop"] == "auth-int" ? ":" + hex(md, body) : ""));
    // This is the form with nc, cnonce and qop, so offers in the table below need a qop; an answer
    // to one without it is worked out differently.
    return hex(md, ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
}

struct Expected
{
    const char *header;
    const char *nonce;
    const char *nc;
    const char *qop;
    // Answers that share a challenge share a cnonce; each new one has its own.
    char challenge;
};

// One event in a session's life. The kind decides which fields count: status, offers and reason
// for a challenge, answers and body for a send, none for the other two.
struct Step
{
    enum Kind { Challenge, Send, Succeed, Fail } kind;
    uint16_t status = 0;
    std::vector<std::string> offers;
    const char *reason = nullptr; // Challenge: null when answered, else part of the reason
    std::vector<Expected> answers; // Send: in order
    std::string body;
};

Step challenge(uint16_t status, std::vector<std::string> offers, const char *reason = nullptr)
{
    return {Step::Challenge, status, std::move(offers), reason, {}, {}};
}

// An empty list of answers means that the session must send no authorization line at all.
Step send(std::vector<Expected> answers, std::string body = {})
{
    return {Step::Send, 0, {}, nullptr, std::move(answers), std::move(body)};
}

const Step Succeed{Step::Succeed, 0, {}, nullptr, {}, {}};
const Step Fail{Step::Fail, 0, {}, nullptr, {}, {}};

// required goes to the session's constructor and havePassword to each challenge. Both have
// defaults, so a row may stop after its steps.
struct SessionCase
{
    const char *name;
    std::vector<Step> steps;
    std::optional<DigestAlgorithm> required = std::nullopt;
    bool havePassword = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SessionCase; failures then show the name and not raw bytes.
void PrintTo(const SessionCase &c, std::ostream *out)
{
    *out << c.name;
}

class DigestSessionSteps : public testing::TestWithParam<SessionCase>
{
protected:
    // Runs once before the first case. The test expects answers to lie in OpenSSL's secure heap,
    // so the memory is prepared before a session exists; an empty string reports success.
    static void SetUpTestSuite() { ASSERT_EQ(prepareSecureMemory(), ""); }
};

TEST_P(DigestSessionSteps, AnswersAsTheRegistrarExpects)
{
    const SessionCase &c = GetParam();
    // One session lives through all the steps, since its nonces and counts are what a case follows
    // from step to step.
    DigestSession session(c.required);
    // cnonces keeps the value first seen under each challenge letter, cnoncesSeen the distinct
    // values so far in this case.
    std::map<char, std::string> cnonces;
    std::set<std::string> cnoncesSeen;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step &step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        if (step.kind == Step::Succeed) {
            session.attemptSucceeded();
        } else if (step.kind == Step::Fail) {
            session.attemptFailed();
        } else if (step.kind == Step::Challenge) {
            const std::string reason = session.challenged(step.status, step.offers, Account, c.havePassword);
            if (!step.reason)
                EXPECT_EQ(reason, "");
            else
                EXPECT_NE(reason.find(step.reason), std::string::npos) << reason;
        } else {
            const SecretBytes sent = session.authorization(User, Password, "REGISTER", Uri, step.body);
            const std::string text(sent.view());
            EXPECT_EQ(text.find(Password), std::string::npos) << "the password itself is never sent";
            EXPECT_TRUE(sent.empty() || CRYPTO_secure_allocated(sent.data()));
            const std::vector<AnswerLine> lines = linesOf(text);
            // ASSERT, because the loop uses one index for both lists and could run past the end of
            // the expected answers.
            ASSERT_EQ(lines.size(), step.answers.size()) << text;
            for (std::size_t n = 0; n < lines.size(); ++n) {
                const Expected &want = step.answers[n];
                std::map<std::string, std::string> p = lines[n].parameters;
                EXPECT_EQ(lines[n].name, want.header) << text;
                EXPECT_EQ(p["nonce"], want.nonce) << text;
                EXPECT_EQ(p["nc"], want.nc) << text;
                EXPECT_EQ(p["qop"], want.qop) << text;
                EXPECT_EQ(p["username"], User);
                EXPECT_EQ(p["uri"], Uri);
                EXPECT_EQ(p["response"], expectedResponse(p, step.body)) << text;
                EXPECT_GE(p["cnonce"].size(), 16u) << "a cnonce the registrar cannot guess";
                // emplace stores the value only for a letter not met before. In the first case p
                // is new at the first send, so its cnonce must be unseen; at the second send p is
                // known and must match, while r is new.
                if (const auto [known, fresh] = cnonces.emplace(want.challenge, p["cnonce"]); fresh)
                    EXPECT_TRUE(cnoncesSeen.insert(p["cnonce"]).second) << "a new challenge, a new cnonce";
                else
                    EXPECT_EQ(p["cnonce"], known->second) << "one cnonce for one challenge";
            }
        }
    }
}

// When both headers are sent, the proxy's line comes first, and the rows below list them in that
// order.
const char *const Proxy = "Proxy-Authorization";
const char *const Registrar = "Authorization";

// Counts belong to a nonce: r1 goes 1, 2, 3, even across a success, while a stale renewal to r2
// starts at 1 and leaves the other header's count running. A second challenge from the same side
// without stale means a refused password, but a success in between clears that, so r1 to r4 are
// all answered in one session. Without a success, three challenges in a row are answered and the
// fourth is refused even when stale. A failure drops the stored challenges, so the next send gives
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Sip, DigestSessionSteps,
    testing::Values(
        SessionCase{"ProxyThenRegistrarAnswersBoth",
                    {challenge(407, {offer("p1")}), send({{Proxy, "p1", "00000001", "auth", 'p'}}),
                     challenge(401, {offer("r1")}),
                     send({{Proxy, "p1", "00000002", "auth", 'p'}, {Registrar, "r1", "00000001", "auth", 'r'}})}},
        SessionCase{"CountGoesUpOnResendAndRefresh",
                    {challenge(401, {offer("r1")}), send({{Registrar, "r1", "00000001", "auth", 'r'}}),
                     // 423 Interval Too Brief: sent again at once.
                     send({{Registrar, "r1", "00000002", "auth", 'r'}}), Succeed,
                     send({{Registrar, "r1", "00000003", "auth", 'r'}})}},
        SessionCase{"StaleRenewsTheNonceAndRestartsTheCount",
                    {challenge(401, {offer("r1")}), send({{Registrar, "r1", "00000001", "auth", 'r'}}),
                     send({{Registrar, "r1", "00000002", "auth", 'r'}}), challenge(401, {staleOffer("r2")}),
                     send({{Registrar, "r2", "00000001", "auth", 's'}})}},
        SessionCase{"StaleProxyNonceLeavesTheRegistrarsAnswer",
                    {challenge(407, {offer("p1")}), send({{Proxy, "p1", "00000001", "auth", 'p'}}),
                     challenge(401, {offer("r1")}),
                     send({{Proxy, "p1", "00000002", "auth", 'p'}, {Registrar, "r1", "00000001", "auth", 'r'}}),
                     challenge(407, {staleOffer("p2")}),
                     send({{Proxy, "p2", "00000001", "auth", 's'}, {Registrar, "r1", "00000002", "auth", 'r'}})}},
        SessionCase{"SecondChallengeIsARefusedPassword",
                    {challenge(401, {offer("r1")}), send({{Registrar, "r1", "00000001", "auth", 'r'}}),
                     challenge(401, {offer("r2")}, "o registrador recusou a senha da conta 1000@pbx.example (401)")}},
        SessionCase{"SecondProxyChallengeAfterBothIsARefusedPassword",
                    {challenge(407, {offer("p1")}), send({{Proxy, "p1", "00000001", "auth", 'p'}}),
                     challenge(401, {offer("r1")}),
                     send({{Proxy, "p1", "00000002", "auth", 'p'}, {Registrar, "r1", "00000001", "auth", 'r'}}),
                     challenge(407, {offer("p2")}, "o registrador recusou a senha da conta 1000@pbx.example (407)")}},
        SessionCase{
            "EveryNonceStaleStopsAtTheCap",
            {challenge(401, {offer("r1")}), send({{Registrar, "r1", "00000001", "auth", 'a'}}),
             challenge(401, {staleOffer("r2")}), send({{Registrar, "r2", "00000001", "auth", 'b'}}),
             challenge(401, {staleOffer("r3")}), send({{Registrar, "r3", "00000001", "auth", 'c'}}),
             challenge(401, {staleOffer("r4")}, "o registrador desafiou 3 vezes seguidas sem aceitar a senha (401)")}},
        SessionCase{"ARefreshMayBeChallengedAfresh",
                    {challenge(401, {offer("r1")}), send({{Registrar, "r1", "00000001", "auth", 'r'}}), Succeed,
                     send({{Registrar, "r1", "00000002", "auth", 'r'}}), challenge(401, {offer("r2")}),
                     send({{Registrar, "r2", "00000001", "auth", 's'}}), Succeed, challenge(401, {offer("r3")}),
                     send({{Registrar, "r3", "00000001", "auth", 't'}}), Succeed, challenge(401, {offer("r4")}),
                     send({{Registrar, "r4", "00000001", "auth", 'u'}})}},
        SessionCase{"AFailedAttemptForgetsTheChallenges",
                    {send({}), challenge(407, {offer("p1")}), challenge(401, {offer("r1")}), Fail, send({}),
                     challenge(401, {offer("r1")}), send({{Registrar, "r1", "00000001", "auth", 'r'}})}},
        SessionCase{"AuthIntOnlyBindsTheBody",
                    {challenge(401, {offer("r1", R"(, qop="auth-int", algorithm=MD5)")}),
                     send({{Registrar, "r1", "00000001", "auth-int", 'r'}}, "v=0\r\n")}},
        SessionCase{"RequiredSha256AmongOffers",
                    {challenge(401, {md5Offer("m1"), offer("s1")}), send({{Registrar, "s1", "00000001", "auth", 's'}})},
                    DigestAlgorithm::Sha256},
        SessionCase{"RequiredSha256RefusesAnMd5OnlyOffer",
                    {challenge(401, {md5Offer("m1")},
                               "o registrador pediu uma autenticação que não respondemos: ofereceu só MD5, mas "
                               "card.N.digest exige SHA-256 (401)"),
                     send({})},
                    DigestAlgorithm::Sha256},
        SessionCase{"NoPasswordForTheAccount",
                    {challenge(401, {offer("r1")},
                               "o registrador pediu senha, mas sip.secrets não tem a conta 1000@pbx.example"),
                     send({})},
                    std::nullopt,
                    false},
        SessionCase{"ChallengeWeCannotAnswer",
                    {challenge(407, {R"(Basic realm="pbx")"},
                               "o registrador pediu uma autenticação que não respondemos: esquema \"Basic\", não "
                               "Digest (407)")}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
