// The board's control socket: a Unix socket that only this user may use, one
// command a line in, one reply out. Clients are bounded in number and in what
// they may leave buffered, so that no client can stall or exhaust the board.
#pragma once

#include "SimSocketPath.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <functional>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace TarvikSim {

class SimSocketServer : public QObject
{
    Q_OBJECT

public:
    // The reply to one line, line feeds included.
    using CommandHandler = std::function<QByteArray(QByteArrayView line)>;

    static constexpr int MaxClients = 32;
    // Replies a client has not read yet; past this the board stops reading
    // its commands until it catches up.
    static constexpr qint64 MaxUnreadReplyBytes = 4 * 1024 * 1024;

    explicit SimSocketServer(CommandHandler handler, QObject *parent = nullptr);
    // Closes every connection and removes the socket file.
    ~SimSocketServer() override;

    // Listens at the location: prepares the private directory when there is
    // one, replaces a stale socket file, and creates the socket with mode 0600
    // from the start. False, with the reason in errorString(), when another
    // board already listens there or the place is not safe or usable.
    bool listen(const SocketPath::Location &location);
    QString socketPath() const;
    QString errorString() const;

private:
    bool removeStaleSocket(const QString &path);
    bool bindPrivately(const QString &path);
    void acceptClients();
    void serve(QLocalSocket *client);
    void removeSocketFile();

    CommandHandler handler;
    QLocalServer *server = nullptr;
    QString path;
    QString lastError;
    // The socket file this server made, so that it never removes another's.
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    int clientCount = 0;
};

} // namespace TarvikSim
