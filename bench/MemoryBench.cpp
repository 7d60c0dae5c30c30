#include "BenchWindows.h"
#include "Benchmarks.h"

#include "StatusLogFile.h"
#include "StatusLogWriter.h"
#include "fConferencia.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <malloc.h>
#include <unistd.h>

#include <limits>
#include <memory>

namespace {

constexpr int BatchSize = 1000;

// The second field of statm is the resident size in pages: 2000 pages of 4096 bytes give 8192000.
// An unreadable file gives 0.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Lets go of what earlier measurements freed, so that each starts level.
qint64 settledResidentBytes()
{
    // Pending events run first, so that what they allocate or free is settled before malloc
    // returns its unused memory to the system.
    QCoreApplication::processEvents();
    malloc_trim(0);
    return residentBytes();
}

QString messageFor(int index)
{
    return QStringLiteral("Digito %1").arg(index % 10);
}

// Builds the text the console would write for the same indexes: index 61 gives port 2 and "Digito
// 1".
QStringList logLines(int lines)
{
    const QString time = QStringLiteral("12:34:56");
    QStringList text;
    text.reserve(lines);
    for (int index = 0; index < lines; ++index)
        text.append(StatusLogWriter::line(time, index % 60 + 1, messageFor(index)));
    return text;
}

std::unique_ptr<TForm1> showConsoleAtFixedTime()
{
    // The window's own cost per line: no cap below the lines measured, no file.
    auto console = showConsole({QString(), StatusLogOptions::DefaultKeptDays, std::numeric_limits<int>::max()});
    console->statusLog().setClock([] { return QDateTime(QDate(2027, 1, 2), QTime(12, 34, 56)); });
    console->statusLog().setTimeFormat(LongTimeFormat());
    return console;
}

} // namespace

Measurement measureMemory(int lines)
{
    Measurement result{QStringLiteral("Resident memory per line after %1 lines").arg(lines), QStringLiteral("bytes")};
    result.target = 1.1;
    {
        // Built before the first reading and kept past the last, so the list itself is not counted
        // as growth of the log.
        const QStringList text = logLines(lines);
        auto bare = showBareLog();
        const qint64 before = settledResidentBytes();
        appendInBatches(*bare, text, BatchSize);
        result.baseline = double(settledResidentBytes() - before) / lines;
    }
    {
        auto console = showConsoleAtFixedTime();
        // Read after the window is up, so that only the lines count and not the console's own
        // widgets.
        const qint64 before = settledResidentBytes();
        for (int first = 0; first < lines; first += BatchSize) {
            // One batch covers as many lines as one append to the bare log, with events run after
            // each on both sides.
            console->statusLog().beginBatch();
            for (int index = first; index < std::min(lines, first + BatchSize); ++index)
                LogStatus(index % 60 + 1, messageFor(index));
            console->statusLog().endBatch();
            QCoreApplication::processEvents();
        }
        result.console = double(settledResidentBytes() - before) / lines;
    }
    return result;
}

// Lines as calls bring them: a ring, its answer and its end each come alone,
// and the log, kept at its end, lays each one out as it is appended. Such a
// line keeps its layout, which a line appended in a batch never gets.
Measurement measureMemoryLineByLine(int lines)
{
    Measurement result{QStringLiteral("Resident memory per line added alone, after %1").arg(lines),
                       QStringLiteral("bytes")};
    result.target = 1.1;
    {
        const QStringList text = logLines(lines);
        auto bare = showBareLog();
        const qint64 before = settledResidentBytes();
        for (int index = 0; index < lines; ++index) {
            bare->appendPlainText(text[index]);
            if ((index + 1) % BatchSize == 0)
                QCoreApplication::processEvents();
        }
        result.baseline = double(settledResidentBytes() - before) / lines;
    }
    {
        auto console = showConsoleAtFixedTime();
        const qint64 before = settledResidentBytes();
        for (int index = 0; index < lines; ++index) {
            LogStatus(index % 60 + 1, messageFor(index));
            if ((index + 1) % BatchSize == 0)
                QCoreApplication::processEvents();
        }
        result.console = double(settledResidentBytes() - before) / lines;
    }
    return result;
}

// The window at its cap, as a console that has run for a while holds it:
// lines come one at a time, five times as many as the window keeps, and
// are written to the day's file as well. The baseline is a bare log that
// holds the same last lines and no more.
Measurement measureMemoryAtCap(int lines)
{
    const int windowLines = StatusLogOptions::DefaultWindowLines;
    Measurement result{QStringLiteral("Resident memory at the cap: %1 lines, %2 kept").arg(lines).arg(windowLines),
                       QStringLiteral("MB")};
    result.target = 1.1;
    {
        const QStringList text = logLines(lines).mid(lines - windowLines);
        auto bare = showBareLog();
        const qint64 before = settledResidentBytes();
        for (int index = 0; index < windowLines; ++index) {
            bare->appendPlainText(text[index]);
            if ((index + 1) % BatchSize == 0)
                QCoreApplication::processEvents();
        }
        result.baseline = double(settledResidentBytes() - before) / 1e6;
    }
    {
        auto console = showConsole();
        console->statusLog().setClock([] { return QDateTime(QDate(2027, 1, 2), QTime(12, 34, 56)); });
        console->statusLog().setTimeFormat(LongTimeFormat());
        const qint64 before = settledResidentBytes();
        for (int index = 0; index < lines; ++index) {
            LogStatus(index % 60 + 1, messageFor(index));
            if ((index + 1) % BatchSize == 0)
                QCoreApplication::processEvents();
        }
        console->statusLog().file()->waitWritten();
        result.console = double(settledResidentBytes() - before) / 1e6;
    }
    return result;
}
