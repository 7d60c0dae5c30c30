/*
 * Turns text from a caller into values the line can use: a request's user part into a port, an
 * INFO body into a digit, names and addresses into short plain strings. Both INFO body forms end
 * in digitOfSignal, and both shown strings are built by appendShown. No state is kept between
 * calls.
 */
#include "CallerText.h"

#include "AsciiCase.h"
#include "Trimmed.h"

#include <cctype>

namespace TarvikSip {

namespace {

constexpr std::size_t MaxPortDigits = 4;
constexpr std::size_t MaxPeerChars = 64;

bool isAsciiDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

std::optional<char> digitOfSignal(std::string_view value)
{
    // The signals 10 and 11 stand for star and pound; any other value must be one character, so 12
    // is refused and b becomes B.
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

void appendShown(std::string &text, std::string_view part)
{
    for (char ch : part) {
        // The limit counts the whole text, so user, @ and host share the 64 characters.
        if (text.size() == MaxPeerChars)
            return;
        text += isShownAsIs(ch) && static_cast<unsigned char>(ch) < 0x80 ? ch : '?';
    }
}

} // namespace

std::optional<int> portOfRequestUser(std::string_view user)
{
    // Four digits at most keep the result within 0 to 9999; 0042 gives 42.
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
        // The first signal line decides, even when its value is no digit.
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

} // namespace TarvikSip
