// What an offer gets as sip.media_encryption and its transport say: SRTP
// keys are taken only over TLS and only when encryption is on; RTP/SAVP
// needs a key we can use; sdes-required takes nothing else.
#include "LibreHeaders.h"
#include "MediaOffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using TarvikSip::MediaEncryption;
using TarvikSip::SrtpSuite;

namespace {

// Key80 and Key32 carry the same key text, so only the suite and the tag (1, 2) show which line
// was taken. Each ends in CRLF, so rows can join them in any order.
constexpr char Key80[] = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
constexpr char Key32[] = "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
constexpr char UnknownSuite[] = "a=crypto:3 AES_256_CM_HMAC_SHA1_80 "
                                "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzWVNfX19zZW1jdGwgKCkgewkyMjA7\r\n";

// Scoped, so Transport::Tls does not clash with the refusal text Tls further down.
enum class Transport { Clear, Tls };

// Rows fill this by position, so a new field belongs at the end with a default, or every row
// shifts.
struct OfferCase
{
    const char *name;
    MediaEncryption encryption;
    Transport transport;
    const char *profile; // the m= line's
    std::string keys; // a=crypto lines
    const char *refusal; // text of the 488's reason; empty when accepted
    // Left out in an accepted row, it demands that no key was taken, even if the offer carried
    // one.
    std::optional<SrtpSuite> suite = std::nullopt; // the caller's key taken, when accepted
    uint32_t tag = 0;
};

// gtest finds this by argument lookup, so it must stay in OfferCase's namespace; failures then
// show the row's name instead of raw bytes.
void PrintTo(const OfferCase &row, std::ostream *out)
{
    *out << row.name;
}

class OfferEncryptionTest : public testing::TestWithParam<OfferCase>
{
};

TEST_P(OfferEncryptionTest, AcceptsOrRefusesWithTheReason)
{
    const OfferCase &row = GetParam();
    TarvikSip::SipSettings settings;
    settings.mediaEncryption = row.encryption;
    // Payload type 8 is static and needs no rtpmap; 101 is dynamic and does. The keys come after
    // the m= line, which makes them attributes of the audio and not of the session.
    const std::string offer = std::string("v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
        "m=audio 40000 " + row.profile + " 8 101\r\na=rtpmap:101 telephone-event/8000\r\n" + row.keys;
    struct mbuf *body = mbuf_alloc(offer.size());
    mbuf_write_str(body, offer.c_str());
    // Writing left the position at the end; without the rewind checkOffer would find nothing to
    // read.
    body->pos = 0;
    struct sa local;
    sa_set_str(&local, "127.0.0.1", 0);

    const TarvikSip::OfferCheck checked = TarvikSip::checkOffer(settings, local, 0, body,
                                                                row.transport == Transport::Tls);
    // Freed before the assertions, since a failing ASSERT returns at once and would leak it.
    mem_deref(body);
    if (*row.refusal) {
        EXPECT_EQ(checked.refusal.status, 488);
        EXPECT_NE(checked.refusal.reason.find(row.refusal), std::string::npos) << checked.refusal.reason;
        // A refused offer has no choice worth checking.
        return;
    }
    ASSERT_FALSE(checked.refusal) << checked.refusal.reason;
    // Compared before the key is dereferenced. NoneKeysOnPlainProfile offers Key80 yet expects no
    // key here, as encryption is off.
    ASSERT_EQ(checked.choice.callerKey.has_value(), row.suite.has_value());
    if (row.suite) {
        EXPECT_EQ(checked.choice.callerKey->suite, *row.suite);
        // The tag names the caller's own crypto line. In SdesCallersOrder the lines come as 3, 2,
        // 1: the unknown 3 is passed over and 2 wins over 1, so position decides, not the lowest
        // tag or the longer authentication tag.
        EXPECT_EQ(checked.choice.callerKey->tag, row.tag);
    }
}

// Pieces searched for within the reason, so rewording a message means changing it here too. This
// one comes ahead of the mode's own refusal: NoneKeysInTheClear expects it although encryption is
// off.
constexpr char Tls[] = "use TLS";
constexpr char Disabled[] = "SRTP não habilitado (sip.media_encryption = none)";
// Also expected when every suite is unknown, where plain sdes gives NoUsableKey.
constexpr char Required[] = "sip.media_encryption = sdes-required exige SRTP";
// Only RTP/SAVP fails this way: SdesPlainOverTls offers the same unknown suite on RTP/AVP and is
// accepted without a key.
constexpr char NoUsableKey[] = "a oferta RTP/SAVP não traz chave SRTP utilizável";

// The closing lambda turns each row's name into the test's, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Offers, OfferEncryptionTest,
    testing::Values(
        OfferCase{"NonePlain", MediaEncryption::None, Transport::Clear, "RTP/AVP", "", ""},
        OfferCase{"NoneKeysInTheClear", MediaEncryption::None, Transport::Clear, "RTP/AVP", Key80, Tls},
        // A phone that tries SRTP where it can gets a call in the clear.
        OfferCase{"NoneKeysOnPlainProfile", MediaEncryption::None, Transport::Tls, "RTP/AVP", Key80, ""},
        OfferCase{"NoneSecureProfile", MediaEncryption::None, Transport::Tls, "RTP/SAVP", Key80, Disabled},
        OfferCase{"SdesKeysInTheClear", MediaEncryption::Sdes, Transport::Clear, "RTP/SAVP", Key80, Tls},
        OfferCase{"SdesKeysInTheClearOnPlainProfile", MediaEncryption::Sdes, Transport::Clear, "RTP/AVP", Key80, Tls},
        OfferCase{"SdesPlainInTheClear", MediaEncryption::Sdes, Transport::Clear, "RTP/AVP", "", ""},
        OfferCase{"SdesOverTls", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", Key80, "",
                  SrtpSuite::AesCm128Sha1Tag80, 1},
        OfferCase{"SdesCallersOrder", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP",
                  std::string(UnknownSuite) + Key32 + Key80, "", SrtpSuite::AesCm128Sha1Tag32, 2},
        OfferCase{"SdesKeysOnPlainProfileOverTls", MediaEncryption::Sdes, Transport::Tls, "RTP/AVP", Key80, "",
                  SrtpSuite::AesCm128Sha1Tag80, 1},
        OfferCase{"SdesOnlyUnknownSuites", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", UnknownSuite,
                  NoUsableKey},
        OfferCase{"SdesSecureProfileWithoutKeys", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVP", "", NoUsableKey},
        OfferCase{"SdesPlainOverTls", MediaEncryption::Sdes, Transport::Tls, "RTP/AVP", UnknownSuite, ""},
        OfferCase{"RequiredPlain", MediaEncryption::SdesRequired, Transport::Tls, "RTP/AVP", "", Required},
        OfferCase{"RequiredOnlyUnknownSuites", MediaEncryption::SdesRequired, Transport::Tls, "RTP/SAVP", UnknownSuite,
                  Required},
        OfferCase{"RequiredPlainInTheClear", MediaEncryption::SdesRequired, Transport::Clear, "RTP/AVP", "", Required},
        OfferCase{"RequiredKeysInTheClear", MediaEncryption::SdesRequired, Transport::Clear, "RTP/SAVP", Key80, Tls},
        OfferCase{"RequiredOverTls", MediaEncryption::SdesRequired, Transport::Tls, "RTP/SAVP", Key32, "",
                  SrtpSuite::AesCm128Sha1Tag32, 2},
        OfferCase{"OtherProfile", MediaEncryption::Sdes, Transport::Tls, "RTP/SAVPF", Key80,
                  "não tem áudio em RTP/AVP nem RTP/SAVP"}),
    [](const testing::TestParamInfo<OfferCase> &info) { return std::string(info.param.name); });

} // namespace
