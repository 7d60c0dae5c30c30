#include "StatusLogLock.h"

#include <QDir>

namespace {

// Each missing folder readable by its owner only, as the log's writer makes them.
void makeFolders(const QString &folder)
{
    const QStringList parts = QDir::cleanPath(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString &part : parts) {
        path += QLatin1Char('/') + part;
        if (!QFileInfo::exists(path))
            QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

} // namespace

StatusLogLock::StatusLogLock(const QString &folder)
    : lock(QDir(folder).filePath(QStringLiteral(".conferencia.lock")))
{
    makeFolders(folder);
    // Never stale by age: a console runs for months. A lock left by a console
    // that ended without removing it names a process that is gone, and is taken.
    lock.setStaleLockTime(0);
    if (lock.tryLock() || lock.error() != QLockFile::LockFailedError)
        return;
    qint64 pid = 0;
    QString host;
    QString application;
    lock.getLockInfo(&pid, &host, &application);
    reason = QStringLiteral("Outro console (processo %1) já grava o log de status na pasta %2, e as linhas dos dois se "
                            "misturariam no arquivo do dia. Feche o outro console, ou abra este com outra pasta: "
                            "conferencia --log-dir PASTA.")
                 .arg(QString::number(pid), folder);
}
