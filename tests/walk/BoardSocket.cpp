/*
 * Talks to the simulated board over a Unix stream socket, one command and its reply at a time.
 * connectTo() opens the descriptor; send() writes the command and reads the reply with readLine(),
 * which keeps bytes past a line end in `buffered` for the next read. Failures in that exchange
 * return an "error: " text, and the first reason stays in `lost` until a later connect succeeds.
 */
#include "BoardSocket.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

QString BoardSocket::connectTo(const QString &path)
{
    disconnect();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // Equality is refused too, which leaves room for the terminating zero the cleared address
    // supplies.
    if (encoded.size() >= qsizetype(sizeof(address.sun_path)))
        return QStringLiteral("socket path too long: %1").arg(path);
    std::memcpy(address.sun_path, encoded.constData(), encoded.size());
    descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return QStringLiteral("no socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        disconnect();
        return QStringLiteral("cannot connect to the board at %1: %2").arg(path, reason);
    }
    lost.clear();
    return {};
}

QString BoardSocket::send(const QByteArray &command, QStringList *lines)
{
    if (!writeAll(command + '\n'))
        return fail(QStringLiteral("the board's socket is gone"));
    const QString first = readLine();
    // "ok 3" announces three lines; a bare "ok" or an error gives 0, so nothing more is read.
    const int count = first.startsWith(QLatin1String("ok ")) ? first.mid(3).toInt() : 0;
    for (int i = 0; i < count; ++i) {
        const QString line = readLine();
        if (lines != nullptr)
            lines->append(line);
    }
    return first;
}

void BoardSocket::disconnect()
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    buffered.clear();
}

bool BoardSocket::writeAll(const QByteArray &bytes)
{
    qsizetype written = 0;
    while (descriptor >= 0 && written < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A partial send continues from `written`.
        const ssize_t sent = ::send(descriptor, bytes.constData() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        written += sent;
    }
    return descriptor >= 0;
}

QString BoardSocket::readLine()
{
    while (!buffered.contains('\n')) {
        // The time limit applies to each wait for data, not to the reply as a whole.
        pollfd waiting{descriptor, POLLIN, 0};
        if (descriptor < 0 || ::poll(&waiting, 1, ReplyTimeoutMs) <= 0)
            return fail(QStringLiteral("no reply from the board within %1 ms").arg(ReplyTimeoutMs));
        char chunk[65536];
        const ssize_t received = ::recv(descriptor, chunk, sizeof(chunk), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return fail(QStringLiteral("the board closed its socket"));
        buffered.append(chunk, received);
    }
    const qsizetype end = buffered.indexOf('\n');
    // Decoding waits for the whole line, so a UTF-8 character split between two reads stays
    // intact.
    const QString line = QString::fromUtf8(buffered.first(end));
    buffered.remove(0, end + 1);
    return line;
}

QString BoardSocket::fail(const QString &reason)
{
    if (lost.isEmpty())
        lost = reason;
    return QStringLiteral("error: ") + reason;
}
