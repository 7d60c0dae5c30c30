/*
 * Supplies the default dial, which refuses each call and names the port.
 */
#include "CallLines.h"

namespace TarvikBoard {

Result<LineCallId> CallLines::dial(int port, const QString &)
{
    return fail(QStringLiteral("a porta %1 não faz chamadas: só as linhas SIP ligam para fora").arg(port));
}

} // namespace TarvikBoard
