/*
 * Reads and writes the value of an SDP a=crypto line. parseCryptoAttribute splits the text into
 * words and gives tag, suite and key to a strict reader each; if one of them, or a later
 * parameter, is not accepted, the whole line yields nothing. firstUsableKey then simply tries the
 * next offer. cryptoAttribute goes the other way, using the same suite table and prefix, so that
 * what it writes for a suite in the table can be read back here.
 */
#include "SdesKeys.h"

#include "LibreHeaders.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

namespace TarvikSip {

namespace {

// 30 bytes are exactly 40 base64 characters, with no padding.
constexpr std::size_t KeyTextLength = 40;
// Nine digits reach at most 999999999, which fits in 32 bits, so tagOf needs no overflow check
// after from_chars.
constexpr std::size_t MaxTagDigits = 9;
constexpr std::string_view InlinePrefix = "inline:";

// Read in both directions, by suiteOf and suiteName. The names must stay string literals:
// suiteName returns data() as a C string, which needs the terminating zero.
constexpr std::array<std::pair<std::string_view, SrtpSuite>, 2> Suites{{
    {"AES_CM_128_HMAC_SHA1_80", SrtpSuite::AesCm128Sha1Tag80},
    {"AES_CM_128_HMAC_SHA1_32", SrtpSuite::AesCm128Sha1Tag32},
}};

// The words are views into text and live only as long as it does. Runs of blanks count as one: "1
// A\tB" gives "1", "A" and "B".
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        // The last word has no blank after it: find_first_of then gives npos, which min turns into
        // the rest of the text.
        const std::size_t end = std::min(text.find_first_of(" \t"), text.size());
        found.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return found;
}

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::optional<uint32_t> tagOf(std::string_view text)
{
    uint32_t tag = 0;
    if (!allDigits(text) || text.size() > MaxTagDigits)
        return std::nullopt;
    std::from_chars(text.data(), text.data() + text.size(), tag);
    return tag;
}

std::optional<SrtpSuite> suiteOf(std::string_view text)
{
    for (const auto &[name, suite] : Suites) {
        if (name == text)
            return suite;
    }
    return std::nullopt;
}

bool isBase64(char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
}

std::optional<MasterKey> keyOf(std::string_view text)
{
    if (text.size() != KeyTextLength || !std::all_of(text.begin(), text.end(), isBase64))
        return std::nullopt;
    MasterKey key{};
    // length goes in as the room in key and comes out as the bytes decoded; a result other than 30
    // is refused, so no key is left partly filled.
    std::size_t length = key.size();
    if (base64_decode(text.data(), text.size(), key.data(), &length) != 0 || length != key.size())
        return std::nullopt;
    return key;
}

// A lifetime is a packet count, in decimal or as a power of two; we never
// send that many, so it changes nothing.
bool isLifetime(std::string_view text)
{
    return allDigits(text) || (text.starts_with("2^") && allDigits(text.substr(2)));
}

// "inline:KEY" with an optional lifetime. An MKI would have to go in every
// packet, and several keys need one: neither is taken.
std::optional<MasterKey> inlineKeyOf(std::string_view text)
{
    if (!text.starts_with(InlinePrefix) || text.find(';') != std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(InlinePrefix.size());
    // Everything after the first bar must be a lifetime: "KEY|2^20" passes, while "KEY|2^20|1:4"
    // fails, because "20|1:4" is not all digits. Without a bar, substr below takes the whole text.
    const std::size_t bar = text.find('|');
    if (bar != std::string_view::npos && !isLifetime(text.substr(bar + 1)))
        return std::nullopt;
    return keyOf(text.substr(0, bar));
}

// Parameters that leave packets protected as the suite says: a replay
// window hint, the default key derivation rate, and clear SRTCP (the lines
// neither send nor read RTCP).
bool isHarmless(std::string_view parameter)
{
    return parameter == "UNENCRYPTED_SRTCP" || parameter == "KDR=0" ||
        (parameter.starts_with("WSH=") && allDigits(parameter.substr(4)));
}

} // namespace

const char *suiteName(SrtpSuite suite)
{
    for (const auto &[name, known] : Suites) {
        if (known == suite)
            return name.data();
    }
    // Reached by a suite that is not in Suites: a new SrtpSuite value needs its entry there, or
    // cryptoAttribute writes a line with no suite name.
    return "";
}

std::optional<SdesKey> parseCryptoAttribute(std::string_view value)
{
    const std::vector<std::string_view> parts = words(value);
    // The size test comes first because begin() + 3 is valid only with three words or more. An
    // unknown parameter rejects the line, since it might change how packets are protected.
    if (parts.size() < 3 || !std::all_of(parts.begin() + 3, parts.end(), isHarmless))
        return std::nullopt;
    const std::optional<uint32_t> tag = tagOf(parts[0]);
    const std::optional<SrtpSuite> suite = suiteOf(parts[1]);
    const std::optional<MasterKey> key = inlineKeyOf(parts[2]);
    if (!tag || !suite || !key)
        return std::nullopt;
    return SdesKey{*tag, *suite, *key};
}

std::optional<SdesKey> firstUsableKey(const std::vector<std::string> &values)
{
    for (const std::string &value : values) {
        if (std::optional<SdesKey> key = parseCryptoAttribute(value))
            return key;
    }
    return std::nullopt;
}

std::string cryptoAttribute(const SdesKey &key)
{
    std::array<char, KeyTextLength + 1> text{};
    // The room goes in and the count written comes out: 30 bytes become 40 characters, which
    // always fit. The string below is built from that count, not up to a terminating zero.
    std::size_t length = text.size();
    base64_encode(key.key.data(), key.key.size(), text.data(), &length);
    return std::to_string(key.tag) + ' ' + suiteName(key.suite) + ' ' + std::string(InlinePrefix) +
        std::string(text.data(), length);
}

std::optional<MasterKey> randomMasterKey()
{
    MasterKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return std::nullopt;
    return key;
}

} // namespace TarvikSip
