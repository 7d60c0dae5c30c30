/*
 * Picks the control socket's path from the environment or a per-user default, and vets the
 * directory that default needs. A non-empty privateDirectory from resolve tells the caller to run
 * preparePrivateDirectory before binding. The directory functions report through a string, where
 * empty means success.
 */
#include "SimSocketPath.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace TarvikSim::SocketPath {

Location resolve(const QString &tempRoot)
{
    const QString configured = qEnvironmentVariable("TARVIK_SIM_SOCKET");
    if (!configured.isEmpty())
        return {configured, {}};
    // XDG requires an absolute path: a relative runtime directory is ignored.
    const QString runtimeDirectory = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtimeDirectory.startsWith(QLatin1Char('/')))
        return {runtimeDirectory + QStringLiteral("/tarvik-sim.sock"), {}};
    // The user id keeps users apart under a shared root: id 1000 gets
    // /tmp/tarvik-sim-1000/control.sock by default.
    const QString directory = tempRoot + QStringLiteral("/tarvik-sim-") + QString::number(::geteuid());
    return {directory + QStringLiteral("/control.sock"), directory};
}

QString checkPrivateDirectory(const QString &directory)
{
    struct stat status;
    // lstat examines the link itself, so a symbolic link fails the S_ISDIR test below even when it
    // points to a directory.
    if (::lstat(QFile::encodeName(directory).constData(), &status) != 0)
        return QStringLiteral("não foi possível examinar o diretório %1: %2")
            .arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 não é um diretório (ou é um link simbólico); remova-o").arg(directory);
    if (status.st_uid != ::geteuid())
        return QStringLiteral("o diretório %1 pertence a outro usuário; remova-o ou defina TARVIK_SIM_SOCKET")
            .arg(directory);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("o diretório %1 pode ser alterado por outros usuários; use chmod 700 nele")
            .arg(directory);
    return {};
}

QString preparePrivateDirectory(const QString &directory)
{
    // An existing entry is no error yet: mkdir leaves it as it is, and the check decides whether
    // it will do.
    if (::mkdir(QFile::encodeName(directory).constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("não foi possível criar o diretório %1: %2")
            .arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
    return checkPrivateDirectory(directory);
}

} // namespace TarvikSim::SocketPath
