/*
 * Checks the digest code in three stages: reading one challenge header, choosing among several,
 * and computing the answer. Parameterised suites give each stage a table of cases, with
 * readChallenge and chooseChallenge returning either a challenge or a refusal text, and
 * digestAnswer returning the header that parameterIn then takes apart. Refusals are compared
 * whole, so the Portuguese wording and the order of joined reasons are part of what the tests fix.
 * A last test covers a challenge with no qop.
 */
#include "DigestAuth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace TarvikSip;

// A parameter's value in an answer, quoted or not; empty when absent.
std::string parameterIn(const std::string &header, const std::string &name)
{
    // The leading space keeps a search for nonce from stopping inside cnonce, so a parameter is
    // found only when a space comes before its name.
    const std::size_t found = header.find(" " + name + "=");
    if (found == std::string::npos)
        return {};
    // The 2 counts the leading space and the equals sign: qop found at 10 has its value at 10 + 3
    // + 2 = 15.
    const std::size_t start = found + name.size() + 2;
    if (header[start] == '"')
        return header.substr(start + 1, header.find('"', start + 1) - start - 1);
    // For the last parameter find gives npos, and substr cuts the huge length down to what is
    // left.
    return header.substr(start, header.find(',', start) - start);
}

// One row of the answer table: the inputs to digestAnswer, then what the header must show. The
// name becomes part of the test's name, so GoogleTest accepts only letters, digits and underscores
// in it.
struct DigestCase
{
    const char *name;
    DigestChallenge challenge;
    DigestCredentials credentials;
    const char *uri;
    const char *cnonce;
    const char *body;
    const char *qop; // as answered
    const char *response;
};

class DigestAnswer : public testing::TestWithParam<DigestCase>
{
};

// The published examples of the digest specifications, whose answers are
// known, and auth-int answers worked out apart (Python's hashlib).
TEST_P(DigestAnswer, MatchesTheKnownAnswer)
{
    const DigestCase &c = GetParam();
    // The returned object is a temporary, so its view is copied into a string before the statement
    // ends. The 1 is the request count, checked below as eight digits.
    const std::string header(digestAnswer(c.challenge, c.credentials, "GET", c.uri, c.cnonce, 1, c.body).view());
    EXPECT_EQ(parameterIn(header, "response"), c.response) << header;
    EXPECT_EQ(parameterIn(header, "qop"), c.qop) << header;
    EXPECT_EQ(parameterIn(header, "nc"), "00000001") << header;
    EXPECT_NE(header.find("username=\"" + c.credentials.user + "\""), std::string::npos);
    EXPECT_EQ(header.find(c.credentials.password), std::string::npos) << "the password itself must never be sent";
}

// Shared by several cases; the helpers below take it by value, so changing the algorithm or qop
// for one case leaves this constant alone.
const DigestChallenge Rfc7616{"http-auth@example.org", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                              "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", "MD5", "auth", false};

// The algorithm is empty, as when a challenge leaves it out, and the responses expected have MD5's
// 32 digits. With both kinds of qop listed, using it unchanged also tests which one is picked.
const DigestChallenge Rfc2617{"testrealm@host.com",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                              "5ccc069c403ebaf9f0171e9517f40e41",
                              "",
                              "auth,auth-int",
                              false};

DigestChallenge withAlgorithm(DigestChallenge challenge, const char *algorithm)
{
    challenge.algorithm = algorithm;
    return challenge;
}

DigestChallenge withQop(DigestChallenge challenge, const char *qop)
{
    challenge.qop = qop;
    return challenge;
}

// The first two cases expect the same response although the second lists auth-int first and
// carries a body: auth is picked wherever it stands, and it leaves the body out of the hash. With
// auth-int alone the response changes even for an empty body, since the hash of nothing still goes
// in. The last case offers AUTH-INT in capitals and expects auth-int back.
INSTANTIATE_TEST_SUITE_P(Sip, DigestAnswer,
                         testing::Values(DigestCase{"Md5AuthAmongTwo",
                                                    Rfc2617,
                                                    {"Mufasa", "Circle Of Life"},
                                                    "/dir/index.html",
                                                    "0a4f113b",
                                                    "",
                                                    "auth",
                                                    "6629fae49393a05397450978507c4ef1"},
                                         DigestCase{"AuthPreferredWhereverListed",
                                                    withQop(Rfc2617, "auth-int, auth"),
                                                    {"Mufasa", "Circle Of Life"},
                                                    "/dir/index.html",
                                                    "0a4f113b",
                                                    "v=0\r\n",
                                                    "auth",
                                                    "6629fae49393a05397450978507c4ef1"},
                                         DigestCase{"Md5AuthIntOnlyEmptyBody",
                                                    withQop(Rfc2617, "auth-int"),
                                                    {"Mufasa", "Circle Of Life"},
                                                    "/dir/index.html",
                                                    "0a4f113b",
                                                    "",
                                                    "auth-int",
                                                    "5e6610ecf9ba3017a4870ad48e3ad30b"},
                                         DigestCase{"Md5",
                                                    Rfc7616,
                                                    {"Mufasa", "Circle of Life"},
                                                    "/dir/index.html",
                                                    "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                                                    "",
                                                    "auth",
                                                    "8ca523f5e9506fed4657c9700eebdbec"},
                                         DigestCase{"Sha256",
                                                    withAlgorithm(Rfc7616, "SHA-256"),
                                                    {"Mufasa", "Circle of Life"},
                                                    "/dir/index.html",
                                                    "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                                                    "",
                                                    "auth",
                                                    "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
                                         DigestCase{
                                             "Sha256AuthIntHashesTheBody",
                                             withQop(withAlgorithm(Rfc7616, "SHA-256"), "AUTH-INT"),
                                             {"Mufasa", "Circle of Life"},
                                             "/dir/index.html",
                                             "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                                             "v=0\r\n",
                                             "auth-int",
                                             "385d2de062660ced11876f42d9497c69cacf5caaf3d951dd424aee9f7157d563"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The MD5 and SHA-256 offers differ in nothing but the algorithm, so a choice between them can
// rest only on strength, position or what is required.
const std::string Md5Offer = R"(Digest realm="pbx.example", nonce="b4c1", qop="auth", algorithm=MD5)";
const std::string Sha256Offer = R"(Digest realm="pbx.example", nonce="b4c1", qop="auth", algorithm=SHA-256)";
const std::string UnknownOffer = R"(Digest realm="pbx.example", nonce="b4c1", algorithm=SHA-512-256)";
const std::string BasicOffer = R"(Basic realm="pbx")";

// Either algorithm or refusal is set, the other being null. A row with no algorithm must give a
// refusal, because the test compares that pointer as text.
struct ChoiceCase
{
    const char *name;
    std::vector<std::string> offers;
    std::optional<DigestAlgorithm> required; // card.N.digest
    const char *algorithm; // the one chosen; null: none
    const char *refusal; // with none chosen
};

class DigestChoice : public testing::TestWithParam<ChoiceCase>
{
};

// The strongest offer we can answer, or only the required one: nobody on
// the path can talk a card that requires SHA-256 down to MD5.
TEST_P(DigestChoice, StrongestOrRequired)
{
    const ChoiceCase &c = GetParam();
    const ChallengeReading reading = chooseChallenge(c.offers, c.required);
    if (c.algorithm) {
        // ASSERT rather than EXPECT, as the next line dereferences the optional.
        ASSERT_TRUE(reading.challenge.has_value()) << reading.refusal;
        EXPECT_EQ(reading.challenge->algorithm, c.algorithm);
        return;
    }
    EXPECT_FALSE(reading.challenge.has_value());
    EXPECT_EQ(reading.refusal, c.refusal);
}

// An offer that cannot be answered is skipped while another one can be; when none is left, the
// reasons are joined with a semicolon, as for SHA-512-256 and Basic. Two MD5 offers that miss the
// requirement are named once. The requirement works both ways: requiring MD5 picks it even though
// SHA-256 comes first in the list. An empty list has a refusal of its own.
INSTANTIATE_TEST_SUITE_P(
    Sip, DigestChoice,
    testing::Values(
        ChoiceCase{"Sha256AfterMd5", {Md5Offer, Sha256Offer}, std::nullopt, "SHA-256", nullptr},
        ChoiceCase{"Sha256BeforeMd5", {Sha256Offer, Md5Offer}, std::nullopt, "SHA-256", nullptr},
        ChoiceCase{"UnknownSkipped", {UnknownOffer, Md5Offer}, std::nullopt, "MD5", nullptr},
        ChoiceCase{"NoneAnswerable",
                   {UnknownOffer, BasicOffer},
                   std::nullopt,
                   nullptr,
                   "algoritmo \"SHA-512-256\" desconhecido (só MD5 e SHA-256); esquema \"Basic\", não Digest"},
        ChoiceCase{"NoChallenge", {}, std::nullopt, nullptr, "nenhum desafio na resposta"},
        ChoiceCase{"RequiredSha256AmongBoth", {Md5Offer, Sha256Offer}, DigestAlgorithm::Sha256, "SHA-256", nullptr},
        ChoiceCase{"RequiredSha256MissingRefusesMd5",
                   {Md5Offer, Md5Offer},
                   DigestAlgorithm::Sha256,
                   nullptr,
                   "ofereceu só MD5, mas card.N.digest exige SHA-256"},
        ChoiceCase{"RequiredMd5AmongBoth", {Sha256Offer, Md5Offer}, DigestAlgorithm::Md5, "MD5", nullptr},
        ChoiceCase{"RequiredMd5Missing",
                   {Sha256Offer},
                   DigestAlgorithm::Md5,
                   nullptr,
                   "ofereceu só SHA-256, mas card.N.digest exige MD5"},
        ChoiceCase{"RequiredMissingAmongUnreadable",
                   {BasicOffer, Md5Offer},
                   DigestAlgorithm::Sha256,
                   nullptr,
                   "esquema \"Basic\", não Digest; ofereceu só MD5, mas card.N.digest exige SHA-256"}),
    [](const auto &info) { return std::string(info.param.name); });

// Rows with a null refusal must carry the same realm and nonce, since the test compares those with
// fixed values.
struct ChallengeCase
{
    const char *name;
    const char *header;
    const char *refusal; // null: answered
};

class DigestChallengeReading : public testing::TestWithParam<ChallengeCase>
{
};

// A challenge we cannot answer truthfully is refused naming what is wrong,
// never answered with a response that cannot match.
TEST_P(DigestChallengeReading, AnsweredOrRefusedNamingTheFault)
{
    const ChallengeCase &c = GetParam();
    const ChallengeReading reading = readChallenge(c.header);
    if (!c.refusal) {
        ASSERT_TRUE(reading.challenge.has_value()) << reading.refusal;
        // The realm has quotes that must be unescaped, and the nonce a comma and an equals sign
        // that must not end it, so splitting the header at commas would fail here.
        EXPECT_EQ(reading.challenge->realm, "pbx \"main\"");
        EXPECT_EQ(reading.challenge->nonce, "b4c1,=x");
        EXPECT_TRUE(reading.refusal.empty());
        return;
    }
    EXPECT_FALSE(reading.challenge.has_value());
    EXPECT_EQ(reading.refusal, c.refusal);
}

// Names match in any case, and spaces around the equals sign are allowed. With realm and nonce
// both empty, only the realm is named. In the unterminated case the realm's quote is closed by the
// one meant to open the nonce, so the value would be pbx, nonce= with a bare n behind it, which is
// malformed. The escape byte 1b comes back as a question mark, so the refusal text does not pass
// that control sequence on to a terminal.
INSTANTIATE_TEST_SUITE_P(
    Sip, DigestChallengeReading,
    testing::Values(
        ChallengeCase{"QuotedWithEscapes", R"(Digest realm="pbx \"main\"", nonce="b4c1,=x", qop="auth,auth-int")",
                      nullptr},
        ChallengeCase{"NamesInAnyCaseAndSpacing", "digest  REALM = \"pbx \\\"main\\\"\" ,NONCE=\"b4c1,=x\",stale=TRUE",
                      nullptr},
        ChallengeCase{"EmptyRealm", R"(Digest realm="", nonce="b4c1")", "realm vazio"},
        ChallengeCase{"MissingRealm", R"(Digest nonce="b4c1")", "desafio sem realm"},
        ChallengeCase{"EmptyNonce", R"(Digest realm="pbx", nonce="")", "nonce vazio"},
        ChallengeCase{"MissingNonce", R"(Digest realm="pbx", opaque="x")", "desafio sem nonce"},
        ChallengeCase{"EmptyRealmAndNonce", R"(Digest realm="", nonce="")", "realm vazio"},
        ChallengeCase{"UnknownAlgorithm", R"(Digest realm="pbx", nonce="n", algorithm=MD5-sess)",
                      "algoritmo \"MD5-sess\" desconhecido (só MD5 e SHA-256)"},
        ChallengeCase{"AlgorithmMadeSafeToShow", "Digest realm=\"pbx\", nonce=\"n\", algorithm=\"X\x1b[2J\"",
                      "algoritmo \"X?[2J\" desconhecido (só MD5 e SHA-256)"},
        ChallengeCase{"OnlyAuthInt", R"(Digest realm="pbx \"main\"", nonce="b4c1,=x", qop="auth-int")", nullptr},
        ChallengeCase{"QopWithNeither", R"(Digest realm="pbx", nonce="n", qop="auth-conf")",
                      "qop \"auth-conf\" sem auth nem auth-int"},
        ChallengeCase{"EmptyQop", R"(Digest realm="pbx", nonce="n", qop="")", "qop \"\" sem auth nem auth-int"},
        ChallengeCase{"OtherScheme", R"(Basic realm="pbx")", "esquema \"Basic\", não Digest"},
        ChallengeCase{"UnterminatedQuote", R"(Digest realm="pbx, nonce="n)", "desafio Digest malformado"},
        ChallengeCase{"ParameterWithoutValue", R"(Digest realm, nonce="n")", "desafio Digest malformado"}),
    [](const auto &info) { return std::string(info.param.name); });

// The older scheme has no client nonce, so with qop gone neither qop nor cnonce may appear, though
// a cnonce is passed in. The algorithm is blanked as well, and the answer still has to name MD5,
// the default.
TEST(DigestChallenges, WithoutQopTheOldFormIsAnswered)
{
    DigestChallenge challenge = withAlgorithm(Rfc7616, "");
    challenge.qop.clear();
    const std::string header(
        digestAnswer(challenge, {"Mufasa", "Circle of Life"}, "REGISTER", "sip:pbx", "c", 1).view());
    EXPECT_EQ(header.find("qop="), std::string::npos) << header;
    EXPECT_EQ(header.find("cnonce="), std::string::npos) << header;
    EXPECT_NE(header.find("algorithm=MD5"), std::string::npos) << header;
}

} // namespace
