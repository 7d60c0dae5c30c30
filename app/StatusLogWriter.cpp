#include "StatusLogWriter.h"

#include "StatusLogFile.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

#include <memory>

namespace {

// Reading the wall clock looks the time zone up on every call, which costs more
// than writing the line; between readings a monotonic clock carries it on.
class TimeOfDay
{
public:
    QDateTime now()
    {
        if (!sinceReading.isValid() || sinceReading.elapsed() >= 1000) {
            // As a fixed offset, adding to it is plain arithmetic.
            const QDateTime local = QDateTime::currentDateTime();
            reading = local.toOffsetFromUtc(local.offsetFromUtc());
            sinceReading.start();
            return reading;
        }
        return reading.addMSecs(sinceReading.elapsed());
    }

private:
    QDateTime reading;
    QElapsedTimer sinceReading;
};

} // namespace

StatusLogWriter::StatusLogWriter(QPlainTextEdit *log)
    : log(log)
    , timeFormat(LongTimeFormat::fromSystemLocale())
    , clock([timeOfDay = std::make_shared<TimeOfDay>()] { return timeOfDay->now(); })
{ }

StatusLogWriter::~StatusLogWriter() = default;

void StatusLogWriter::keep(const StatusLogOptions &options)
{
    windowLines = options.windowLines;
    // The log only grows at its end; an undo history would keep every line twice.
    log->setUndoRedoEnabled(false);
    if (options.folder.isEmpty()) {
        logFile.reset();
        return;
    }
    logFile = std::make_unique<StatusLogFile>(
        options.folder, options.keptDays, [this] { return clock().date(); },
        [this](const QString &message) { append(0, message); });
}

namespace {

// A line break inside a message would split one outcome over two log lines;
// it is shown by its visible symbol instead.
QString onOneLine(const QString &message)
{
    if (!message.contains(QLatin1Char('\n')) && !message.contains(QLatin1Char('\r')))
        return message;
    QString shown = message;
    shown.replace(QLatin1Char('\n'), QChar(0x240A));
    shown.replace(QLatin1Char('\r'), QChar(0x240D));
    return shown;
}

} // namespace

QString StatusLogWriter::line(const QString &time, int port, const QString &message)
{
    if (port <= 0)
        return QLatin1Char('<') + time + QLatin1String("> - ") + onOneLine(message);
    return QLatin1Char('<') + time + QLatin1String("> - (Porta ") + QString::number(port) + QLatin1String(") - ") +
        onOneLine(message);
}

void StatusLogWriter::append(int port, const QString &message)
{
    const QDateTime now = clock();
    QString text = line(timeText(now), port, message);
    if (logFile)
        logFile->append(now.date(), text);
    if (batchDepth > 0) {
        pending.append(std::move(text));
        return;
    }
    show(text, 1);
    if (logFile)
        logFile->flush();
}

void StatusLogWriter::flush()
{
    if (logFile)
        logFile->flush();
    if (pending.isEmpty())
        return;
    show(pending.join(QLatin1Char('\n')), pending.size());
    pending.clear();
}

void StatusLogWriter::show(const QString &text, qsizetype lines)
{
    log->appendPlainText(text);
    shownCount += lines;
    trimWindow();
}

// The oldest lines leave by position: a cursor moved block by block (as
// QTextDocument's own maximum does) lays out and shapes every line it passes,
// which made a storm four times slower. Removing what each append brings
// beyond the cap spreads the cost evenly over the appends.
void StatusLogWriter::trimWindow()
{
    const int lines = log->document()->blockCount();
    if (lines <= windowLines)
        return;
    const QTextBlock firstKept = log->document()->findBlockByNumber(lines - windowLines);
    QTextCursor oldest(log->document());
    oldest.setPosition(firstKept.position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
}

void StatusLogWriter::clear()
{
    pending.clear();
    log->clear();
}

void StatusLogWriter::setTimeFormat(const LongTimeFormat &format)
{
    timeFormat = format;
    cachedSecond = -1;
}

void StatusLogWriter::setClock(Clock newClock)
{
    clock = std::move(newClock);
    cachedSecond = -1;
}

const QString &StatusLogWriter::timeText(const QDateTime &now)
{
    const qint64 second = now.toMSecsSinceEpoch() / 1000;
    if (second != cachedSecond) {
        cachedSecond = second;
        const QTime time = now.time();
        cachedTimeText = timeFormat.format(QTime(time.hour(), time.minute(), time.second()));
    }
    return cachedTimeText;
}

void StatusLogWriter::beginBatch()
{
    ++batchDepth;
}

void StatusLogWriter::endBatch()
{
    // Also at the end of a nested batch (events handled while a modal box is
    // open): the operator should see those lines while the box stays up.
    if (batchDepth > 0)
        --batchDepth;
    flush();
}
