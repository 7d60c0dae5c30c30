/*
 * Times a fresh process from its launch until it reports its window exposed, for a bare widget and
 * for the console. The parent starts the given program as a child, which ends up in
 * runStartUpChild(); the two halves meet in the "shown" line, which stops the clock, and the exit
 * code, which tells whether the run counts.
 */
#include "BenchWindows.h"
#include "Benchmarks.h"

#include "fConferencia.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// From starting the process to its "shown" line, in milliseconds.
double timeOneStart(const QString &program, const QString &kind)
{
    QProcess child;
    // Only the error channel passes through; standard output stays readable here for the "shown"
    // line.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start(program, {QStringLiteral("--start-up-child"), kind});
    while (child.waitForReadyRead(30000)) {
        if (child.readAll().contains("shown"))
            break;
    }
    // Taken before waiting for the exit, so that closing the window and the process is not timed.
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    child.waitForFinished(30000);
    // Also catches a child that ended without printing "shown".
    if (child.exitCode() != 0)
        qFatal("The %s start-up run failed", qPrintable(kind));
    return elapsed;
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    // Five runs give the third fastest; an even count gives the upper of the middle two, so two
    // runs give the slower. At least one sample is needed.
    return samples[samples.size() / 2];
}

} // namespace

Measurement measureStartUp(const QString &program, int runs)
{
    Measurement result{QStringLiteral("Start-up to the window shown (median of %1)").arg(runs), QStringLiteral("ms")};
    result.target = 1.5;
    std::vector<double> console;
    std::vector<double> bare;
    for (int run = 0; run < runs; ++run) {
        // The two kinds take turns, so that a change in the machine's load falls on both.
        bare.push_back(timeOneStart(program, QStringLiteral("bare")));
        console.push_back(timeOneStart(program, QStringLiteral("console")));
    }
    result.console = median(console);
    result.baseline = median(bare);
    return result;
}

int runStartUpChild(const QString &kind)
{
    if (kind == QLatin1String("bare")) {
        QWidget window;
        window.resize(453, 491);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return 1;
    } else {
        auto window = showConsole();
        // The console passes only with exactly two lines in its log after start-up.
        if (window->memStatus->document()->blockCount() != 2)
            return 1;
    }
    std::fputs("shown\n", stdout);
    // Output to a pipe is buffered, so without the flush the line could wait until exit and add
    // the shutdown to the time.
    std::fflush(stdout);
    return 0;
}
