// SRTP keys as SDP carries them, and the contexts a call protects and checks
// its packets with. The caller's side is libre's SRTP used directly.
#include "LibreHeaders.h"
#include "SdesKeys.h"
#include "SrtpSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using TarvikSip::MasterKey;
using TarvikSip::SdesKey;
using TarvikSip::SrtpSession;
using TarvikSip::SrtpSuite;

namespace {

// RFC 4568's example key, and the 30 bytes it stands for.
constexpr char KeyText[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
constexpr char KeyBytes[] = "YS___semctl () {\t220;}\n}\nunles";

MasterKey exampleKey()
{
    MasterKey key{};
    // The array has a 31st byte, the literal's closing zero. The copy is bounded by the key's size
    // and not by the text's end, so the zero stays out of a 30-byte key.
    std::memcpy(key.data(), KeyBytes, key.size());
    return key;
}

std::string withKey(const std::string &pattern)
{
    std::string text = pattern;
    // Each search starts again at the front, which ends only because KeyText does not itself
    // contain "KEY". The loop serves rows that name the key twice, such as TwoKeys.
    for (std::size_t at = text.find("KEY"); at != std::string::npos; at = text.find("KEY"))
        text.replace(at, 3, KeyText);
    return text;
}

// ---- a=crypto values ----------------------------------------------------

struct CryptoCase
{
    const char *name;
    const char *value; // KEY stands for the example key
    std::optional<SrtpSuite> suite; // none: not usable
    uint32_t tag = 0;
    // The lifetime and session parameters of the value read are not written back, and blanks
    // become single spaces. Rows without a suite leave this empty, since the test returns before
    // comparing it.
    const char *written = ""; // what we write for the same key
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside CryptoCase.
// Without it a failure would print the row's raw bytes instead of its name.
void PrintTo(const CryptoCase &row, std::ostream *out)
{
    *out << row.name;
}

class CryptoAttributeTest : public testing::TestWithParam<CryptoCase>
{
};

TEST_P(CryptoAttributeTest, ReadsWhatWeCanUseAndWritesItBack)
{
    const CryptoCase &row = GetParam();
    const std::optional<SdesKey> key = TarvikSip::parseCryptoAttribute(withKey(row.value));
    // Compares only whether a key was found with whether one was expected. It must be fatal: past
    // it, a key without an expected suite would dereference an empty optional.
    ASSERT_EQ(key.has_value(), row.suite.has_value()) << withKey(row.value);
    if (!key)
        return;
    EXPECT_EQ(key->suite, *row.suite);
    EXPECT_EQ(key->tag, row.tag);
    EXPECT_EQ(key->key, exampleKey());
    EXPECT_EQ(TarvikSip::cryptoAttribute(*key), withKey(row.written));
}

// KeyTooShort is 40 characters long like the good key, but its padding makes it decode to 28 bytes
// instead of 30, so the text's length alone cannot tell them apart. The tag rows mark the limit:
// nine digits are read, ten are refused.
INSTANTIATE_TEST_SUITE_P(
    Sdes, CryptoAttributeTest,
    testing::Values(
        CryptoCase{"Sha1Tag80", "1 AES_CM_128_HMAC_SHA1_80 inline:KEY", SrtpSuite::AesCm128Sha1Tag80, 1,
                   "1 AES_CM_128_HMAC_SHA1_80 inline:KEY"},
        CryptoCase{"Sha1Tag32WithLifetime", "7 AES_CM_128_HMAC_SHA1_32 inline:KEY|2^31", SrtpSuite::AesCm128Sha1Tag32,
                   7, "7 AES_CM_128_HMAC_SHA1_32 inline:KEY"},
        CryptoCase{"HarmlessParametersAndBlanks",
                   "123456789  AES_CM_128_HMAC_SHA1_80\tinline:KEY|1048576 WSH=64 UNENCRYPTED_SRTCP KDR=0",
                   SrtpSuite::AesCm128Sha1Tag80, 123456789, "123456789 AES_CM_128_HMAC_SHA1_80 inline:KEY"},
        CryptoCase{"UnknownSuite", "1 AES_256_CM_HMAC_SHA1_80 inline:KEY", std::nullopt},
        CryptoCase{"Mki", "1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20|1:4", std::nullopt},
        CryptoCase{"TwoKeys", "1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20|1:4;inline:KEY|2^20|2:4", std::nullopt},
        CryptoCase{"KeyTooShort",
                   "1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubA==", std::nullopt},
        CryptoCase{"KeyNotBase64", "1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVub*Vz",
                   std::nullopt},
        CryptoCase{"NotInline", "1 AES_CM_128_HMAC_SHA1_80 uri:KEY", std::nullopt},
        CryptoCase{"BadLifetime", "1 AES_CM_128_HMAC_SHA1_80 inline:KEY|forever", std::nullopt},
        CryptoCase{"TagNotANumber", "a AES_CM_128_HMAC_SHA1_80 inline:KEY", std::nullopt},
        CryptoCase{"TagOfTenDigits", "1234567890 AES_CM_128_HMAC_SHA1_80 inline:KEY", std::nullopt},
        CryptoCase{"NoKey", "1 AES_CM_128_HMAC_SHA1_80", std::nullopt},
        CryptoCase{"UnencryptedSrtp", "1 AES_CM_128_HMAC_SHA1_80 inline:KEY UNENCRYPTED_SRTP", std::nullopt},
        CryptoCase{"UnauthenticatedSrtp", "1 AES_CM_128_HMAC_SHA1_80 inline:KEY UNAUTHENTICATED_SRTP", std::nullopt},
        CryptoCase{"KeyDerivationRate", "1 AES_CM_128_HMAC_SHA1_80 inline:KEY KDR=10", std::nullopt}),
    [](const testing::TestParamInfo<CryptoCase> &info) { return std::string(info.param.name); });

TEST(Sdes, TheFirstUsableKeyInTheCallersOrder)
{
    // The first entry's suite is not supported and is passed over. Entries 2 and 3 are both
    // usable, so getting tag 2 shows that the caller's order decides, even though entry 3 has the
    // longer authentication tag.
    const std::optional<SdesKey> key = TarvikSip::firstUsableKey({
        withKey("1 F8_128_HMAC_SHA1_80 inline:KEY"),
        withKey("2 AES_CM_128_HMAC_SHA1_32 inline:KEY"),
        withKey("3 AES_CM_128_HMAC_SHA1_80 inline:KEY"),
    });
    ASSERT_TRUE(key);
    EXPECT_EQ(key->tag, 2u);
    EXPECT_EQ(key->suite, SrtpSuite::AesCm128Sha1Tag32);
    EXPECT_FALSE(TarvikSip::firstUsableKey({withKey("1 F8_128_HMAC_SHA1_80 inline:KEY")}));
}

// ---- Packets between the caller and a line ------------------------------

constexpr std::size_t HeaderBytes = 12;
// 20 ms of PCMA: 8,000 samples a second at one byte each.
constexpr std::size_t PayloadBytes = 160;

// Owns one libre SRTP context, standing for the far end of a call. The context is reference
// counted and released once in the destructor, so copying is disabled: a copy would release it a
// second time.
struct Srtp
{
    explicit Srtp(SrtpSuite suite, const MasterKey &key)
    {
        const enum srtp_suite libreSuite = suite == SrtpSuite::AesCm128Sha1Tag80 ? SRTP_AES_CM_128_HMAC_SHA1_80
                                                                                 : SRTP_AES_CM_128_HMAC_SHA1_32;
        // The key is passed whole, the 16-byte AES key followed by its 14-byte salt. EXPECT is
        // used because GoogleTest's ASSERT macros return from the function, which a constructor
        // cannot do with them.
        EXPECT_EQ(srtp_alloc(&context, libreSuite, key.data(), key.size(), 0), 0);
    }
    ~Srtp() { mem_deref(context); }
    Srtp(const Srtp &) = delete;
    Srtp &operator=(const Srtp &) = delete;

    struct srtp *context = nullptr;
};

// Builds a minimal RTP packet: the fixed 12-byte header without extension or contributing sources,
// then the payload. The timestamp stays zero. The payload starts at the sequence number's low byte
// and counts up modulo 256, so for 1000 it begins 232, 233 and wraps to 0 at the 25th byte.
std::vector<uint8_t> rtpPacket(uint16_t sequence)
{
    std::vector<uint8_t> packet(HeaderBytes + PayloadBytes);
    // RTP version 2 sits in the top two bits; padding, extension and source count are zero.
    packet[0] = 0x80;
    // Payload type 8, PCMA, with the marker bit clear.
    packet[1] = 8;
    // Network byte order: 1000 is 0x03E8, so 0x03 goes here and 0xE8 in the next byte.
    packet[2] = uint8_t(sequence >> 8);
    packet[3] = uint8_t(sequence);
    packet[11] = 0x42; // SSRC
    for (std::size_t i = 0; i < PayloadBytes; ++i)
        packet[HeaderBytes + i] = uint8_t(sequence + i);
    return packet;
}

// Takes what lies between pos and end, so a tag appended or stripped by the step shows in the
// length.
std::vector<uint8_t> bytesOf(const struct mbuf *buffer)
{
    return {buffer->buf + buffer->pos, buffer->buf + buffer->end};
}

// A packet as it goes through step, which gets an mbuf positioned at its header.
template<typename Step>
std::pair<bool, std::vector<uint8_t>> through(const std::vector<uint8_t> &packet, Step step)
{
    // The spare 64 bytes leave room for the authentication tag, 10 bytes in an _80 suite and 4 in
    // an _32 one.
    struct mbuf *buffer = mbuf_alloc(packet.size() + 64);
    mbuf_write_mem(buffer, packet.data(), packet.size());
    // Writing left pos behind the packet; the step has to find it at the RTP header.
    buffer->pos = 0;
    const bool passed = step(buffer);
    // Copied out before the buffer is released. The step works in place, so after a refusal these
    // bytes are whatever it left, and only those of a successful step are worth comparing.
    std::pair<bool, std::vector<uint8_t>> result{passed, bytesOf(buffer)};
    mem_deref(buffer);
    return result;
}

// The result is longer than the packet by its tag: 172 bytes become 182 with an _80 suite and 176
// with an _32 one.
std::vector<uint8_t> protectedBy(struct srtp *context, const std::vector<uint8_t> &packet)
{
    return through(packet, [&](struct mbuf *buffer) { return srtp_encrypt(context, buffer) == 0; }).second;
}

// OtherKey is not a change to the bytes: the caller's context is made with a different key before
// anything is sent. It therefore shares the switch's default branch with Untouched.
enum class OnTheWay { Untouched, PayloadAltered, TagAltered, HeaderAltered, OtherKey, Truncated };

struct PacketCase
{
    const char *name;
    SrtpSuite suite;
    OnTheWay change;
    bool accepted;
};

void PrintTo(const PacketCase &row, std::ostream *out)
{
    *out << row.name;
}

class SrtpPacketTest : public testing::TestWithParam<PacketCase>
{
};

TEST_P(SrtpPacketTest, TheLineTakesOnlyTheCallersPackets)
{
    const PacketCase &row = GetParam();
    const MasterKey callerKey = TarvikSip::randomMasterKey();
    MasterKey otherKey = callerKey;
    // A single flipped bit makes the key differ from the one the line expects.
    otherKey[0] ^= 1;
    // The second argument is the key the line sends with, the third the one it checks the caller's
    // packets with. Nothing is sent by the line here, so its own key can be random.
    const std::unique_ptr<SrtpSession> line = SrtpSession::create(row.suite, TarvikSip::randomMasterKey(), callerKey);
    ASSERT_TRUE(line);
    Srtp caller(row.suite, row.change == OnTheWay::OtherKey ? otherKey : callerKey);

    const std::vector<uint8_t> plain = rtpPacket(1000);
    std::vector<uint8_t> sent = protectedBy(caller.context, plain);
    // Only the first 172 bytes are compared, because the appended tag would make the whole vectors
    // differ even if nothing were encrypted. SRTP leaves the header readable, so the difference
    // has to lie in the payload.
    ASSERT_NE(std::vector<uint8_t>(sent.begin(), sent.begin() + plain.size()), plain) << "the payload went in clear";
    switch (row.change) {
    case OnTheWay::PayloadAltered:
        sent[HeaderBytes + 5] ^= 0x01;
        break;
    case OnTheWay::TagAltered:
        // The tag ends the packet, so the last byte belongs to it under either suite.
        sent.back() ^= 0x80;
        break;
    case OnTheWay::HeaderAltered:
        // Turns 1000 (0x03E8) into 1001 (0x03E9). The header is not encrypted but the tag covers
        // it, so the change must still be noticed.
        sent[3] ^= 0x01; // the sequence number
        break;
    case OnTheWay::Truncated:
        // Leaves 14 bytes: the header and two more, too few for the 10-byte tag.
        sent.resize(HeaderBytes + 2);
        break;
    default:
        break;
    }
    const auto [accepted, opened] = through(sent, [&](struct mbuf *buffer) { return line->unprotect(buffer); });
    EXPECT_EQ(accepted, row.accepted);
    // An accepted packet must come back without its tag and byte for byte as the caller built it.
    if (row.accepted)
        EXPECT_EQ(opened, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Srtp, SrtpPacketTest,
    testing::Values(PacketCase{"Untouched80", SrtpSuite::AesCm128Sha1Tag80, OnTheWay::Untouched, true},
                    PacketCase{"Untouched32", SrtpSuite::AesCm128Sha1Tag32, OnTheWay::Untouched, true},
                    PacketCase{"PayloadAltered80", SrtpSuite::AesCm128Sha1Tag80, OnTheWay::PayloadAltered, false},
                    PacketCase{"PayloadAltered32", SrtpSuite::AesCm128Sha1Tag32, OnTheWay::PayloadAltered, false},
                    PacketCase{"TagAltered80", SrtpSuite::AesCm128Sha1Tag80, OnTheWay::TagAltered, false},
                    PacketCase{"TagAltered32", SrtpSuite::AesCm128Sha1Tag32, OnTheWay::TagAltered, false},
                    PacketCase{"HeaderAltered", SrtpSuite::AesCm128Sha1Tag80, OnTheWay::HeaderAltered, false},
                    PacketCase{"OtherKey80", SrtpSuite::AesCm128Sha1Tag80, OnTheWay::OtherKey, false},
                    PacketCase{"OtherKey32", SrtpSuite::AesCm128Sha1Tag32, OnTheWay::OtherKey, false},
                    PacketCase{"Truncated", SrtpSuite::AesCm128Sha1Tag80, OnTheWay::Truncated, false}),
    [](const testing::TestParamInfo<PacketCase> &info) { return std::string(info.param.name); });

// Late packets are taken once; a packet seen before never again.
TEST(Srtp, EachPacketIsTakenOnceInWhateverOrder)
{
    const MasterKey callerKey = TarvikSip::randomMasterKey();
    const std::unique_ptr<SrtpSession> line = SrtpSession::create(SrtpSuite::AesCm128Sha1Tag80,
                                                                  TarvikSip::randomMasterKey(), callerKey);
    ASSERT_TRUE(line);
    Srtp caller(SrtpSuite::AesCm128Sha1Tag80, callerKey);
    std::vector<std::vector<uint8_t>> sent;
    for (uint16_t sequence = 1; sequence <= 3; ++sequence)
        sent.push_back(protectedBy(caller.context, rtpPacket(sequence)));

    // Each pair is an index into sent and whether the line should take it. Packets arrive as 1, 3,
    // 2, 3, 1: packet 2 is late but new and is taken, while the second 3 and the second 1 are
    // replays.
    const std::vector<std::pair<int, bool>> arrivals{{0, true}, {2, true}, {1, true}, {2, false}, {0, false}};
    for (const auto &[index, taken] : arrivals) {
        // through works on a copy, so sent[index] stays protected and a repeat is identical to its
        // first arrival. What refuses it is the replay record kept in the one session used for the
        // whole loop.
        EXPECT_EQ(through(sent[index], [&](struct mbuf *buffer) { return line->unprotect(buffer); }).first, taken)
            << "packet " << index + 1;
    }
}

// What the line sends opens with its key and no other.
TEST(Srtp, TheCallerOpensWhatTheLineSends)
{
    const MasterKey lineKey = TarvikSip::randomMasterKey();
    // The caller's key is random because the line receives nothing in this test.
    const std::unique_ptr<SrtpSession> line = SrtpSession::create(SrtpSuite::AesCm128Sha1Tag32, lineKey,
                                                                  TarvikSip::randomMasterKey());
    ASSERT_TRUE(line);
    const std::vector<uint8_t> plain = rtpPacket(7);
    const auto [protectedOk, sent] = through(plain, [&](struct mbuf *buffer) { return line->protect(buffer); });
    ASSERT_TRUE(protectedOk);
    // 172 bytes become 176.
    EXPECT_EQ(sent.size(), plain.size() + 4) << "an _32 suite appends a 4-byte tag";

    Srtp caller(SrtpSuite::AesCm128Sha1Tag32, lineKey);
    const auto [opened, received] = through(
        sent, [&](struct mbuf *buffer) { return srtp_decrypt(caller.context, buffer) == 0; });
    EXPECT_TRUE(opened);
    // Decrypting also strips the tag, so the sizes match again.
    EXPECT_EQ(received, plain);
    // A fresh context has seen no packet, so the refusal comes from the key and not from replay
    // protection, which could explain it if the caller's context were used again.
    Srtp stranger(SrtpSuite::AesCm128Sha1Tag32, TarvikSip::randomMasterKey());
    EXPECT_FALSE(through(sent, [&](struct mbuf *buffer) { return srtp_decrypt(stranger.context, buffer) == 0; }).first);
}

} // namespace
