#include "DigestAuth.h"

#include <gtest/gtest.h>

namespace {

using namespace TarvikSip;

std::string responseIn(const std::string &header)
{
    const std::size_t start = header.find("response=\"") + 10;
    return header.substr(start, header.find('"', start) - start);
}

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
    const std::string header = digestAnswer(c.challenge, c.credentials, "GET", c.uri, c.cnonce, 1);
    EXPECT_EQ(responseIn(header), c.response) << header;
    EXPECT_NE(header.find("username=\"" + c.credentials.user + "\""), std::string::npos);
    EXPECT_EQ(header.find(c.credentials.password), std::string::npos) << "the password itself must never be sent";
}

const DigestChallenge Rfc7616{"http-auth@example.org", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                              "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", "MD5", "auth", false};

DigestChallenge withAlgorithm(DigestChallenge challenge, const char *algorithm)
{
    challenge.algorithm = algorithm;
    return challenge;
}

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

TEST(DigestChallenges, TheStrongestWeCanAnswerIsChosen)
{
    const DigestChallenge md5 = withAlgorithm(Rfc7616, "MD5");
    const DigestChallenge sha256 = withAlgorithm(Rfc7616, "SHA-256");
    const DigestChallenge unknown = withAlgorithm(Rfc7616, "SHA-512-256");
    EXPECT_EQ(strongestChallenge({md5, sha256})->algorithm, "SHA-256");
    EXPECT_EQ(strongestChallenge({sha256, md5})->algorithm, "SHA-256");
    EXPECT_EQ(strongestChallenge({unknown, md5})->algorithm, "MD5");
    EXPECT_FALSE(strongestChallenge({unknown}).has_value());
    EXPECT_FALSE(strongestChallenge({withAlgorithm(Rfc7616, "MD5-sess")}).has_value());
}

TEST(DigestChallenges, WithoutQopTheOldFormIsAnswered)
{
    DigestChallenge challenge = withAlgorithm(Rfc7616, "");
    challenge.qop.clear();
    const std::string header = digestAnswer(challenge, {"Mufasa", "Circle of Life"}, "REGISTER", "sip:pbx", "c", 1);
    EXPECT_EQ(header.find("qop="), std::string::npos) << header;
    EXPECT_EQ(header.find("cnonce="), std::string::npos) << header;
    EXPECT_NE(header.find("algorithm=MD5"), std::string::npos) << header;
}

} // namespace
