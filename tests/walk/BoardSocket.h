// A blocking client of the simulated board's control socket, as an operator's
// script would use it: one command out, its whole reply back. The window's
// thread waits for the reply; the board answers on its own thread.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class BoardSocket
{
public:
    // Long enough for any reply, short enough that a silent board fails the walk instead of hanging it.
    static constexpr int ReplyTimeoutMs = 20000;

    BoardSocket() = default;
    ~BoardSocket() { disconnect(); }
    BoardSocket(const BoardSocket &) = delete;
    BoardSocket &operator=(const BoardSocket &) = delete;

    // Empty when connected, else why not.
    QString connectTo(const QString &path)
    {
        disconnect();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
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
        return {};
    }

    // The reply's first line ("ok", "ok N" or "error: REASON"); the N lines
    // an "ok N" announces go to `lines` when given.
    QString send(const QByteArray &command, QStringList *lines = nullptr)
    {
        if (!writeAll(command + '\n'))
            return QStringLiteral("error: the board's socket is gone");
        const QString first = readLine();
        const int count = first.startsWith(QLatin1String("ok ")) ? first.mid(3).toInt() : 0;
        for (int i = 0; i < count; ++i) {
            const QString line = readLine();
            if (lines != nullptr)
                lines->append(line);
        }
        return first;
    }

private:
    void disconnect()
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
        buffered.clear();
    }

    bool writeAll(const QByteArray &bytes)
    {
        qsizetype written = 0;
        while (descriptor >= 0 && written < bytes.size()) {
            const ssize_t sent = ::send(descriptor, bytes.constData() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            written += sent;
        }
        return descriptor >= 0;
    }

    QString readLine()
    {
        while (!buffered.contains('\n')) {
            pollfd waiting{descriptor, POLLIN, 0};
            if (descriptor < 0 || ::poll(&waiting, 1, ReplyTimeoutMs) <= 0)
                return QStringLiteral("error: no reply from the board within %1 ms").arg(ReplyTimeoutMs);
            char chunk[65536];
            const ssize_t received = ::recv(descriptor, chunk, sizeof(chunk), 0);
            if (received < 0 && errno == EINTR)
                continue;
            if (received <= 0)
                return QStringLiteral("error: the board closed its socket");
            buffered.append(chunk, received);
        }
        const qsizetype end = buffered.indexOf('\n');
        const QString line = QString::fromUtf8(buffered.first(end));
        buffered.remove(0, end + 1);
        return line;
    }

    int descriptor = -1;
    QByteArray buffered;
};
