// Runs the console's benchmarks on the offscreen platform (Qt's own
// "-platform xcb" runs them on a display instead) and prints each as a ratio
// against a baseline measured in the same run.
#include "Benchmarks.h"

#include "SimRegistration.h"

#include <QApplication>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Scale
{
    int stormEvents = 100000;
    int stormRate = 20000;
    int stormSeconds = 5;
    int memoryLines = 1000000;
    // Laid out one by one, lines cost more time: fewer of them.
    int lineByLineLines = 200000;
    // Five times what the window keeps.
    int capLines = 50000;
    int startUpRuns = 5;
};

// Prints one row of the table; true when the target was met.
bool report(const Measurement &measurement)
{
    std::printf("| %-52s | %10.2f %-5s | %10.2f %-5s | %6.2f | %s |\n", qPrintable(measurement.name),
                measurement.console, qPrintable(measurement.unit), measurement.baseline, qPrintable(measurement.unit),
                measurement.ratio(),
                qPrintable(QStringLiteral("%1 %2 %3")
                               .arg(measurement.met() ? QStringLiteral("met:") : QStringLiteral("MISSED:"))
                               .arg(measurement.absoluteTarget ? QStringLiteral("under") : QStringLiteral("ratio <="))
                               .arg(measurement.target)));
    std::fflush(stdout);
    return measurement.met();
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QStringList arguments = [&] {
        QStringList list;
        for (int index = 1; index < argc; ++index)
            list.append(QString::fromLocal8Bit(argv[index]));
        return list;
    }();
    QTemporaryDir socketDir;
    qputenv("TARVIK_SIM_SOCKET", socketDir.filePath(QStringLiteral("bench.sock")).toLocal8Bit());

    QApplication app(argc, argv);
    TarvikSim::registerSimulatedBoard();
    if (arguments.size() == 2 && arguments[0] == QLatin1String("--start-up-child"))
        return runStartUpChild(arguments[1]);

    Scale scale;
    if (arguments.contains(QLatin1String("--quick")))
        scale = Scale{10000, 5000, 1, 100000, 50000, 50000, 2};

    const QString socketPath = QString::fromLocal8Bit(qgetenv("TARVIK_SIM_SOCKET"));
    std::printf("| %-52s | %16s | %16s | %6s | %s |\n", "benchmark", "console", "baseline", "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|\n", QByteArray(54, '-').constData(), QByteArray(18, '-').constData(),
                QByteArray(18, '-').constData(), QByteArray(8, '-').constData(), QByteArray(22, '-').constData());
    // "--only storm|responsiveness|memory|start-up" runs one of them, e.g. under a profiler.
    const qsizetype onlyAt = arguments.indexOf(QLatin1String("--only"));
    const QString only = onlyAt >= 0 ? arguments.value(onlyAt + 1) : QString();
    const auto wanted = [&only](const char *name) { return only.isEmpty() || only == QLatin1String(name); };
    bool allMet = true;
    if (wanted("storm"))
        allMet = report(measureStormThroughput(socketPath, scale.stormEvents)) && allMet;
    if (wanted("responsiveness"))
        allMet = report(measureResponsiveness(socketPath, scale.stormRate, scale.stormSeconds)) && allMet;
    if (wanted("memory")) {
        allMet = report(measureMemory(scale.memoryLines)) && allMet;
        allMet = report(measureMemoryLineByLine(scale.lineByLineLines)) && allMet;
        allMet = report(measureMemoryAtCap(scale.capLines)) && allMet;
    }
    if (wanted("start-up"))
        allMet = report(measureStartUp(QApplication::applicationFilePath(), scale.startUpRuns)) && allMet;
    return allMet ? 0 : 1;
}
