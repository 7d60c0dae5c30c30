/*
 * Gathers the status log's lines in memory and hands them in batches to a writer with its own
 * thread, one file for each day. append and flush share the gathered text, its day and its line
 * count, and a change of day forces a flush. What the writer reports comes back through sayLater,
 * while checkDay, run at start, by a timer and by append, posts the removal of old files to that
 * same writer.
 */
#include "StatusLogFile.h"

#include <QDir>
#include <QRegularExpression>

#include <cstdio>

namespace {

// Often enough that an idle console still removes old files soon after midnight.
constexpr int DayCheckMs = 60 * 1000;

// Both names the files and reads their names back; DayFileName in removeOldFiles spells out the
// same shape and must change with it.
const QString FileDateFormat = QStringLiteral("yyyy-MM-dd");

} // namespace

StatusLogFile::StatusLogFile(const QString &folder, int keptDays, Today today, Say say, QObject *parent)
    : QObject(parent)
    , folder(folder)
    , keptDays(keptDays)
    , today(std::move(today))
    , say(std::move(say))
    , writer(writerEvents())
{
    // this-> picks the member: the parameter of the same name was already moved from in the
    // initializer list.
    checkDay(this->today());
    connect(&dayTimer, &QTimer::timeout, this, [this] { checkDay(this->today()); });
    dayTimer.start(DayCheckMs);
}

StatusLogFile::~StatusLogFile()
{
    flush();
}

QString StatusLogFile::pathFor(const QDate &date) const
{
    return QDir(folder).filePath(QStringLiteral("status-%1.log").arg(date.toString(FileDateFormat)));
}

void StatusLogFile::append(const QDate &date, const QString &line)
{
    if (date != gatheredDay) {
        // Must come before gatheredDay changes, because flush picks the file by it; otherwise the
        // last lines of the old day would land in the new day's file.
        flush();
        gatheredDay = date;
        checkDay(date);
    }
    gathered += line;
    gathered += QLatin1Char('\n');
    ++gatheredLines;
}

void StatusLogFile::flush()
{
    if (gathered.isEmpty())
        return;
    writer.append({pathFor(gatheredDay), 0600, {}, true}, gathered.toUtf8(), std::exchange(gatheredLines, 0));
    gathered.clear();
}

void StatusLogFile::waitWritten()
{
    flush();
    writer.waitWritten();
}

Storage::AppendFile::Events StatusLogFile::writerEvents()
{
    return {
        [this](const QString &path, const QString &error) {
            sayLater(QStringLiteral("Log em disco: não foi possível gravar em %1 (%2). As linhas seguem na janela e "
                                    "serão gravadas quando for possível; veja se há espaço e permissão na pasta.")
                         .arg(path, error));
        },
        [this](const QString &path, qint64 droppedLines) {
            QString message = QStringLiteral("Log em disco: gravando de novo em %1.").arg(path);
            if (droppedLines > 0)
                message += QStringLiteral(" %1 linhas não couberam na memória durante a falha e faltam no arquivo.")
                               .arg(droppedLines);
            sayLater(message);
        },
        [this](const QString &path) {
            sayLater(QStringLiteral("Log em disco: %1 foi apagado ou movido; as linhas seguem num arquivo novo.").arg(path));
        },
    };
}

// From the writer's thread: the message is said on the window's, where it
// becomes a line of the log (and of the file) like any other.
void StatusLogFile::sayLater(const QString &message)
{
    std::fprintf(stderr, "conferencia: %s\n", message.toLocal8Bit().constData());
    // Qt drops a queued call when its object is destroyed first; the line on stderr has been
    // written by then.
    QMetaObject::invokeMethod(this, [this, message] { say(message); }, Qt::QueuedConnection);
}

void StatusLogFile::checkDay(const QDate &day)
{
    if (day == lastDay)
        return;
    lastDay = day;
    writer.post([this, day] { removeOldFiles(day); });
}

// By the date in the name, not the file's time, which a copy or a touch changes.
void StatusLogFile::removeOldFiles(const QDate &day) const
{
    static const QRegularExpression DayFileName(QStringLiteral("^status-(\\d{4}-\\d{2}-\\d{2})\\.log$"));
    const QDir logFolder(folder);
    for (const QString &name : logFolder.entryList({QStringLiteral("status-*.log")}, QDir::Files)) {
        const QRegularExpressionMatch match = DayFileName.match(name);
        if (!match.hasMatch())
            continue;
        const QDate date = QDate::fromString(match.captured(1), FileDateFormat);
        // With keptDays at 90, a file 89 days old stays and one 90 days old goes, so the current
        // day counts as one of those kept. A name with month 13 fits the pattern but gives no
        // valid date, and its file stays.
        if (date.isValid() && date.daysTo(day) >= keptDays)
            QFile::remove(logFolder.filePath(name));
    }
}
