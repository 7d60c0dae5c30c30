/*
 * Each function turns one kind of ending of a call out into a DialFailure: the E1 state, a
 * Portuguese reason and the final status. A refusal is first looked up in a table of known answers
 * and otherwise judged by the range its status falls in. The other endings build the value
 * directly. Nothing is kept between calls, so their order does not matter.
 */
#include "DialOutcome.h"

#include "LibreHeaders.h"
#include "SipMessageText.h"
#include "TarvikContract.h"

#include <cerrno>

namespace TarvikSip {

namespace E1State = TarvikLib::E1State;

namespace {

struct KnownAnswer
{
    uint16_t status;
    std::int16_t e1State;
    const char *reason;
};

constexpr KnownAnswer KnownAnswers[] = {
    {404, E1State::Unavailable, "o número não existe"},
    {410, E1State::Unavailable, "o número deixou de existir"},
    {484, E1State::Unavailable, "o número está incompleto"},
    {604, E1State::Unavailable, "o número não existe em parte alguma"},
    {408, E1State::Congestion, "o caminho não respondeu a tempo"},
    {500, E1State::Congestion, "erro no servidor do destino"},
    {503, E1State::Congestion, "o caminho está congestionado ou fora de serviço"},
    {486, E1State::NotCompleted, "o destino está ocupado"},
    {600, E1State::NotCompleted, "o destino está ocupado em toda parte"},
    {603, E1State::NotCompleted, "o destino recusou a chamada"},
    {480, E1State::NotCompleted, "o destino não está disponível agora"},
    {487, E1State::NotCompleted, "a chamada foi cancelada"},
    {401, E1State::NotCompleted, "o registrador não aceitou a senha da placa"},
    {407, E1State::NotCompleted, "o proxy não aceitou a senha da placa"},
};

std::string withStatus(const std::string &reason, uint16_t status)
{
    return reason + " (" + std::to_string(status) + ")";
}

} // namespace

DialFailure refusedDial(uint16_t status)
{
    // The table goes before the ranges because it overrides them: 408 is Congestion here, while
    // the last return below would make it NotCompleted.
    for (const KnownAnswer &known : KnownAnswers) {
        if (known.status == status)
            return {known.e1State, withStatus(known.reason, status), status};
    }
    if (status < 400)
        return {E1State::NotCompleted, withStatus("o destino mandou a chamada para outro lugar de novo", status),
                status};
    // Statuses outside the table end here or just below: 502 gives Congestion, while 488 or 606
    // gives NotCompleted.
    if (status >= 500 && status < 600)
        return {E1State::Congestion, withStatus("falha no caminho até o destino", status), status};
    return {E1State::NotCompleted, withStatus("o destino não completou a chamada", status), status};
}

DialFailure unreachedDial(int err)
{
    // Both returns leave the status at 0, since no final answer came; only the reason tells a
    // timeout from another error.
    if (err == ETIMEDOUT)
        return {E1State::Congestion, "ninguém respondeu ao INVITE", 0};
    return {E1State::Congestion, "o INVITE não chegou ao destino: " + errorText(err), 0};
}

DialFailure unansweredDial(uint32_t seconds)
{
    return {E1State::NotCompleted, "ninguém atendeu em " + std::to_string(seconds) + " s (sip.dial_timeout)", 0};
}

DialFailure unusableAnswer(const std::string &why)
{
    // The reason goes into the middle of a sentence, so it must read on after "mas". The status is
    // 200 whatever the caller passes.
    return {E1State::NotCompleted, "o destino atendeu, mas " + why + ": chamada encerrada com BYE", 200};
}

DialFailure unplacedDial(const std::string &why)
{
    return {E1State::Congestion, why, 0};
}

} // namespace TarvikSip
