/*
 * Checks how a SIP digest challenge is read, chosen and answered. A WWW-Authenticate style header
 * goes through readChallenge, or several through chooseChallenge, which give either a challenge or
 * a refusal text; digestAnswer then turns a challenge and credentials into the answering header.
 * The answers are compared with known published results, which fixes the hashing exactly, while
 * the refusals are compared word for word because they are shown to the user. The tests share only
 * constants and keep no state between them.
 */
#include "DigestAuth.h"

#include <gtest/gtest.h>

namespace {

using namespace TarvikSip;

// Takes the text between the quotes. The 10 is the length of response=" with its opening quote.
// The header must hold that field, as the result of find is not checked.
std::string responseIn(const std::string &header)
{
    const std::size_t start = header.find("response=\"") + 10;
    return header.substr(start, header.find('"', start) - start);
}

// Everything that enters the hash is fixed here, the client's nonce included, so the response can
// be known beforehand. The method GET and the count 1 are the same for all rows and are given in
// the test.
struct DigestCase
{
    const char *name;
    DigestChallenge challenge;
    DigestCredentials credentials;
    const char *uri;
    const char *cnonce;
    const char *response;
};

class DigestAnswer : public testing::TestWithParam<DigestCase>
{
};

// The published examples of the digest specifications, whose answers are known.
TEST_P(DigestAnswer, MatchesThePublishedExample)
{
    const DigestCase &c = GetParam();
    // The view belongs to a temporary that dies at the end of this statement, so the text is
    // copied into a string first.
    const std::string header(digestAnswer(c.challenge, c.credentials, "GET", c.uri, c.cnonce, 1).view());
    EXPECT_EQ(responseIn(header), c.response) << header;
    EXPECT_NE(header.find("username=\"" + c.credentials.user + "\""), std::string::npos);
    EXPECT_EQ(header.find(c.credentials.password), std::string::npos) << "the password itself must never be sent";
}

const DigestChallenge Rfc7616{"http-auth@example.org", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                              "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", "MD5", "auth", false};

// Takes the challenge by value and changes the copy, so the shared constant stays as it is for the
// other cases.
DigestChallenge withAlgorithm(DigestChallenge challenge, const char *algorithm)
{
    challenge.algorithm = algorithm;
    return challenge;
}

// Md5WithQop names no algorithm, which means MD5, and offers two qop values, of which auth is the
// one answered. Its password differs from the others' in the case of one letter; the hash depends
// on that, so the spellings must not be made alike.
INSTANTIATE_TEST_SUITE_P(
    Sip, DigestAnswer,
    testing::Values(
        DigestCase{"Md5WithQop",
                   {"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41", "",
                    "auth,auth-int", false},
                   {"Mufasa", "Circle Of Life"},
                   "/dir/index.html",
                   "0a4f113b",
                   "6629fae49393a05397450978507c4ef1"},
        DigestCase{"Md5", Rfc7616, {"Mufasa", "Circle of Life"}, "/dir/index.html",
                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "8ca523f5e9506fed4657c9700eebdbec"},
        DigestCase{"Sha256", withAlgorithm(Rfc7616, "SHA-256"), {"Mufasa", "Circle of Life"}, "/dir/index.html",
                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                   "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}),
    [](const auto &info) { return std::string(info.param.name); });

// The offers have the same realm and nonce, so the algorithm alone tells which one was chosen.
const std::string Md5Offer = R"(Digest realm="pbx.example", nonce="b4c1", qop="auth", algorithm=MD5)";
const std::string Sha256Offer = R"(Digest realm="pbx.example", nonce="b4c1", qop="auth", algorithm=SHA-256)";
const std::string UnknownOffer = R"(Digest realm="pbx.example", nonce="b4c1", algorithm=SHA-512-256)";

// The same two offers in both orders give SHA-256, so strength decides and not the server's order.
// An offer with an unknown algorithm is passed over for a weaker one that can be answered.
TEST(DigestChallenges, TheStrongestWeCanAnswerIsChosen)
{
    EXPECT_EQ(chooseChallenge({Md5Offer, Sha256Offer}).challenge->algorithm, "SHA-256");
    EXPECT_EQ(chooseChallenge({Sha256Offer, Md5Offer}).challenge->algorithm, "SHA-256");
    EXPECT_EQ(chooseChallenge({UnknownOffer, Md5Offer}).challenge->algorithm, "MD5");
    const ChallengeReading none = chooseChallenge({UnknownOffer, R"(Basic realm="pbx")"});
    EXPECT_FALSE(none.challenge.has_value());
    // When nothing can be answered, the reason of each header is kept, in the order received and
    // joined by a semicolon. An empty list has a text of its own.
    EXPECT_EQ(none.refusal, "algoritmo \"SHA-512-256\" desconhecido (só MD5 e SHA-256); esquema \"Basic\", não Digest");
    EXPECT_EQ(chooseChallenge({}).refusal, "nenhum desafio na resposta");
}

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
        // Rows that are answered must all decode to this realm and nonce. The realm shows that
        // escaped quotes are unescaped, the nonce that a comma and an equals sign inside quotes do
        // not split the parameters.
        EXPECT_EQ(reading.challenge->realm, "pbx \"main\"");
        EXPECT_EQ(reading.challenge->nonce, "b4c1,=x");
        EXPECT_TRUE(reading.refusal.empty());
        return;
    }
    EXPECT_FALSE(reading.challenge.has_value());
    EXPECT_EQ(reading.refusal, c.refusal);
}

// An empty value and a missing one have different texts, and with both values empty the realm is
// named first. In UnterminatedQuote the realm's quote closes just before the n, and the n left
// after it makes the header malformed. The escape byte in AlgorithmMadeSafeToShow becomes a
// question mark, so a server cannot send control codes to the terminal.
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
        ChallengeCase{"OnlyAuthInt", R"(Digest realm="pbx", nonce="n", qop="auth-int")", "qop \"auth-int\" sem auth"},
        ChallengeCase{"OtherScheme", R"(Basic realm="pbx")", "esquema \"Basic\", não Digest"},
        ChallengeCase{"UnterminatedQuote", R"(Digest realm="pbx, nonce="n)", "desafio Digest malformado"},
        ChallengeCase{"ParameterWithoutValue", R"(Digest realm, nonce="n")", "desafio Digest malformado"}),
    [](const auto &info) { return std::string(info.param.name); });

// Without qop the hash has no client nonce or count, so neither qop nor cnonce may appear although
// a cnonce was passed in. The empty algorithm is still written out as MD5.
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
