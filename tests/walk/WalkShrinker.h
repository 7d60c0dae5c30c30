// Delta debugging over a failing walk: drops chunks of actions, down to single
// ones, as long as a replay in a fresh window on a fresh board still breaks
// the same promise. A replay that fails earlier is cut there, which shortens
// it further.
#pragma once

#include "WalkPromises.h"

#include <QElapsedTimer>
#include <QStringList>

#include <functional>
#include <optional>

class WalkShrinker
{
public:
    // Replays the actions; on failure says where and how.
    using Replay = std::function<std::optional<WalkFailure>(const QStringList &actions, qsizetype *failedAt)>;

    WalkShrinker(Replay replay, QString promise, qint64 budgetMs);

    QStringList shrink(QStringList actions);

    int replays() const { return replayCount; }
    qint64 elapsedMs() const { return clock.elapsed(); }
    bool exhausted() const { return !withinBudget(); }
    // How the shortest sequence fails, once one shorter than the walk was found.
    const std::optional<WalkFailure> &shortestFailure() const { return failure; }

private:
    bool withinBudget() const { return clock.elapsed() < budgetMs; }
    // Drops one chunk of `chunk` actions whose removal still fails; false when none does.
    bool dropAChunk(QStringList &actions, qsizetype chunk);
    bool stillFails(QStringList &candidate);

    Replay replay;
    QString promise;
    qint64 budgetMs;
    QElapsedTimer clock;
    int replayCount = 0;
    std::optional<WalkFailure> failure;
};
