// Where an INVITE hunts, decided from a parsed request and the ports as they
// stand, before anything is sent: the ports a request-URI user names (a
// registered card's, a number's, or one port's), the idle ones of them
// lowest first, and the refusals before the board hears of the call, in the
// order they are checked. And what an OPTIONS out of any dialog answers of
// the same ports, for a balancer: 200 while one is free, 503 otherwise.
#include "HuntTargets.h"
#include "DecodedSip.h"
#include "LibreHandle.h"
#include "OptionsAnswer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using namespace TarvikSip;

// Rows name only what they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The board: ports 1 to 5 are SIP lines, 6 is not, and none past it. Ports 2
// and 3 answer to 100, port 4 to 2 (a number that is also a port's), and the
// card registered as acme holds ports 1 and 3.
constexpr std::array<const char *, 6> Numbers = {"", "", "100", "100", "2", ""};
constexpr int NoSipLine = 6;
constexpr std::array<int, 2> AcmePorts = {1, 3};

struct HuntCase
{
    const char *name;
    const char *user; // of the request-URI
    std::vector<int> busy; // ports with a call
    const char *headers = ""; // each ending in CRLF
    bool withoutContact = false;
    bool stopped = false;
    uint16_t status = 0; // of the refusal; 0: it hunts
    const char *reason = nullptr; // the refusal's, when it matters
    std::vector<int> idlePorts = {};
    uint32_t sessionSeconds = 0; // the interval taken; 0: none
};

void PrintTo(const HuntCase &row, std::ostream *out)
{
    *out << row.name;
}

HuntPorts boardWith(const std::vector<int> &busy, bool stopped)
{
    HuntPorts ports;
    ports.lines.resize(NoSipLine + 1);
    for (int port = 1; port < NoSipLine; ++port) {
        const bool hasCall = std::find(busy.begin(), busy.end(), port) != busy.end();
        ports.lines[std::size_t(port)] = HuntLine{hasCall ? CallState::Up : CallState::Idle,
                                                  Numbers[std::size_t(port)]};
    }
    ports.cards.push_back({"acme", AcmePorts});
    ports.stopped = stopped;
    return ports;
}

LibreHandle<struct sip_msg> inviteTo(const HuntCase &row)
{
    const std::string user = std::string(row.user) + (*row.user ? "@" : "");
    const std::string text = "INVITE sip:" + user + "127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKhunt\r\n"
                             "From: <sip:caller@127.0.0.1>;tag=1\r\n"
                             "To: <sip:" + user + "127.0.0.1>\r\n"
                             "Call-ID: hunt\r\n"
                             "CSeq: 1 INVITE\r\n" +
        (row.withoutContact ? "" : "Contact: <sip:caller@127.0.0.1:5070>\r\n") + row.headers +
        "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    return decodedSip(text);
}

class HuntTargetsTest : public testing::TestWithParam<HuntCase>
{
};

TEST_P(HuntTargetsTest, RingsTheIdlePortsNamedOrRefuses)
{
    const HuntCase &row = GetParam();
    const LibreHandle<struct sip_msg> msg = inviteTo(row);
    ASSERT_TRUE(msg);
    const HuntTargets targets = huntTargets(msg.get(), boardWith(row.busy, row.stopped));

    EXPECT_EQ(targets.refusal.status, row.status) << targets.refusal.reason;
    if (row.reason) {
        EXPECT_EQ(targets.refusal.reason, row.reason);
    }
    if (row.status == 0) {
        EXPECT_EQ(targets.idlePorts, row.idlePorts);
        EXPECT_EQ(targets.interval ? targets.interval->seconds : 0, row.sessionSeconds);
    }
    EXPECT_EQ(targets.extraHeaders, row.status == 422 ? "Min-SE: 90\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HuntTargetsTest,
    testing::Values(
        // What a user names.
        HuntCase{.name = "APortByItsNumber", .user = "1", .idlePorts = {1}},
        HuntCase{.name = "UpToFourDigits", .user = "0005", .idlePorts = {5}},
        HuntCase{.name = "ANumberBeforeThePortOfThatNumber", .user = "2", .idlePorts = {4}},
        HuntCase{.name = "EveryPortOfANumberLowestFirst", .user = "100", .idlePorts = {2, 3}},
        HuntCase{.name = "ARegisteredCardsPorts", .user = "acme", .idlePorts = {1, 3}},
        HuntCase{.name = "OnlyTheIdleOnes", .user = "100", .busy = {2}, .idlePorts = {3}},
        // 404: nothing named.
        HuntCase{.name = "APortWithoutASipLine",
                 .user = "6",
                 .status = 404,
                 .reason = "\"6\" não é uma porta, um número ou um usuário registrado desta placa"},
        HuntCase{.name = "APortPastTheBoard", .user = "7", .status = 404},
        HuntCase{.name = "FiveDigits", .user = "00001", .status = 404},
        HuntCase{.name = "NoUser",
                 .user = "",
                 .status = 404,
                 .reason = "\"\" não é uma porta, um número ou um usuário registrado desta placa"},
        HuntCase{.name = "ACallersTextShownSafe",
                 .user = "a%22;b",
                 .status = 404,
                 .reason = "\"a?22?b\" não é uma porta, um número ou um usuário registrado desta placa"},
        // 486: all busy.
        HuntCase{.name = "TheOnePortBusy",
                 .user = "5",
                 .busy = {5},
                 .status = 486,
                 .reason = "a porta 5 já tem uma chamada"},
        HuntCase{.name = "EveryPortOfTheNumberBusy",
                 .user = "100",
                 .busy = {2, 3},
                 .status = 486,
                 .reason = "as 2 linhas de \"100\" estão ocupadas"},
        // The session interval, checked once a port is free.
        HuntCase{.name = "ShortSessionExpires",
                 .user = "1",
                 .headers = "Session-Expires: 89\r\n",
                 .status = 422,
                 .reason = "Session-Expires de 89 s, abaixo do mínimo"},
        HuntCase{.name = "TheShortestSessionExpiresTaken",
                 .user = "1",
                 .headers = "Session-Expires: 90;refresher=uac\r\n",
                 .idlePorts = {1},
                 .sessionSeconds = 90},
        HuntCase{.name = "BusyBeforeShortSessionExpires",
                 .user = "1",
                 .busy = {1},
                 .headers = "Session-Expires: 30\r\n",
                 .status = 486},
        // The request itself, and the driver, before any port.
        HuntCase{.name = "NoContact", .user = "1", .withoutContact = true, .status = 400},
        HuntCase{.name = "NoContactToNothing", .user = "9", .withoutContact = true, .status = 400},
        HuntCase{.name = "Stopping",
                 .user = "9",
                 .withoutContact = true,
                 .stopped = true,
                 .status = 480,
                 .reason = "o driver está parando"}));

struct OptionsCase
{
    const char *name;
    const char *user; // of the request-URI
    std::vector<int> busy; // ports with a call
    bool stopped = false;
    uint16_t status = 200;
    uint32_t retryAfterSeconds = 0;
};

void PrintTo(const OptionsCase &row, std::ostream *out)
{
    *out << row.name;
}

constexpr uint32_t Busy = OptionsAnswer::BusyRetrySeconds;
constexpr uint32_t Stopping = OptionsAnswer::StoppingRetrySeconds;

LibreHandle<struct sip_msg> optionsTo(const char *user)
{
    const std::string target = std::string(user) + (*user ? "@" : "") + "127.0.0.1:5060";
    return decodedSip("OPTIONS sip:" + target + " SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKprobe\r\n"
                      "From: <sip:dispatcher@127.0.0.1>;tag=1\r\n"
                      "To: <sip:" + target + ">\r\n"
                      "Call-ID: probe\r\n"
                      "CSeq: 1 OPTIONS\r\n"
                      "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
}

class OptionsAnswerTest : public testing::TestWithParam<OptionsCase>
{
};

TEST_P(OptionsAnswerTest, AnswersForTheLinesNamed)
{
    const OptionsCase &row = GetParam();
    const LibreHandle<struct sip_msg> msg = optionsTo(row.user);
    ASSERT_TRUE(msg);
    const OptionsAnswer answer = optionsAnswer(msg.get(), boardWith(row.busy, row.stopped));

    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.retryAfterSeconds, row.retryAfterSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsAnswerTest,
    testing::Values(
        // A dispatcher's probe names no user: every SIP line counts, and
        // port 6, no SIP line, is never one.
        OptionsCase{.name = "NoUserOneLineFree", .user = "", .busy = {1, 2, 4, 5}},
        OptionsCase{.name = "NoUserEveryLineBusy",
                    .user = "",
                    .busy = {1, 2, 3, 4, 5},
                    .status = 503,
                    .retryAfterSeconds = Busy},
        // A user that names nothing stands for every line too.
        OptionsCase{.name = "AnUnknownUserAnyLineFree", .user = "sipsak", .busy = {1, 2, 3, 4}},
        OptionsCase{.name = "APortWithoutASipLine", .user = "6", .busy = {1, 2, 3, 4}},
        OptionsCase{.name = "AnUnknownUserEveryLineBusy",
                    .user = "7",
                    .busy = {1, 2, 3, 4, 5},
                    .status = 503,
                    .retryAfterSeconds = Busy},
        // A user that names ports: only those count.
        OptionsCase{.name = "OneOfTheNumbersPortsFree", .user = "100", .busy = {2}},
        OptionsCase{.name = "TheNumbersPortsBusyOthersFree",
                    .user = "100",
                    .busy = {2, 3},
                    .status = 503,
                    .retryAfterSeconds = Busy},
        OptionsCase{.name = "TheCardsPortsBusyOthersFree",
                    .user = "acme",
                    .busy = {1, 3},
                    .status = 503,
                    .retryAfterSeconds = Busy},
        OptionsCase{
            .name = "ThePortByItsNumberBusy", .user = "5", .busy = {5}, .status = 503, .retryAfterSeconds = Busy},
        OptionsCase{.name = "ANumberBeforeThePortOfThatNumber", .user = "2", .busy = {2}},
        // A stopping driver takes no call, free lines or not.
        OptionsCase{
            .name = "StoppingNoUser", .user = "", .stopped = true, .status = 503, .retryAfterSeconds = Stopping},
        OptionsCase{.name = "StoppingAFreePortNamed",
                    .user = "1",
                    .stopped = true,
                    .status = 503,
                    .retryAfterSeconds = Stopping}));

} // namespace
