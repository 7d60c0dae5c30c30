/*
 * Talks to the board in strict turns: send() writes one newline-terminated command, then
 * readLine() blocks for each line of the reply. A refusal by the board is still a Reply, with ok
 * false, while a lost, late or malformed answer gives nullopt and a text in lastError. open() must
 * succeed first. After a nullopt the connection should be dropped, because a late line would be
 * taken for the next command's answer.
 */
#include "BoardConnection.h"

namespace {

// A board answers at once; this only keeps a stuck console from hanging a script.
constexpr int ReplyTimeoutMs = 30000;
constexpr int ConnectTimeoutMs = 5000;

} // namespace

bool BoardConnection::open(const QString &socketPath)
{
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(ConnectTimeoutMs))
        return true;
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError:
        lastError = QStringLiteral("o soquete não existe");
        break;
    case QLocalSocket::ConnectionRefusedError:
        lastError = QStringLiteral("o soquete existe, mas ninguém escuta nele");
        break;
    case QLocalSocket::SocketAccessError:
        lastError = QStringLiteral("sem permissão para usar o soquete");
        break;
    default:
        lastError = socket.errorString();
    }
    return false;
}

std::optional<BoardConnection::Reply> BoardConnection::send(const QString &command)
{
    socket.write(command.toUtf8() + '\n');
    const std::optional<QString> first = readLine();
    if (!first)
        return std::nullopt;
    if (first->startsWith(QStringLiteral("error: ")))
        return Reply{false, {first->mid(7)}};
    if (*first != QStringLiteral("ok") && !first->startsWith(QStringLiteral("ok "))) {
        lastError = QStringLiteral("resposta inesperada da placa: %1").arg(*first);
        return std::nullopt;
    }
    // "ok" alone, or "ok N" and the N lines it announces.
    const QString payload = first->mid(3);
    // A bare "ok" counts as zero lines without parsing; "ok 2" leaves "2" to toInt(), which clears
    // the flag for text such as "ok x".
    bool counted = payload.isEmpty();
    const int count = counted ? 0 : payload.toInt(&counted);
    if (!counted || count < 0) {
        lastError = QStringLiteral("resposta inesperada da placa: %1").arg(*first);
        return std::nullopt;
    }
    Reply reply{true, {}};
    for (int index = 0; index < count; ++index) {
        const std::optional<QString> line = readLine();
        if (!line)
            return std::nullopt;
        reply.lines.append(*line);
    }
    return reply;
}

QString BoardConnection::errorString() const
{
    return lastError;
}

std::optional<QString> BoardConnection::readLine()
{
    while (!socket.canReadLine()) {
        // A closed socket may still hold unread lines, so closing alone does not end the loop.
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0) {
            lastError = QStringLiteral("a placa fechou a conexão sem responder (o console foi fechado?)");
            return std::nullopt;
        }
        // The wait restarts with each chunk that arrives, so the limit applies to silence, not to
        // the whole reply.
        if (!socket.waitForReadyRead(ReplyTimeoutMs) && !socket.canReadLine()) {
            lastError = socket.state() == QLocalSocket::ConnectedState
                ? QStringLiteral("a placa não respondeu em %1 s").arg(ReplyTimeoutMs / 1000)
                : QStringLiteral("a placa fechou a conexão sem responder (o console foi fechado?)");
            return std::nullopt;
        }
    }
    QByteArray line = socket.readLine();
    // canReadLine() has ensured a trailing newline, so exactly that byte goes.
    line.chop(1);
    return QString::fromUtf8(line);
}
