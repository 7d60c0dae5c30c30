// Delta debugging over a failing walk: drops chunks of actions, down to single
// ones, as long as a replay in a fresh window on a fresh board still breaks
// the same promise. A replay that fails earlier is cut there, which shortens
// it further.
#pragma once

#include "WalkRunner.h"

#include <QElapsedTimer>
#include <QStringList>

#include <functional>
#include <optional>

class WalkShrinker
{
public:
    // Replays the actions; on failure says where and how.
    using Replay = std::function<std::optional<WalkFailure>(const QStringList &actions, qsizetype *failedAt)>;

    WalkShrinker(Replay replay, QString promise, qint64 budgetMs)
        : replay(std::move(replay))
        , promise(std::move(promise))
        , budgetMs(budgetMs)
    {
        clock.start();
    }

    QStringList shrink(QStringList actions)
    {
        qsizetype parts = 2;
        while (actions.size() >= 2 && withinBudget()) {
            const qsizetype chunk = (actions.size() + parts - 1) / parts;
            bool reduced = false;
            for (qsizetype start = 0; start < actions.size() && withinBudget(); start += chunk) {
                QStringList candidate = actions;
                candidate.remove(start, std::min(chunk, candidate.size() - start));
                if (stillFails(candidate)) {
                    actions = candidate;
                    parts = std::max<qsizetype>(parts - 1, 2);
                    reduced = true;
                    break;
                }
            }
            if (!reduced) {
                if (parts >= actions.size())
                    break;
                parts = std::min(actions.size(), parts * 2);
            }
        }
        return actions;
    }

    int replays() const { return replayCount; }
    qint64 elapsedMs() const { return clock.elapsed(); }
    bool exhausted() const { return !withinBudget(); }
    // How the shortest sequence fails, once one shorter than the walk was found.
    const std::optional<WalkFailure> &shortestFailure() const { return failure; }

private:
    bool withinBudget() const { return clock.elapsed() < budgetMs; }

    bool stillFails(QStringList &candidate)
    {
        ++replayCount;
        qsizetype failedAt = -1;
        const std::optional<WalkFailure> outcome = replay(candidate, &failedAt);
        if (!outcome || outcome->promise != promise || failedAt < 0)
            return false;
        candidate = candidate.first(failedAt + 1);
        failure = outcome;
        return true;
    }

    Replay replay;
    QString promise;
    qint64 budgetMs;
    QElapsedTimer clock;
    int replayCount = 0;
    std::optional<WalkFailure> failure;
};
