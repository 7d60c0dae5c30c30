/*
 * Measures how late a short timer fires in the console's own thread, first at rest and then while
 * the board raises a storm of events. The timer shares the event loop with the console's handlers,
 * so time spent in them shows up as lateness. The figure at rest is reported for comparison, but
 * only the storm's figure is held against the target.
 */
#include "BenchWindows.h"
#include "Benchmarks.h"
#include "BoardClient.h"

#include "fConferencia.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {

constexpr int TickMs = 10;

// Posts a 10 ms timer again and again for the given time and returns how late
// each one fired, in milliseconds.
std::vector<double> timerLateness(int durationMs)
{
    std::vector<double> lateness;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    qint64 postedAt = 0;
    QTimer tick;
    // Each tick is started by the one before it, so a long stall gives one late sample and not a
    // run of missed ones.
    tick.setSingleShot(true);
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        // A tick posted at 100 ms that fires at 113 ms is 3 ms late.
        lateness.push_back(double(now - postedAt) / 1e6 - TickMs);
        if (now / 1000000 >= durationMs) {
            loop.quit();
            return;
        }
        // Read again, so that this handler's own work is not charged to the next tick.
        postedAt = clock.nsecsElapsed();
        tick.start(TickMs);
    });
    postedAt = clock.nsecsElapsed();
    tick.start(TickMs);
    loop.exec();
    return lateness;
}

double percentile99(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    // With 500 samples this takes index 495, leaving the four latest above it.
    return samples.empty() ? 0 : samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

} // namespace

Measurement measureResponsiveness(const QString &socketPath, int rate, int seconds)
{
    Measurement result{QStringLiteral("Timer lateness p99, storm of %1/s for %2 s").arg(rate).arg(seconds),
                       QStringLiteral("ms")};
    result.target = 50;
    result.absoluteTarget = true;

    auto console = showConsole();
    result.baseline = percentile99(timerLateness(1000));

    BoardClient board(socketPath);
    // The whole storm is one command, so one reply is expected however many events it raises.
    if (!board.start(QByteArray("storm ") + QByteArray::number(rate) + ' ' + QByteArray::number(seconds) + '\n', 1))
        qFatal("No simulated board listens on %s", qPrintable(socketPath));
    result.console = percentile99(timerLateness(seconds * 1000));
    board.wait();
    return result;
}
