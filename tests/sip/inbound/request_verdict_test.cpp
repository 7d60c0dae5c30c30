// What the screen does with a parsed request before any line hears of it:
// strangers refused (their ACK stopped, never answered), cut bodies refused
// and bytes past a body cut off, ACK and CANCEL let through whatever they
// Require, a Require we lack refused with what we lack, OPTIONS answered
// here, in its dialog's transaction or statelessly.
#include "DecodedSip.h"
#include "LibreHandle.h"
#include "RequestVerdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace TarvikSip;
using Action = RequestVerdict::Action;

// Rows name only what they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct VerdictCase
{
    const char *name;
    const char *method = "INVITE";
    bool stranger = false; // the sender is outside sip.allow
    bool inDialog = false; // a To tag
    const char *headers = ""; // each ending in CRLF
    const char *body = "";
    int lengthOverstatement = 0; // Content-Length past the body; -1: no Content-Length
    int lengthUnderstatement = 0; // bytes of the body past its Content-Length
    Action action = Action::Pass;
    uint16_t status = 0;
    const char *reason = "";
    const char *extraHeaders = "";
    std::optional<uint32_t> bodyBytes = std::nullopt;
};

void PrintTo(const VerdictCase &row, std::ostream *out)
{
    *out << row.name;
}

LibreHandle<struct sip_msg> requestOf(const VerdictCase &row)
{
    const std::string method = row.method;
    const std::string body = row.body;
    std::string text = method + " sip:1@127.0.0.1 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKverdict\r\n"
                                "From: <sip:caller@127.0.0.1>;tag=1\r\n"
                                "To: <sip:1@127.0.0.1>" +
        (row.inDialog ? ";tag=2" : "") + "\r\nCall-ID: verdict\r\nCSeq: 1 " + method + "\r\n" + row.headers;
    if (row.lengthOverstatement >= 0)
        text += "Content-Length: " +
            std::to_string(int(body.size()) + row.lengthOverstatement - row.lengthUnderstatement) + "\r\n";
    text += "\r\n" + body;
    return decodedSip(text);
}

class RequestVerdictTest : public testing::TestWithParam<VerdictCase>
{
};

TEST_P(RequestVerdictTest, DecidesBeforeAnyLineHears)
{
    const VerdictCase &row = GetParam();
    const LibreHandle<struct sip_msg> msg = requestOf(row);
    ASSERT_TRUE(msg);
    const RequestVerdict verdict = verdictOn(msg.get(), !row.stranger);

    EXPECT_EQ(int(verdict.action), int(row.action));
    EXPECT_EQ(verdict.refusal.status, row.status);
    EXPECT_EQ(verdict.refusal.reason, row.reason);
    EXPECT_EQ(verdict.extraHeaders, row.extraHeaders);
    EXPECT_EQ(verdict.bodyBytes, row.bodyBytes);
}

constexpr char Offer[] = "v=0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestVerdictTest,
    testing::Values(
        // Strangers, whatever else the request holds.
        VerdictCase{.name = "AStrangersInvite", .stranger = true, .action = Action::RefuseStranger},
        VerdictCase{.name = "TheAckOfOur403", .method = "ACK", .stranger = true, .action = Action::Stop},
        VerdictCase{.name = "AStrangersCutOptionsRequiringWhatWeLack",
                    .method = "OPTIONS",
                    .stranger = true,
                    .headers = "Require: foo\r\n",
                    .lengthOverstatement = 10,
                    .action = Action::RefuseStranger},
        // The body against its Content-Length.
        VerdictCase{.name = "ACutBody",
                    .body = Offer,
                    .lengthOverstatement = 5,
                    .action = Action::Refuse,
                    .status = 400,
                    .reason = "Content-Length 10 maior que o corpo recebido (5 bytes)"},
        VerdictCase{.name = "ACutAck", .method = "ACK", .lengthOverstatement = 1, .action = Action::Stop},
        VerdictCase{.name = "BytesPastTheBody", .body = "v=0\r\nmore", .lengthUnderstatement = 4, .bodyBytes = 5},
        VerdictCase{.name = "AWholeBody", .body = Offer, .bodyBytes = 5},
        VerdictCase{.name = "NoContentLength", .method = "BYE", .inDialog = true, .lengthOverstatement = -1},
        // Require.
        VerdictCase{.name = "RequiringTimer", .headers = "Require: timer\r\n", .bodyBytes = 0},
        VerdictCase{.name = "RequiringWhatWeLackInTwoHeaders",
                    .headers = "Require: 100rel, timer\r\nRequire: foo\r\n",
                    .action = Action::Refuse,
                    .status = 420,
                    .reason = "extensão exigida não suportada: 100rel, foo",
                    .extraHeaders = "Unsupported: 100rel, foo\r\n",
                    .bodyBytes = 0},
        VerdictCase{
            .name = "ACancelRequiringWhatWeLack", .method = "CANCEL", .headers = "Require: foo\r\n", .bodyBytes = 0},
        VerdictCase{.name = "AnAckRequiringWhatWeLack",
                    .method = "ACK",
                    .inDialog = true,
                    .headers = "Require: foo\r\n",
                    .bodyBytes = 0},
        // OPTIONS.
        VerdictCase{
            .name = "OptionsOutOfAnyDialog", .method = "OPTIONS", .action = Action::AnswerStatelessly, .bodyBytes = 0},
        VerdictCase{.name = "OptionsInADialog",
                    .method = "OPTIONS",
                    .inDialog = true,
                    .action = Action::AnswerInDialog,
                    .bodyBytes = 0},
        VerdictCase{.name = "OptionsRequiringWhatWeLack",
                    .method = "OPTIONS",
                    .headers = "Require: foo\r\n",
                    .action = Action::Refuse,
                    .status = 420,
                    .reason = "extensão exigida não suportada: foo",
                    .extraHeaders = "Unsupported: foo\r\n",
                    .bodyBytes = 0}));

} // namespace
