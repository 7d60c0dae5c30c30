// What the SIP lines read from a caller's text: the addressed port, INFO
// digits, and the caller's name as the board may show it.
#include "CallerText.h"

#include <gtest/gtest.h>

using namespace TarvikSip;

namespace {

TEST(CallerText, RequestUserIsAPortNumberOrNothing)
{
    // Leading zeros are dropped, so "0042" is 42, but five digits are refused. A sign, space or
    // letter refuses the whole text instead of ending the number.
    const std::pair<const char *, std::optional<int>> cases[] = {
        {"7", 7},
        {"480", 480},
        {"0042", 42},
        {"", std::nullopt},
        {"12345", std::nullopt},
        {"+7", std::nullopt},
        {"7a", std::nullopt},
        {"uA", std::nullopt},
        {"-1", std::nullopt},
        {" 7", std::nullopt},
    };
    for (const auto &[user, port] : cases)
        EXPECT_EQ(portOfRequestUser(user), port) << '"' << user << '"';
}

TEST(CallerText, InfoBodiesGiveOneDigit)
{
    struct InfoCase
    {
        // A view with its own length can hold a NUL, as the 8-byte "Signal=" row does.
        std::string_view body;
        bool dtmfRelay;
        std::optional<char> digit;
    };
    // With dtmfRelay the digit is the Signal value, wherever its line stands and whatever the
    // key's case; 10 means '*' and 11 '#'. Without it the body itself is the digit.
    const InfoCase cases[] = {
        {"Signal=5\r\nDuration=160\r\n", true, '5'},
        {"Duration=250\r\nsignal = #\r\n", true, '#'},
        {"Signal=10\r\n", true, '*'},
        {"Signal=11", true, '#'},
        {"Signal=d\r\n", true, 'D'},
        {"Signal=55\r\n", true, std::nullopt},
        {"Signal=\r\n", true, std::nullopt},
        {"Duration=160\r\n", true, std::nullopt},
        {std::string_view("Signal=\0", 8), true, std::nullopt},
        {"", true, std::nullopt},
        {"9\r\n", false, '9'},
        {"x", false, std::nullopt},
    };
    for (const InfoCase &info : cases)
        EXPECT_EQ(digitOfInfo(info.body, info.dtmfRelay), info.digit) << '"' << info.body << '"';
}

TEST(CallerText, PeerTextKeepsOnlyHarmlessCharacters)
{
    EXPECT_EQ(shownPeer("uA", "127.0.0.1"), "uA@127.0.0.1");
    EXPECT_EQ(shownPeer("alice+1", "[::1]"), "alice+1@[::1]");
    // Each refused byte becomes one '?', so "$(" gives two, and the two-byte é below does as well.
    EXPECT_EQ(shownPeer("$(rm -rf ~)", "a;b"), "??rm?-rf???@a?b");
    EXPECT_EQ(shownPeer("line\r\nFake: 1", "h\xc3\xa9"), "line??Fake:?1@h??");
    // The limit covers the joined text: 100 + 1 + 4 characters are cut to 64.
    EXPECT_EQ(shownPeer(std::string(100, 'x'), "host").size(), 64u);
}

} // namespace
