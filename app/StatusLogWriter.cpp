#include "StatusLogWriter.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <memory>

namespace {

// Reading the wall clock looks the time zone up on every call, which costs more
// than writing the line; between readings a monotonic clock carries it on.
class TimeOfDay
{
public:
    QTime now()
    {
        if (!sinceReading.isValid() || sinceReading.elapsed() >= 1000) {
            reading = QTime::currentTime();
            sinceReading.start();
            return reading;
        }
        return reading.addMSecs(int(sinceReading.elapsed()));
    }

private:
    QTime reading;
    QElapsedTimer sinceReading;
};

} // namespace

StatusLogWriter::StatusLogWriter(QPlainTextEdit *log)
    : log(log)
    , timeFormat(LongTimeFormat::fromSystemLocale())
    , clock([timeOfDay = std::make_shared<TimeOfDay>()] { return timeOfDay->now(); })
{ }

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
    QString text = line(timeText(), port, message);
    if (batchDepth > 0)
        pending.append(std::move(text));
    else
        log->appendPlainText(text);
}

void StatusLogWriter::flush()
{
    if (pending.isEmpty())
        return;
    log->appendPlainText(pending.join(QLatin1Char('\n')));
    pending.clear();
}

void StatusLogWriter::clear()
{
    pending.clear();
    log->clear();
}

void StatusLogWriter::setTimeFormat(const LongTimeFormat &format)
{
    timeFormat = format;
    cachedSecond = QTime();
}

void StatusLogWriter::setClock(Clock newClock)
{
    clock = std::move(newClock);
    cachedSecond = QTime();
}

const QString &StatusLogWriter::timeText()
{
    const QTime now = clock();
    const QTime second(now.hour(), now.minute(), now.second());
    if (second != cachedSecond) {
        cachedSecond = second;
        cachedTimeText = timeFormat.format(second);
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
