/*
 * Serves text commands over a Unix stream socket, passing each line to a handler and writing back
 * its reply. Listening runs in a fixed order: prepare the directory, check the path length, clear
 * a dead socket, then bind under a temporary name and link it into place. After that Qt's signals
 * drive the work, and both arriving data and drained replies resume the same serving loop. The
 * device and inode noted while binding decide whether the socket file may be removed at the end.
 */
#include "SimSocketServer.h"

#include "SimCommands.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace TarvikSim {

namespace {

constexpr int ListenBacklog = 16;
// A whole line (with an optional carriage return) and its line feed.
constexpr qint64 MaxLineWithEnd = MaxCommandBytes + 2;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool fitsSocketAddress(const QByteArray &encodedPath)
{
    // Strictly less, because sun_path also holds a terminating zero: on Linux, with its 108 bytes,
    // the longest path is 107.
    return encodedPath.size() < qsizetype(sizeof(sockaddr_un::sun_path));
}

QString pathTooLong(const QString &socketPath)
{
    return QStringLiteral("o caminho %1 é longo demais para um soquete; defina TARVIK_SIM_SOCKET com um mais curto")
        .arg(socketPath);
}

// The path must have passed fitsSocketAddress, as memcpy checks no bound here; the zeroed struct
// supplies the terminator.
sockaddr_un socketAddress(const QByteArray &encodedPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encodedPath.constData(), std::size_t(encodedPath.size()));
    return address;
}

} // namespace

SimSocketServer::SimSocketServer(CommandHandler handler, QObject *parent)
    : QObject(parent)
    , handler(std::move(handler))
{ }

SimSocketServer::~SimSocketServer()
{
    if (server != nullptr)
        server->close();
    removeSocketFile();
}

bool SimSocketServer::listen(const SocketPath::Location &location)
{
    path = location.socketPath;
    if (!location.privateDirectory.isEmpty()) {
        lastError = SocketPath::preparePrivateDirectory(location.privateDirectory);
        if (!lastError.isEmpty())
            return false;
    }
    if (!fitsSocketAddress(QFile::encodeName(path))) {
        lastError = pathTooLong(path);
        return false;
    }
    return removeStaleSocket(path) && bindPrivately(path);
}

QString SimSocketServer::socketPath() const
{
    return path;
}

QString SimSocketServer::errorString() const
{
    return lastError;
}

// A socket file nobody listens on is what a board that crashed leaves
// behind; anything else at the path is not ours to remove.
bool SimSocketServer::removeStaleSocket(const QString &socketPath)
{
    const QByteArray encoded = QFile::encodeName(socketPath);
    struct stat status;
    if (::lstat(encoded.constData(), &status) != 0) {
        if (errno == ENOENT)
            return true;
        lastError = QStringLiteral("não foi possível examinar %1: %2").arg(socketPath, systemError());
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        lastError =
            QStringLiteral("%1 existe e não é um soquete; remova-o ou defina TARVIK_SIM_SOCKET").arg(socketPath);
        return false;
    }
    // Non-blocking: a board too busy to accept must not stall this one's start.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        lastError = QStringLiteral("não foi possível criar um soquete: %1").arg(systemError());
        return false;
    }
    const sockaddr_un address = socketAddress(encoded);
    const bool answered = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    // Saved before close, which may overwrite errno.
    const int connectError = errno;
    ::close(probe);
    // EAGAIN from a non-blocking Unix connect means the listener's backlog is full, so a board is
    // there; ECONNREFUSED is the answer that shows nobody listens.
    if (answered || connectError == EAGAIN) {
        lastError = QStringLiteral("outra placa simulada já escuta em %1").arg(socketPath);
        return false;
    }
    if (connectError != ECONNREFUSED) {
        lastError = QStringLiteral("não foi possível testar o soquete %1: %2")
                        .arg(socketPath, QString::fromLocal8Bit(std::strerror(connectError)));
        return false;
    }
    if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
        lastError =
            QStringLiteral("não foi possível remover o soquete abandonado %1: %2").arg(socketPath, systemError());
        return false;
    }
    return true;
}

// Binds inside a fresh directory only this user can enter, sets mode 0600,
// and only then links the socket into place, so that nobody else can ever
// connect; linking, unlike renaming, never replaces a board that has just
// appeared at the same path.
bool SimSocketServer::bindPrivately(const QString &socketPath)
{
    // mkdtemp fills in the X's in place and creates the directory with mode 0700. It sits beside
    // the target because a hard link cannot cross file systems.
    QByteArray directory = QFile::encodeName(QFileInfo(socketPath).path() + QStringLiteral("/.tarvik-sim-XXXXXX"));
    if (::mkdtemp(directory.data()) == nullptr) {
        lastError = QStringLiteral("não foi possível criar um diretório temporário ao lado de %1: %2")
                        .arg(socketPath, systemError());
        return false;
    }
    const QByteArray boundPath = directory + "/s";
    // Runs on success too: once linked, the socket has a second name, so dropping this one leaves
    // it reachable at its final path.
    const auto removeTemporary = qScopeGuard([&] {
        ::unlink(boundPath.constData());
        ::rmdir(directory.constData());
    });
    // The temporary path needs its own check, as it can be the longer one: its ending takes 21
    // bytes after the parent directory, where /control.sock takes 13.
    if (!fitsSocketAddress(boundPath)) {
        lastError = pathTooLong(socketPath);
        return false;
    }

    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        lastError = QStringLiteral("não foi possível criar um soquete: %1").arg(systemError());
        return false;
    }
    auto closeDescriptor = qScopeGuard([descriptor] { ::close(descriptor); });
    const sockaddr_un address = socketAddress(boundPath);
    const QByteArray finalPath = QFile::encodeName(socketPath);
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(boundPath.constData(), 0600) != 0 || ::listen(descriptor, ListenBacklog) != 0) {
        lastError = QStringLiteral("não foi possível criar o soquete %1: %2").arg(socketPath, systemError());
        return false;
    }
    if (::link(boundPath.constData(), finalPath.constData()) != 0) {
        lastError = errno == EEXIST
            ? QStringLiteral("outra placa simulada já escuta em %1").arg(socketPath)
            : QStringLiteral("não foi possível criar o soquete %1: %2").arg(socketPath, systemError());
        return false;
    }
    struct stat status;
    // Records which file is ours; while the inode is 0, removeSocketFile leaves the path alone.
    if (::lstat(finalPath.constData(), &status) == 0) {
        socketDevice = status.st_dev;
        socketInode = status.st_ino;
    }

    server = new QLocalServer(this);
    server->setMaxPendingConnections(MaxClients);
    connect(server, &QLocalServer::newConnection, this, &SimSocketServer::acceptClients);
    if (!server->listen(descriptor)) {
        lastError = QStringLiteral("não foi possível escutar em %1: %2").arg(socketPath, server->errorString());
        removeSocketFile();
        return false;
    }
    // The server now owns the descriptor and closes it itself; a second close could hit an
    // unrelated descriptor that reused the number.
    closeDescriptor.dismiss();
    return true;
}

void SimSocketServer::acceptClients()
{
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket *client = server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        // A refused client is never counted and gets no destroyed handler, so the count stays
        // balanced.
        if (clientCount >= MaxClients) {
            client->write(QStringLiteral("error: já há %1 clientes conectados; tente de novo mais tarde\n")
                              .arg(MaxClients)
                              .toUtf8());
            client->disconnectFromServer();
            continue;
        }
        ++clientCount;
        // Counted down at destruction, not at disconnection, so a client still waiting for
        // deleteLater keeps its place.
        connect(client, &QObject::destroyed, this, [this] { --clientCount; });
        // Must not be smaller than the length at which serve rejects a line: with less, an endless
        // line would fill the buffer and serve would wait for good.
        client->setReadBufferSize(MaxLineWithEnd);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { serve(client); });
        // When replies drain below the limit, commands already buffered must be taken up again,
        // since no new readyRead need come for them.
        connect(client, &QLocalSocket::bytesWritten, this, [this, client] { serve(client); });
    }
}

void SimSocketServer::serve(QLocalSocket *client)
{
    while (client->state() == QLocalSocket::ConnectedState && client->bytesToWrite() < MaxUnreadReplyBytes) {
        // A line still arriving, unless it is already longer than any command.
        if (!client->canReadLine() && client->bytesAvailable() < MaxLineWithEnd)
            return;
        // readLine keeps one byte of its limit for a terminating zero.
        QByteArray line = client->readLine(MaxLineWithEnd + 1);
        if (!line.endsWith('\n')) {
            client->write(QStringLiteral("error: linha longa demais: o máximo é %1 bytes; a conexão foi fechada\n")
                              .arg(MaxCommandBytes)
                              .toUtf8());
            client->disconnectFromServer();
            return;
        }
        // Only the line feed is cut; a carriage return before it reaches the handler.
        line.chop(1);
        client->write(handler(line));
    }
}

void SimSocketServer::removeSocketFile()
{
    if (socketInode == 0)
        return;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status;
    // Both numbers are compared because an inode is unique only within its device. A file that
    // another board has since put at the path does not match and stays.
    if (::lstat(encoded.constData(), &status) == 0 && status.st_dev == socketDevice && status.st_ino == socketInode)
        ::unlink(encoded.constData());
    socketInode = 0;
}

} // namespace TarvikSim
