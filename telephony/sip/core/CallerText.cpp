/*
 * Turns bytes a caller chose into bounded values and text fit to show. Two functions parse: a
 * request's user part into a port number, and an INFO body into one digit, both giving nullopt for
 * what does not fit. The others build text: shownPeer and shownWord share appendShown and its
 * short list of ASCII characters, while shownName walks UTF-8 one sequence at a time. No state is
 * kept between calls.
 */
#include "CallerText.h"

#include "AsciiCase.h"
#include "Trimmed.h"

#include <algorithm>
#include <cctype>

namespace TarvikSip {

namespace {

constexpr std::size_t MaxPortDigits = 4;
constexpr std::size_t MaxPeerChars = 64;
constexpr std::size_t MaxNameChars = 128;
constexpr char Unshown = '?';

bool isAsciiDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

// The two-character codes are matched before the length test, which would refuse them. Letters are
// taken in either case: "a" gives 'A'.
std::optional<char> digitOfSignal(std::string_view value)
{
    if (value == "10")
        return '*';
    if (value == "11")
        return '#';
    if (value.size() != 1)
        return std::nullopt;
    const char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(value.front())));
    if (isAsciiDigit(ch) || ch == '*' || ch == '#' || (ch >= 'A' && ch <= 'D'))
        return ch;
    return std::nullopt;
}

bool isShownAsIs(char ch)
{
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_' || ch == '+' ||
        ch == ':' || ch == '[' || ch == ']';
}

// The limit is on the whole text, not on this part, so a host gets only what the user left: after
// 60 characters of user and the '@', 3 of the host fit.
void appendShown(std::string &text, std::string_view part)
{
    for (char ch : part) {
        if (text.size() == MaxPeerChars)
            return;
        // isalnum follows the locale and may accept bytes from 0x80 up, hence the second test.
        text += isShownAsIs(ch) && static_cast<unsigned char>(ch) < 0x80 ? ch : Unshown;
    }
}

// How long the UTF-8 sequence starting with this byte is; 0 for a byte no
// sequence starts with.
std::size_t sequenceLength(unsigned char first)
{
    if (first < 0x80)
        return 1;
    if (first >= 0xC2 && first < 0xE0)
        return 2;
    if (first >= 0xE0 && first < 0xF0)
        return 3;
    if (first >= 0xF0 && first < 0xF5)
        return 4;
    return 0;
}

// The length of the UTF-8 sequence text starts with, and its code point;
// 0 when it is none (a stray byte, a cut or overlong one, a surrogate).
std::size_t utf8Sequence(std::string_view text, char32_t &codePoint)
{
    const std::size_t length = sequenceLength(static_cast<unsigned char>(text.front()));
    if (length == 0 || length > text.size())
        return 0;
    // Keeps the payload bits of the first byte: for length 3 the mask is 0x7F >> 3 = 0x0F, so 0xE2
    // gives 2. Each byte after it adds 6 bits.
    codePoint = static_cast<unsigned char>(text.front()) & (length == 1 ? 0x7F : 0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. E0 80 80 decodes to
    // 0, below 0x800, and is refused as overlong.
    constexpr char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < Smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool isControl(char32_t codePoint)
{
    return (codePoint < 0x20 && codePoint != '\t') || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 ||
        codePoint == 0x2029 || (codePoint >= 0x202A && codePoint <= 0x202E) ||
        (codePoint >= 0x2066 && codePoint <= 0x2069);
}

} // namespace

std::optional<int> portOfRequestUser(std::string_view user)
{
    // Four digits at most also keep the sum below from overflowing. Leading zeros are accepted:
    // "0012" is port 12.
    if (user.empty() || user.size() > MaxPortDigits)
        return std::nullopt;
    int port = 0;
    for (char ch : user) {
        if (!isAsciiDigit(ch))
            return std::nullopt;
        port = port * 10 + (ch - '0');
    }
    return port;
}

std::optional<char> digitOfInfo(std::string_view body, bool dtmfRelay)
{
    if (!dtmfRelay)
        return digitOfSignal(trimmed(body.substr(0, body.find('\n'))));
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        const std::string_view line = body.substr(0, end);
        const std::size_t equals = line.find('=');
        // The first Signal line decides: if its value is no digit, the lines after it are not
        // tried.
        if (equals != std::string_view::npos && equalsIgnoringCase(trimmed(line.substr(0, equals)), "signal"))
            return digitOfSignal(trimmed(line.substr(equals + 1)));
        if (end == std::string_view::npos)
            break;
        body.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string shownWord(std::string_view word)
{
    std::string text;
    appendShown(text, word);
    return text;
}

std::string shownPeer(std::string_view user, std::string_view host)
{
    std::string text;
    appendShown(text, user);
    if (text.size() < MaxPeerChars)
        text += '@';
    appendShown(text, host);
    return text;
}

std::string shownName(std::string_view text)
{
    std::string shown;
    std::size_t characters = 0;
    while (!text.empty()) {
        // Tested only while text is left, so a name of exactly 128 characters gets no dots.
        if (characters == MaxNameChars)
            return shown + "...";
        char32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text, codePoint);
        if (length == 0 || isControl(codePoint))
            shown += Unshown;
        else
            shown.append(text.substr(0, length));
        text.remove_prefix(std::max<std::size_t>(length, 1));
        ++characters;
    }
    return shown;
}

} // namespace TarvikSip
