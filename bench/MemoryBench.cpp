#include "BenchWindows.h"
#include "Benchmarks.h"

#include "StatusLogWriter.h"
#include "fConferencia.h"

#include <QCoreApplication>
#include <QFile>

#include <malloc.h>
#include <unistd.h>

namespace {

constexpr int BatchSize = 1000;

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
    QCoreApplication::processEvents();
    malloc_trim(0);
    return residentBytes();
}

QString messageFor(int index)
{
    return QStringLiteral("Digito %1").arg(index % 10);
}

} // namespace

Measurement measureMemory(int lines)
{
    Measurement result{QStringLiteral("Resident memory per line after %1 lines").arg(lines), QStringLiteral("bytes")};
    result.target = 1.1;
    const QString time = QStringLiteral("12:34:56");

    {
        QStringList text;
        text.reserve(lines);
        for (int index = 0; index < lines; ++index)
            text.append(StatusLogWriter::line(time, index % 60 + 1, messageFor(index)));
        auto bare = showBareLog();
        const qint64 before = settledResidentBytes();
        appendInBatches(*bare, text, BatchSize);
        result.baseline = double(settledResidentBytes() - before) / lines;
    }
    {
        auto console = showConsole();
        console->statusLog().setClock([] { return QTime(12, 34, 56); });
        console->statusLog().setTimeFormat(LongTimeFormat());
        const qint64 before = settledResidentBytes();
        for (int first = 0; first < lines; first += BatchSize) {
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
