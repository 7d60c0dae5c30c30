/*
 * Hands finished call records to a Storage::AppendFile as CSV lines, and keeps what state()
 * reports about it. setPath makes the appender at the first non-empty path; write formats a record
 * and queues it there; the appender's events come back through failed and resumed. The mutex
 * guards path, failure and dropped, which these methods share.
 */
#include "CdrWriter.h"

#include "CdrFile.h"
#include "CdrLine.h"

#include <ctime>

namespace TarvikSip {

CdrWriter::CdrWriter(std::function<void(const QString &)> note)
    : note(std::move(note))
{ }

// file is declared last and so destroyed first, while note, the mutex and the other members its
// events use still exist.
CdrWriter::~CdrWriter() = default;

void CdrWriter::setPath(const std::string &newPath)
{
    // The time zone is read here, once: the first local time asked for on
    // the SIP thread would read it there.
    tzset();
    const std::lock_guard lock(mutex);
    path = QString::fromStdString(newPath);
    // The path goes along with each append, so an appender already made serves a new path too.
    // After this method a non-empty path means that file is set, which write and state rely on.
    if (path.isEmpty() || file)
        return;
    file = std::make_unique<Storage::AppendFile>(Storage::AppendFile::Events{
        [this](const QString &failedPath, const QString &error) { failed(failedPath, error); },
        [this](const QString &resumedPath, qint64 droppedLines) { resumed(resumedPath, droppedLines); },
        [this](const QString &recreatedPath) {
            this->note(QStringLiteral("SIP cdr %1 recreated (o arquivo foi apagado ou movido com o console em "
                                      "funcionamento; o novo começa pelo cabeçalho)")
                           .arg(recreatedPath));
        }});
}

void CdrWriter::write(const CallRecord &record, int card)
{
    // Formatted before the lock, to hold it briefly. The append below runs under the mutex that
    // failed and resumed also take, so it must not raise those events on this same thread.
    const QByteArray line = QByteArray::fromStdString(cdrLine(record, card));
    const std::lock_guard lock(mutex);
    if (path.isEmpty())
        return;
    // Its folder is not made: the operator made it, with the group an
    // accounting tool reads the records as.
    file->append({path, CdrFileMode, QByteArray::fromStdString(cdrHeader()), false}, line);
}

void CdrWriter::failed(const QString &failedPath, const QString &error)
{
    {
        // The lock ends before note is called, so that a note that asks for state() does not
        // deadlock.
        const std::lock_guard lock(mutex);
        failure = error;
    }
    note(QStringLiteral("SIP cdr %1 failed (%2: as chamadas seguem, e as suas linhas esperam na memória, até "
                        "%3 MiB, para serem gravadas assim que o arquivo aceitar)")
             .arg(failedPath, error)
             .arg(Storage::AppendFile::DefaultMaxPendingBytes >> 20));
}

void CdrWriter::resumed(const QString &resumedPath, qint64 droppedLines)
{
    {
        const std::lock_guard lock(mutex);
        failure.clear();
        dropped += droppedLines;
    }
    note(droppedLines == 0 ? QStringLiteral("SIP cdr %1 resumed").arg(resumedPath)
                           : QStringLiteral("SIP cdr %1 resumed (%2 chamadas sem linha: não couberam na memória "
                                            "enquanto o arquivo não aceitava)")
                                 .arg(resumedPath)
                                 .arg(droppedLines));
}

QJsonObject CdrWriter::state() const
{
    const std::lock_guard lock(mutex);
    if (path.isEmpty())
        return {};
    QJsonObject state{{QStringLiteral("path"), path}, {QStringLiteral("lines"), file->writtenUnits()}};
    if (!failure.isEmpty())
        state.insert(QStringLiteral("failing"), failure);
    if (dropped > 0)
        state.insert(QStringLiteral("dropped"), dropped);
    return state;
}

} // namespace TarvikSip
