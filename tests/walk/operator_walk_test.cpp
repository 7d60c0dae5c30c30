// Seeded random operator walks on the real window over the simulated board,
// and fixed walks replayed with the same checks. WALK_SEED runs one seed
// instead of the default ones, WALK_ACTIONS sets the actions per walk, and
// WALK_SHRINK_SECONDS bounds the search for a shorter failing sequence.

#include "WalkGenerator.h"
#include "WalkRunner.h"
#include "WalkShrinker.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr unsigned defaultSeeds[] = {20240611u, 7u, 90210u};
constexpr int defaultActions = 4000;
// For all the shrinking of one run together, so that failing walks still end within CTest's time.
constexpr int defaultShrinkSeconds = 150;

int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// The configuration files a walk may name, written once for the whole run.
class WalkPlace
{
public:
    static const WalkConfigs &configs()
    {
        static WalkPlace place;
        return place.walkConfigs;
    }

private:
    WalkPlace()
        : folder(QDir::temp().filePath(QStringLiteral("operator-walk-XXXXXX")))
        , walkConfigs(folder.path())
    {
        if (!folder.isValid())
            qFatal("no temporary folder for the walk's configuration files");
    }

    QTemporaryDir folder;
    WalkConfigs walkConfigs;
};

// A crash ends the process before any check can report it: what the walk was
// doing goes to standard error from the signal handler.
class CrashNote
{
public:
    static void begin(const QString &heading)
    {
        static const bool installed = install();
        Q_UNUSED(installed);
        note() = QStringLiteral("\nThe console crashed during %1. Actions so far:\n").arg(heading).toStdString();
        count() = 0;
    }

    static void record(const QString &action)
    {
        note() += QStringLiteral("  %1. %2\n").arg(++count()).arg(action).toStdString();
    }

private:
    static std::string &note()
    {
        static std::string text;
        return text;
    }

    static int &count()
    {
        static int actions = 0;
        return actions;
    }

    static bool install()
    {
        for (int signalNumber : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
            std::signal(signalNumber, report);
        return true;
    }

    static void report(int signalNumber)
    {
        const std::string &text = note();
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber);
    }
};

std::optional<WalkFailure> replay(const QStringList &actions, qsizetype *failedAt)
{
    CrashNote::begin(QStringLiteral("a replay"));
    WalkRunner runner(WalkPlace::configs());
    if (std::optional<WalkFailure> failure = runner.open())
        return failure;
    for (qsizetype i = 0; i < actions.size(); ++i) {
        CrashNote::record(actions[i]);
        if (std::optional<WalkFailure> failure = runner.perform(actions[i])) {
            *failedAt = i;
            return failure;
        }
    }
    return std::nullopt;
}

QString numbered(const QStringList &actions)
{
    QStringList lines;
    for (qsizetype i = 0; i < actions.size(); ++i)
        lines.append(QStringLiteral("  %1. %2").arg(i + 1).arg(actions[i]));
    return lines.join(QLatin1Char('\n'));
}

// The sequence as it would stand in the table of fixed walks.
QString asTableRow(const QStringList &actions)
{
    QStringList quoted;
    for (const QString &action : actions)
        quoted.append(QLatin1Char('"') + action + QLatin1Char('"'));
    return QStringLiteral("  {%1}").arg(quoted.join(QStringLiteral(", ")));
}

QString failureText(const WalkFailure &failure)
{
    return QStringLiteral("  broken: %1\n  %2").arg(failure.promise, failure.detail);
}

// Searches for the shortest sequence that still breaks the same promise, and says it all.
QString failureReport(unsigned seed, int actionCount, const QStringList &walked, const WalkFailure &failure)
{
    QString report = QStringLiteral("Operator walk with seed %1 (WALK_SEED=%1 WALK_ACTIONS=%2) failed at action %3:\n"
                                    "  %4\n%5\n")
                         .arg(seed)
                         .arg(actionCount)
                         .arg(walked.size())
                         .arg(walked.last(), failureText(failure));
    // Said at once: should the search be cut off from outside, the seed is known.
    std::cout << report.toStdString() << "Searching for a shorter failing sequence..." << std::endl;
    static qint64 shrinkBudgetMs = qint64(environmentNumber("WALK_SHRINK_SECONDS", defaultShrinkSeconds)) * 1000;
    WalkShrinker shrinker(replay, failure.promise, shrinkBudgetMs);
    const QStringList shortest = shrinker.shrink(walked);
    shrinkBudgetMs = std::max<qint64>(0, shrinkBudgetMs - shrinker.elapsedMs());
    report += QStringLiteral("\nShortest failing sequence found (%1 actions, %2 replays in %3 s%4):\n%5\n")
                  .arg(shortest.size())
                  .arg(shrinker.replays())
                  .arg(shrinker.elapsedMs() / 1000)
                  .arg(shrinker.exhausted() ? QStringLiteral(", search cut short") : QString(), numbered(shortest));
    if (shrinker.shortestFailure())
        report += QStringLiteral("It fails so:\n%1\n").arg(failureText(*shrinker.shortestFailure()));
    report += QStringLiteral("As a fixed walk:\n%1\n").arg(asTableRow(shortest));
    return report;
}

std::vector<unsigned> walkSeeds()
{
    bool ok = false;
    const uint seed = qEnvironmentVariable("WALK_SEED").toUInt(&ok);
    if (ok)
        return {seed};
    return {std::begin(defaultSeeds), std::end(defaultSeeds)};
}

class OperatorWalkTest : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(OperatorWalkTest, KeepsEveryPromiseAfterEveryAction)
{
    const unsigned seed = GetParam();
    const int actionCount = environmentNumber("WALK_ACTIONS", defaultActions);
    QStringList walked;
    std::optional<WalkFailure> failure;
    {
        CrashNote::begin(QStringLiteral("the walk with seed %1").arg(seed));
        WalkRunner runner(WalkPlace::configs());
        failure = runner.open();
        WalkGenerator generator(seed);
        while (!failure && walked.size() < actionCount) {
            walked.append(generator.next(runner.state()));
            CrashNote::record(walked.last());
            failure = runner.perform(walked.last());
        }
    }
    if (failure && walked.isEmpty())
        FAIL() << failureText(*failure).toStdString();
    if (failure)
        FAIL() << failureReport(seed, actionCount, walked, *failure).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Seeds, OperatorWalkTest, ::testing::ValuesIn(walkSeeds()),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             return "Seed" + std::to_string(info.param);
                         });

struct FixedWalk
{
    const char *name;
    QStringList actions;
};

void PrintTo(const FixedWalk &walk, std::ostream *out)
{
    *out << walk.name;
}

QStringList times(int count, const QString &action)
{
    QStringList repeated;
    for (int i = 0; i < count; ++i)
        repeated.append(action);
    return repeated;
}

// Decisions of the console that a random walk meets only now and then.
std::vector<FixedWalk> decisionWalks()
{
    const QString start = QStringLiteral("click cmdInicializa");
    const QString create = QStringLiteral("click cmdCriaConf");
    const QString insert = QStringLiteral("click cmdInserir");
    return {
        {"RoomLimitRefusedBeforeAnyCall", QStringList{start} + times(31, create)},
        {"LastRoomDeletedEmptiesTheList", {start, create, insert, insert, QStringLiteral("click cmdDeleteConf")}},
        {"PortEditGoesPastTheSpinner",
         QStringList{start, create} + times(59, QStringLiteral("spin up")) +
             QStringList{insert, insert, QStringLiteral("spin up"), QStringLiteral("key Down txtPorta"), insert}},
        {"EnabledPortsStayListed",
         {start, create, insert, QStringLiteral("click lstPortas 0"), QStringLiteral("click cmdHab"),
          QStringLiteral("click cmdRemover"), QStringLiteral("click cmdDeleteConf")}},
        {"LineBreaksShowAsSymbols",
         {QStringLiteral("board: raise OnDigitDetected 3 10"), QStringLiteral("board: raise OnDigitDetected 3 13"),
          QStringLiteral("board: raise OnDigitDetected 0 266")}},
    };
}

// Faults the walks found, now fixed.
std::vector<FixedWalk> fixedFaultWalks()
{
    return {
        // A card count of 32767 wrapped the 16-bit card counter of a start: the loop never ended.
        {"CardCountAtTheLimitEndsTheStart",
         {QStringLiteral("board: fail GetCardCount 32767 2"), QStringLiteral("click cmdInicializa")}},
        // A port count of 32767 wrapped the 16-bit port counter of the E1 threads: the start never ended.
        {"PortCountAtTheLimitEndsTheStart",
         {QStringLiteral("board: fail GetPortCount 32767 2"), QStringLiteral("click cmdInicializa")}},
        // A port count of 32767 wrapped the 16-bit port counter of a stop: the loop never ended.
        {"PortCountAtTheLimitEndsTheStop",
         {QStringLiteral("click cmdInicializa"), QStringLiteral("board: fail GetPortCount 32767"),
          QStringLiteral("click cmdFinaliza")}},
        // A refused DeleteConference left the member list emptied but lstPortas still showing it; a
        // removal then pointed past the end of the list.
        {"RefusedDeletionLeavesMembersShown",
         {QStringLiteral("click cmdInicializa"), QStringLiteral("click cmdCriaConf"),
          QStringLiteral("click cmdInserir"), QStringLiteral("board: refuse DeleteConference"),
          QStringLiteral("click cmdDeleteConf"), QStringLiteral("click cmdInserir"),
          QStringLiteral("click lstPortas 0"), QStringLiteral("click cmdRemover")}},
    };
}

class FixedWalkTest : public ::testing::TestWithParam<FixedWalk>
{
};

TEST_P(FixedWalkTest, KeepsEveryPromiseAfterEveryAction)
{
    const QStringList &actions = GetParam().actions;
    qsizetype failedAt = -1;
    if (const std::optional<WalkFailure> failure = replay(actions, &failedAt))
        FAIL() << QStringLiteral("Fixed walk failed at action %1:\n%2\n%3")
                      .arg(failedAt + 1)
                      .arg(numbered(actions.first(failedAt + 1)), failureText(*failure))
                      .toStdString();
}

std::string fixedWalkName(const ::testing::TestParamInfo<FixedWalk> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Decisions, FixedWalkTest, ::testing::ValuesIn(decisionWalks()), fixedWalkName);
INSTANTIATE_TEST_SUITE_P(FixedFaults, FixedWalkTest, ::testing::ValuesIn(fixedFaultWalks()), fixedWalkName);

} // namespace
