// SRTP master keys as SDP carries them (RFC 4568): the value of an
// a=crypto line, read and written. Only what the lines can use is read:
// AES counter mode with HMAC-SHA1, one inline key without MKI, and no
// session parameter that changes how packets are protected.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TarvikSip {

enum class SrtpSuite {
    AesCm128Sha1Tag80, // AES_CM_128_HMAC_SHA1_80
    AesCm128Sha1Tag32, // AES_CM_128_HMAC_SHA1_32
};

// A 16-byte AES key followed by its 14-byte salt.
constexpr std::size_t MasterKeyBytes = 30;
using MasterKey = std::array<uint8_t, MasterKeyBytes>;

struct SdesKey
{
    uint32_t tag = 0;
    SrtpSuite suite = SrtpSuite::AesCm128Sha1Tag80;
    MasterKey key{};

    bool operator==(const SdesKey &) const = default;
};

// The SDP name: "AES_CM_128_HMAC_SHA1_80".
const char *suiteName(SrtpSuite suite);

// "1 AES_CM_128_HMAC_SHA1_80 inline:KEY[|LIFETIME] [PARAM...]", the text
// after "a=crypto:"; nothing when it is malformed or asks for what we lack.
std::optional<SdesKey> parseCryptoAttribute(std::string_view value);

// The first of the offered values we can use, in the caller's order.
std::optional<SdesKey> firstUsableKey(const std::vector<std::string> &values);

// "TAG SUITE inline:KEY", for our a=crypto line.
std::string cryptoAttribute(const SdesKey &key);

// A fresh key from OpenSSL's random generator; nothing when it fails, so
// that no call is ever keyed with a guessable key.
std::optional<MasterKey> randomMasterKey();

} // namespace TarvikSip
