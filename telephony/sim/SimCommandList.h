// The control socket's commands as an operator sees them, and the framing
// facts a client needs. Header-only: the board's `help` and tarvik-sim's
// --help print the same list.
#pragma once

#include <string_view>

namespace TarvikSim {

// One command a line, in UTF-8, not counting the line end.
inline constexpr int MaxCommandBytes = 1024;

struct CommandHelp
{
    std::string_view usage;
    std::string_view description;
};

inline constexpr CommandHelp commandHelp[] = {
    {"ring PORTA", "a linha toca na PORTA; o console recebe OnRingDetected"},
    {"hangup PORTA", "o outro lado desliga; a PORTA volta ao repouso e o console recebe OnE1StateChange 4116"},
    {"digits PORTA TEXTO", "um OnDigitDetected por caractere de TEXTO (0-9, *, #, A-D)"},
    {"e1state PORTA ESTADO", "OnE1StateChange com o ESTADO dado"},
    {"alarm PLACA E1 CODIGO DADO", "OnE1Alarm com esses valores"},
    {"raise DISPID [ARG ...]", "qualquer evento pelo número (ou nome) de despacho, com até 16 argumentos de 16 bits"},
    {"fail OPERACAO STATUS [N]", "as próximas N chamadas (1 por omissão) da OPERACAO devolvem STATUS sem executar"},
    {"refuse OPERACAO [N]", "as próximas N chamadas da OPERACAO (ou propriedade) falham como chamada"},
    {"clear", "descarta os fail e refuse pendentes"},
    {"state", "o estado da placa em uma linha de JSON"},
    {"calls", "as chamadas do console desde o último calls clear, uma por linha"},
    {"calls clear", "esquece as chamadas registradas"},
    {"storm TAXA SEGUNDOS [PRIMEIRA ULTIMA]",
     "a placa gera TAXA eventos por segundo (1 a 100000) durante SEGUNDOS (1 a 3600), até 1000000 eventos ao "
     "todo (TAXA × SEGUNDOS), nas portas PRIMEIRA a ULTIMA (todas por omissão); com o driver iniciado, toques e "
     "desligamentos seguem o estado das linhas; com ele parado, os eventos saem como sorteados"},
    {"storm stop", "interrompe a tempestade em curso"},
    {"help", "esta lista"},
};

// `ok N` followed by N lines answers these; every other reply is one line.
inline bool replyHasLines(std::string_view command)
{
    return command == "calls" || command == "help";
}

} // namespace TarvikSim
