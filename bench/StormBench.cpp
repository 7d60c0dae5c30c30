#include "BenchWindows.h"
#include "Benchmarks.h"
#include "BoardClient.h"

#include "StatusLogWriter.h"
#include "fConferencia.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

// Rings, digits, call states and alarms on ports 1 to 60, as a busy board
// raises them. With the driver stopped every ring also logs a failed pickup.
QByteArray stormCommands(int events, int *expectedLines)
{
    QByteArray commands;
    *expectedLines = 0;
    // Every four events make five lines, so 100000 events should leave 125000.
    for (int index = 0; index < events; ++index) {
        const int port = index % 60 + 1;
        switch (index % 4) {
        case 0:
            commands += "raise 904 " + QByteArray::number(port) + '\n';
            *expectedLines += 2;
            break;
        case 1:
            // The digit goes out as its character code: index 13 gives port 14 and '3', sent as
            // 51.
            commands += "raise 909 " + QByteArray::number(port) + ' ' + QByteArray::number('0' + index % 10) + '\n';
            *expectedLines += 1;
            break;
        case 2:
            commands += "raise 918 " + QByteArray::number(port) + " 4116\n";
            *expectedLines += 1;
            break;
        default:
            commands += "raise 931 " + QByteArray::number(index % 2 + 1) + " 0 16 " + QByteArray::number(index % 2) +
                '\n';
            *expectedLines += 1;
            break;
        }
    }
    return commands;
}

// Counted as shown, since the window keeps only its newest lines.
void waitForLines(const TForm1 &console, int lines)
{
    while (console.statusLog().linesShown() < lines)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace

Measurement measureStormThroughput(const QString &socketPath, int events)
{
    Measurement result{QStringLiteral("Storm throughput (%1 events)").arg(events), QStringLiteral("ms")};
    result.target = 2.0;

    int expectedLines = 0;
    const QByteArray commands = stormCommands(events, &expectedLines);
    auto console = showConsole();
    console->memStatus->clear();
    const qint64 shownBefore = console->statusLog().linesShown();

    QElapsedTimer clock;
    clock.start();
    BoardClient board(socketPath);
    if (!board.start(commands, events))
        qFatal("No simulated board listens on %s", qPrintable(socketPath));
    waitForLines(*console, int(shownBefore) + expectedLines);
    result.console = double(clock.nsecsElapsed()) / 1e6;
    board.wait();

    // The storm's lines, all of them: the window holds only the newest.
    const QStringList lines = fileLines(*console).mid(int(shownBefore));
    console.reset();
    auto bare = showBareLog();
    clock.restart();
    appendInBatches(*bare, lines, 1000);
    result.baseline = double(clock.nsecsElapsed()) / 1e6;
    return result;
}
