/*
 * Turns a status into the Portuguese sentence that explains it, through a single switch that keeps
 * no state. Some sentences are fixed, some take their limits from the configuration passed in, and
 * those for a failed start prefer the detailed text in startError. A number without a case still
 * gets a text, so the result is never empty.
 */
#include "BoardStatus.h"

namespace TarvikBoard {

QString statusText(std::int16_t status, const BoardConfig &config, const QString &startError)
{
    // Some of these constants are taken from TarvikLib::ThreadStatus and the rest are set in
    // BoardStatus.h. Their values must stay distinct, since two equal case labels do not compile.
    switch (status) {
    case 0:
        return QStringLiteral("Operação concluída com sucesso");
    case Status::AlreadyStarted:
        return QStringLiteral("O driver já foi iniciado: finalize-o antes de iniciá-lo de novo");
    case Status::BadConfiguration:
        // The general sentence is a fallback for an empty startError; otherwise the caller's text
        // is returned unchanged.
        return startError.isEmpty() ? QStringLiteral("Configuração da placa inválida") : startError;
    case Status::LinesUnavailable:
        return startError.isEmpty() ? QStringLiteral("As linhas da placa não puderam ser abertas") : startError;
    case Status::BadArguments:
        return QStringLiteral("Argumentos inválidos: quantidade ou tipo diferente do que a operação espera");
    case Status::NotStarted:
        return QStringLiteral("O driver não foi iniciado");
    case Status::PortOutOfRange:
        // The upper limit is worked out on the call, so with 8 ports the text ends in "1 a 8" and
        // follows a changed configuration.
        return QStringLiteral("Porta fora do intervalo: a placa tem as portas 1 a %1").arg(config.portCount());
    case Status::CardOutOfRange:
        return QStringLiteral("Placa fora do intervalo: há as placas 1 a %1").arg(config.cards);
    case Status::PortNotRinging:
        return QStringLiteral("A porta não está tocando: não há chamada para atender");
    case Status::FxoCard:
        return QStringLiteral("Comando enviado para uma placa FXO e não E1");
    case Status::ThreadAlreadyCreated:
        return QStringLiteral("A thread já havia sido iniciada anteriormente");
    case Status::NoThread:
        return QStringLiteral("A porta não tem thread E1 para destruir");
    case Status::UnknownRoom:
        return QStringLiteral("Sala de conferência desconhecida: o handle não é de uma sala existente");
    case Status::AlreadyMember:
        return QStringLiteral("A porta já é membro desta sala");
    case Status::NotMember:
        return QStringLiteral("A porta não é membro desta sala");
    case Status::BadEnableMode:
        // These numbers repeat the range isEnableMode accepts, so a new mode needs this text
        // changed too.
        return QStringLiteral("Modo de habilitação inválido: use 1, 2 ou 3");
    case Status::BadConferenceType:
        return QStringLiteral("Tipo de conferência inválido: use 1");
    case Status::RoomFull:
        return QStringLiteral("A sala está cheia: já tem todas as portas pedidas na criação");
    case Status::BadRoomSize:
        return QStringLiteral("Tamanho de sala inválido: peça ao menos 1 porta");
    case Status::NoMoreRooms:
        return QStringLiteral("Limite de salas da placa atingido: exclua uma sala antes de criar outra");
    case Status::VersionSelector:
        return QStringLiteral("Seletor de versão inválido: use 0 (biblioteca) ou 1 (controle)");
    // The number is kept in the text, so that an unlisted status such as 9999 can still be
    // identified.
    default:
        return QStringLiteral("Código de erro desconhecido: %1").arg(status);
    }
}

} // namespace TarvikBoard
