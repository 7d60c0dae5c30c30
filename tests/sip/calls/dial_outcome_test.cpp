// What the console sees of a call out that ended unanswered: each answer's
// E1 state (a number that does not exist, the network failing, the called
// party not taking the call) and its reason, with the status it came with.
#include "DialOutcome.h"

#include "TarvikContract.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace TarvikSip;
namespace E1State = TarvikLib::E1State;

namespace {

// Checks the functions that turn a failed outgoing call into a DialFailure of E1 state, reason and
// SIP status. One table covers refusals by status; the second test covers calls with no final
// answer, where the status is 0, and a 200 whose SDP can't be used.
struct StatusCase
{
    uint16_t status;
    std::int16_t e1State;
    const char *reason;
};

TEST(DialOutcome, EachAnswerHasItsE1State)
{
    // The status class doesn't settle the state: 404, 408 and 486 give three different ones, and
    // 604 parts from 600 and 603. The reasons are compared whole, number included, so rewording
    // one means changing its row.
    const StatusCase cases[] = {
        {404, E1State::Unavailable, "o número não existe (404)"},
        {484, E1State::Unavailable, "o número está incompleto (484)"},
        {604, E1State::Unavailable, "o número não existe em parte alguma (604)"},
        {503, E1State::Congestion, "o caminho está congestionado ou fora de serviço (503)"},
        {500, E1State::Congestion, "erro no servidor do destino (500)"},
        {408, E1State::Congestion, "o caminho não respondeu a tempo (408)"},
        {502, E1State::Congestion, "falha no caminho até o destino (502)"},
        {486, E1State::NotCompleted, "o destino está ocupado (486)"},
        {600, E1State::NotCompleted, "o destino está ocupado em toda parte (600)"},
        {603, E1State::NotCompleted, "o destino recusou a chamada (603)"},
        {480, E1State::NotCompleted, "o destino não está disponível agora (480)"},
        {407, E1State::NotCompleted, "o proxy não aceitou a senha da placa (407)"},
        {403, E1State::NotCompleted, "o destino não completou a chamada (403)"},
        {302, E1State::NotCompleted, "o destino mandou a chamada para outro lugar de novo (302)"},
    };
    // The status is printed on failure because the rows have no names.
    for (const StatusCase &row : cases)
        EXPECT_EQ(refusedDial(row.status), (DialFailure{row.e1State, row.reason, row.status})) << row.status;
}

TEST(DialOutcome, NoAnswerIsCongestionAndOurTimeoutNotCompleted)
{
    EXPECT_EQ(unreachedDial(ETIMEDOUT), (DialFailure{E1State::Congestion, "ninguém respondeu ao INVITE", 0}));
    // Only the state is checked for this error; its wording is left open.
    EXPECT_EQ(unreachedDial(ECONNREFUSED).e1State, E1State::Congestion);
    EXPECT_EQ(unansweredDial(45),
              (DialFailure{E1State::NotCompleted, "ninguém atendeu em 45 s (sip.dial_timeout)", 0}));
    // The argument lands in the middle of the sentence, so it has to read on after "mas" and carry
    // no final stop.
    const DialFailure unusable = unusableAnswer("o 200 OK não traz resposta SDP");
    EXPECT_EQ(unusable.e1State, E1State::NotCompleted);
    EXPECT_EQ(unusable.status, 200);
    EXPECT_EQ(unusable.reason, "o destino atendeu, mas o 200 OK não traz resposta SDP: chamada encerrada com BYE");
}

} // namespace
