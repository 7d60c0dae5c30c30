// SRTP keys as SDP carries them, and the contexts a call protects and checks
// its packets with (libsrtp2). The caller's side is libre's SRTP, a second
// implementation, used directly.
//
// The test swaps in a failing random generator, which only OpenSSL's
// deprecated RAND_METHOD can do.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "LibreHeaders.h"
#include "SdesKeys.h"
#include "SrtpSession.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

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
// The literal ends in a NUL that is not part of the key, which is why exampleKey() copies by the
// key's size and not by the array's.
constexpr char KeyBytes[] = "YS___semctl () {\t220;}\n}\nunles";

MasterKey exampleKey()
{
    MasterKey key{};
    std::memcpy(key.data(), KeyBytes, key.size());
    return key;
}

// Puts the example key in place of each KEY. The search restarts at the beginning after each
// replacement, which ends only because KeyText does not itself contain KEY. Text without KEY, such
// as the empty default of written, comes back unchanged.
std::string withKey(const std::string &pattern)
{
    std::string text = pattern;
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
    const char *written = ""; // what we write for the same key
};

void PrintTo(const CryptoCase &row, std::ostream *out)
{
    *out << row.name;
}

class CryptoAttributeTest : public testing::TestWithParam<CryptoCase>
{
};

// Parses the value, then writes the parsed key out again. The two texts need not match: lifetime,
// session parameters and extra blanks are accepted on reading but left out on writing, so each
// usable row gives its own written form.
TEST_P(CryptoAttributeTest, ReadsWhatWeCanUseAndWritesItBack)
{
    const CryptoCase &row = GetParam();
    const std::optional<SdesKey> key = TarvikSip::parseCryptoAttribute(withKey(row.value));
    ASSERT_EQ(key.has_value(), row.suite.has_value()) << withKey(row.value);
    // Rows without a suite end here; the check above has already confirmed that the value was
    // refused.
    if (!key)
        return;
    EXPECT_EQ(key->suite, *row.suite);
    EXPECT_EQ(key->tag, row.tag);
    EXPECT_EQ(key->key, exampleKey());
    EXPECT_EQ(TarvikSip::cryptoAttribute(*key), withKey(row.written));
}

// Some rows sit on either side of a limit. A tag of nine digits is read and one of ten is refused;
// KDR=0 passes and KDR=10 does not; UNENCRYPTED_SRTCP is tolerated but UNENCRYPTED_SRTP is not.
// The key in KeyTooShort has the usual 40 characters, but its padding leaves 28 bytes instead of
// 30, so a check of the text length alone would miss it.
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
    // The first entry names a suite that is not supported and is skipped. Of the two usable ones
    // the earlier wins, although the later has the longer authentication tag: the caller's order
    // decides, not strength.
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

// ---- A fresh key --------------------------------------------------------

int failingBytes(unsigned char *, int)
{
    // OpenSSL reads 1 as success, so 0 reports that no bytes were produced. The buffer is left as
    // it was.
    return 0;
}

int failingStatus()
{
    // A status of 0 tells OpenSSL that the generator is not seeded.
    return 0;
}

// While it lives, OpenSSL's random generator fails.
struct FailingRandom
{
    // OpenSSL keeps the pointer and not a copy, so method has to live as long as it is installed.
    // The setting is process-wide: everything that draws from OpenSSL's generator meanwhile is
    // affected.
    FailingRandom() { RAND_set_rand_method(&method); }
    // Puts back OpenSSL's built-in method, not whatever was installed before, so these objects
    // must not be nested.
    ~FailingRandom() { RAND_set_rand_method(RAND_OpenSSL()); }
    // A copy's destructor would bring the working generator back while the first object is still
    // alive.
    FailingRandom(const FailingRandom &) = delete;
    FailingRandom &operator=(const FailingRandom &) = delete;

    // The slots are seed, bytes, cleanup, add, pseudorand and status. Both ways of asking for
    // bytes fail; the null entries are optional hooks. As a member it is initialised before the
    // constructor body hands out its address.
    RAND_METHOD method{nullptr, failingBytes, nullptr, nullptr, failingBytes, failingStatus};
};

TEST(Sdes, KeysAreFreshAndNoneWhenTheGeneratorFails)
{
    const std::optional<MasterKey> first = TarvikSip::randomMasterKey();
    const std::optional<MasterKey> second = TarvikSip::randomMasterKey();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_NE(*first, MasterKey{});
    {
        // The inner scope ends the failure before the last check, which needs the real generator
        // again, as do the tests that run afterwards.
        const FailingRandom failing;
        EXPECT_FALSE(TarvikSip::randomMasterKey()) << "a key was made without randomness";
    }
    EXPECT_TRUE(TarvikSip::randomMasterKey()) << "the generator did not come back";
}

// ---- Packets between the caller and a line ------------------------------

MasterKey freshKey()
{
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns a
    // key. A failure is therefore recorded with EXPECT, and a default key is returned so that the
    // caller can carry on.
    const std::optional<MasterKey> key = TarvikSip::randomMasterKey();
    EXPECT_TRUE(key);
    return key.value_or(MasterKey{});
}

// The fixed RTP header without contributing sources or extension, as rtpPacket() builds it.
constexpr std::size_t HeaderBytes = 12;
constexpr std::size_t PayloadBytes = 160;

// Owns one libre SRTP context, the far end that the session under test is checked against. The key
// is the master key and salt run together, as in MasterKey. One context serves one direction here:
// tests either encrypt with it or decrypt with it.
struct Srtp
{
    explicit Srtp(SrtpSuite suite, const MasterKey &key)
    {
        const enum srtp_suite libreSuite = suite == SrtpSuite::AesCm128Sha1Tag80 ? SRTP_AES_CM_128_HMAC_SHA1_80
                                                                                 : SRTP_AES_CM_128_HMAC_SHA1_32;
        // EXPECT and not ASSERT, because a constructor cannot use gtest's fatal checks. After a
        // failure the test goes on and context may be null.
        EXPECT_EQ(srtp_alloc(&context, libreSuite, key.data(), key.size(), 0), 0);
    }
    ~Srtp() { mem_deref(context); }
    // A copy would release the same reference a second time.
    Srtp(const Srtp &) = delete;
    Srtp &operator=(const Srtp &) = delete;

    struct srtp *context = nullptr;
};

constexpr uint32_t CallerSsrc = 0x42;

// Builds a plain RTP packet of 172 bytes. Sequence and SSRC are in network byte order: 1000
// becomes 0x03 0xE8. The timestamp stays zero. The payload counts up from the low byte of the
// sequence number, so neighbouring packets differ in content and one cannot be mistaken for the
// other.
std::vector<uint8_t> rtpPacket(uint16_t sequence, uint32_t ssrc = CallerSsrc)
{
    std::vector<uint8_t> packet(HeaderBytes + PayloadBytes);
    // RTP version 2, with no padding, extension or contributing sources.
    packet[0] = 0x80;
    packet[1] = 8;
    packet[2] = uint8_t(sequence >> 8);
    packet[3] = uint8_t(sequence);
    for (int i = 0; i < 4; ++i)
        packet[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    for (std::size_t i = 0; i < PayloadBytes; ++i)
        packet[HeaderBytes + i] = uint8_t(sequence + i);
    return packet;
}

std::vector<uint8_t> bytesOf(const struct mbuf *buffer)
{
    // An mbuf's current content runs from pos to end, so a step that moves either of them changes
    // what is returned.
    return {buffer->buf + buffer->pos, buffer->buf + buffer->end};
}

// A packet as it goes through step, which gets an mbuf positioned at its header.
template<typename Step>
std::pair<bool, std::vector<uint8_t>> through(const std::vector<uint8_t> &packet, Step step)
{
    // The spare 64 bytes leave room for the authentication tag that encryption appends.
    struct mbuf *buffer = mbuf_alloc(packet.size() + 64);
    mbuf_write_mem(buffer, packet.data(), packet.size());
    // Writing moved pos to the end of the packet; libre's SRTP functions expect it at the RTP
    // header.
    buffer->pos = 0;
    const bool passed = step(buffer);
    // The bytes are copied out before the buffer is released. They are returned even when the step
    // failed, so callers must look at the flag before they rely on them.
    std::pair<bool, std::vector<uint8_t>> result{passed, bytesOf(buffer)};
    mem_deref(buffer);
    return result;
}

// The context keeps the stream's rollover count between calls, so packets are to be protected in
// the order the caller would send them.
std::vector<uint8_t> protectedBy(struct srtp *context, const std::vector<uint8_t> &packet)
{
    return through(packet, [&](struct mbuf *buffer) { return srtp_encrypt(context, buffer) == 0; }).second;
}

// What the line makes of a packet: opened, or nothing when it refuses it.
std::optional<std::vector<uint8_t>> openedBy(SrtpSession &line, std::vector<uint8_t> packet)
{
    // unprotect works in place, which is why the packet is taken by value: the sender's bytes stay
    // intact and the same packet can be offered again as a replay.
    const std::optional<std::size_t> length = line.unprotect(packet.data(), packet.size());
    if (!length)
        return std::nullopt;
    // The opened packet is shorter, since the authentication tag is no longer part of it.
    packet.resize(*length);
    return packet;
}

// What happens to a packet between the caller and the line. OtherKey is the exception: it alters
// no bytes but makes the caller protect with a key the line does not have.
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
    const MasterKey callerKey = freshKey();
    MasterKey otherKey = callerKey;
    // One flipped bit is enough to make a different key, so a comparison or derivation that
    // skipped the first byte would show.
    otherKey[0] ^= 1;
    // The first key protects what the line sends and the second opens what it receives. They
    // differ here, so a session that mixed up its directions would refuse the untouched packets.
    const std::unique_ptr<SrtpSession> line = SrtpSession::create(row.suite, freshKey(), callerKey);
    ASSERT_TRUE(line);
    Srtp caller(row.suite, row.change == OnTheWay::OtherKey ? otherKey : callerKey);

    const std::vector<uint8_t> plain = rtpPacket(1000);
    std::vector<uint8_t> sent = protectedBy(caller.context, plain);
    // The protected packet is longer by its tag, so only the part as long as the plain one is
    // compared. SRTP leaves the header readable, so the difference has to come from the payload.
    ASSERT_NE(std::vector<uint8_t>(sent.begin(), sent.begin() + plain.size()), plain) << "the payload went in clear";
    switch (row.change) {
    case OnTheWay::PayloadAltered:
        sent[HeaderBytes + 5] ^= 0x01;
        break;
    case OnTheWay::TagAltered:
        // The tag is the last thing in the packet, so its final byte is part of it in both suites.
        sent.back() ^= 0x80;
        break;
    case OnTheWay::HeaderAltered:
        // 1000 ends in 0xE8, which becomes 0xE9, so the packet now claims to be 1001. The header
        // travels in clear but is covered by the tag.
        sent[3] ^= 0x01; // the sequence number
        break;
    case OnTheWay::Truncated:
        // Leaves 14 bytes, a whole header but too few for the 10-byte tag of this suite. The
        // length has to be checked before a tag is looked for.
        sent.resize(HeaderBytes + 2);
        break;
    default:
        break;
    }
    const std::optional<std::vector<uint8_t>> opened = openedBy(*line, sent);
    EXPECT_EQ(opened.has_value(), row.accepted);
    // The content is compared only for rows that should open; a missing packet has already been
    // reported above.
    if (row.accepted && opened) {
        EXPECT_EQ(*opened, plain);
    }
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
    const MasterKey callerKey = freshKey();
    const std::unique_ptr<SrtpSession> line = SrtpSession::create(SrtpSuite::AesCm128Sha1Tag80, freshKey(), callerKey);
    ASSERT_TRUE(line);
    Srtp caller(SrtpSuite::AesCm128Sha1Tag80, callerKey);
    std::vector<std::vector<uint8_t>> sent;
    // All three are protected in sending order first; only their arrival is shuffled below.
    for (uint16_t sequence = 1; sequence <= 3; ++sequence)
        sent.push_back(protectedBy(caller.context, rtpPacket(sequence)));

    // The numbers are indexes into sent, so packets 1, 3 and 2 arrive and are taken. Packet 2 is
    // late but new. Then 3 and 1 come again and are refused, one being the newest packet and the
    // other an older one.
    const std::vector<std::pair<int, bool>> arrivals{{0, true}, {2, true}, {1, true}, {2, false}, {0, false}};
    for (const auto &[index, taken] : arrivals) {
        EXPECT_EQ(openedBy(*line, sent[index]).has_value(), taken) << "packet " << index + 1;
    }
}

// What the line sends opens with its key and no other.
TEST(Srtp, TheCallerOpensWhatTheLineSends)
{
    const MasterKey lineKey = freshKey();
    const std::unique_ptr<SrtpSession> line = SrtpSession::create(SrtpSuite::AesCm128Sha1Tag32, lineKey, freshKey());
    ASSERT_TRUE(line);
    const std::vector<uint8_t> plain = rtpPacket(7);
    std::vector<uint8_t> sent = plain;
    // protect writes the tag behind the packet in the same buffer, so there must be
    // MaxTrailerBytes of room beyond the length passed to it. The result is then cut to the length
    // it reports: 172 + 4 = 176 bytes here.
    sent.resize(plain.size() + SrtpSession::MaxTrailerBytes);
    const std::optional<std::size_t> length = line->protect(sent.data(), plain.size());
    ASSERT_TRUE(length);
    sent.resize(*length);
    EXPECT_EQ(sent.size(), plain.size() + 4) << "an _32 suite appends a 4-byte tag";

    Srtp caller(SrtpSuite::AesCm128Sha1Tag32, lineKey);
    const auto [opened, received] = through(
        sent, [&](struct mbuf *buffer) { return srtp_decrypt(caller.context, buffer) == 0; });
    EXPECT_TRUE(opened);
    EXPECT_EQ(received, plain);
    // Without this, a session that ignored the key it was given could still pass if libre accepted
    // anything. A fresh context also rules out that the refusal is merely a replay.
    Srtp stranger(SrtpSuite::AesCm128Sha1Tag32, freshKey());
    EXPECT_FALSE(through(sent, [&](struct mbuf *buffer) { return srtp_decrypt(stranger.context, buffer) == 0; }).first);
}

// ---- Forged packets between genuine ones --------------------------------

// Someone on the path sees the caller's address, port and SSRC, and sends a
// packet of its own with them: it has no key, so its tag is a guess.
struct ForgeryCase
{
    const char *name;
    uint16_t firstSequence; // the caller's first packet
    int forgedAfter; // genuine packets sent before the forged ones
    uint16_t forgedSequence;
    uint32_t forgedSsrc = CallerSsrc;
    int forgedCount = 1;
};

void PrintTo(const ForgeryCase &row, std::ostream *out)
{
    *out << row.name;
}

class SrtpForgeryTest : public testing::TestWithParam<ForgeryCase>
{
};

// Ten bytes of tag make the packet 182 bytes long, the same as a genuine one in the _80 suite, so
// it cannot be turned away for its length alone. variant changes both payload and tag, so the
// packets of a burst differ from each other.
std::vector<uint8_t> forged(uint16_t sequence, uint32_t ssrc, int variant)
{
    std::vector<uint8_t> packet = rtpPacket(sequence, ssrc);
    for (std::size_t i = HeaderBytes; i < packet.size(); ++i)
        packet[i] = uint8_t(i * 7 + variant);
    packet.resize(packet.size() + 10, uint8_t(0xA5 ^ variant)); // a guessed tag
    return packet;
}

// The forged packets are refused and change nothing: the caller's stream
// goes on, every genuine packet opened once, in order, none refused.
TEST_P(SrtpForgeryTest, TheCallersStreamGoesOn)
{
    const ForgeryCase &row = GetParam();
    const MasterKey callerKey = freshKey();
    const std::unique_ptr<SrtpSession> line = SrtpSession::create(SrtpSuite::AesCm128Sha1Tag80, freshKey(), callerKey);
    ASSERT_TRUE(line);
    Srtp caller(SrtpSuite::AesCm128Sha1Tag80, callerKey);
    // Must stay above the largest forgedAfter, which is 8, or a row would send no genuine packet
    // after its forgery and prove nothing.
    constexpr int Genuine = 12;
    for (int sent = 0; sent < Genuine; ++sent) {
        if (sent == row.forgedAfter) {
            for (int variant = 0; variant < row.forgedCount; ++variant) {
                // The cast keeps the sequence number in 16 bits, as in the header.
                EXPECT_FALSE(openedBy(*line, forged(uint16_t(row.forgedSequence + variant), row.forgedSsrc, variant)))
                    << "forged packet " << variant << " was taken";
            }
        }
        // Sequence numbers wrap as in a real stream: from 65530, the seventh packet is 65536,
        // which becomes 0.
        const std::vector<uint8_t> plain = rtpPacket(uint16_t(row.firstSequence + sent));
        const std::optional<std::vector<uint8_t>> opened = openedBy(*line, protectedBy(caller.context, plain));
        ASSERT_TRUE(opened) << "genuine packet " << sent << " (sequence " << uint16_t(row.firstSequence + sent)
                            << ") refused after the forgery";
        EXPECT_EQ(*opened, plain);
    }
}

// A receiver guesses the rollover from the nearest distance, and less than 32768 ahead counts as
// newer. In FarAheadSequence the last genuine packet is 1003, so 31000 is 29997 ahead. In
// NextRollover it is 65532, and 100 lies 104 ahead, past the wrap. In FarAheadAcrossRollover eight
// packets have brought the caller to 1, so 20000 is ahead within the new round. NewSsrc begins
// with 3001, a number already used under the caller's own SSRC.
INSTANTIATE_TEST_SUITE_P(Srtp, SrtpForgeryTest,
                         testing::Values(
                             // Would move the index (and the replay window) far ahead: the
                             // caller's next packets would all look old.
                             ForgeryCase{"FarAheadSequence", 1000, 4, 1000 + 30000},
                             // Just behind: read as the next rollover, it would move the
                             // rollover counter, and every later packet would decrypt wrong.
                             ForgeryCase{"NextRollover", 65530, 3, 100},
                             // Across the caller's own rollover.
                             ForgeryCase{"FarAheadAcrossRollover", 65530, 8, 20000},
                             // A burst, each one further ahead.
                             ForgeryCase{"ManyFarAhead", 2000, 5, 2000 + 16000, CallerSsrc, 50},
                             // Before the caller's first packet: it would make the stream.
                             ForgeryCase{"BeforeTheFirstPacket", 5000, 0, 5000 + 30000},
                             // A stream of another SSRC: nothing is made for it either.
                             ForgeryCase{"NewSsrc", 3000, 2, 3001, 0x4243, 20}),
                         [](const testing::TestParamInfo<ForgeryCase> &info) { return std::string(info.param.name); });

// A forged packet for the SSRC a caller moves to next leaves that stream
// unmade: the caller's first packets under it are taken.
TEST(Srtp, ANewStreamIsMadeByItsFirstGenuinePacket)
{
    const MasterKey callerKey = freshKey();
    const std::unique_ptr<SrtpSession> line = SrtpSession::create(SrtpSuite::AesCm128Sha1Tag80, freshKey(), callerKey);
    ASSERT_TRUE(line);
    Srtp caller(SrtpSuite::AesCm128Sha1Tag80, callerKey);
    constexpr uint32_t NextSsrc = 0x77;
    // Had this made the stream at 40000, the genuine 10 would lie more than 32768 behind it and be
    // read as belonging to the next rollover, so its tag would not match.
    EXPECT_FALSE(openedBy(*line, forged(40000, NextSsrc, 0)));
    for (uint16_t sequence = 10; sequence < 15; ++sequence) {
        const std::vector<uint8_t> plain = rtpPacket(sequence, NextSsrc);
        // An empty optional never equals a packet, so this one check covers both a refusal and
        // wrong content.
        EXPECT_EQ(openedBy(*line, protectedBy(caller.context, plain)), plain) << "sequence " << sequence;
    }
}

} // namespace
