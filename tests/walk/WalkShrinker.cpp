/*
 * Shortens a failing walk by cutting out chunks of actions and replaying the rest, keeping a cut
 * while the same promise still breaks. Chunks get finer when no cut works, until single actions or
 * the time budget are used up.
 */
#include "WalkShrinker.h"

WalkShrinker::WalkShrinker(Replay replay, QString promise, qint64 budgetMs)
    : replay(std::move(replay))
    , promise(std::move(promise))
    , budgetMs(budgetMs)
{
    clock.start();
}

QStringList WalkShrinker::shrink(QStringList actions)
{
    qsizetype parts = 2;
    while (actions.size() >= 2 && withinBudget()) {
        // Rounds up, so 7 actions in 3 parts give chunks of 3.
        if (dropAChunk(actions, (actions.size() + parts - 1) / parts)) {
            parts = std::max<qsizetype>(parts - 1, 2);
            continue;
        }
        if (parts >= actions.size())
            break;
        parts = std::min(actions.size(), parts * 2);
    }
    return actions;
}

bool WalkShrinker::dropAChunk(QStringList &actions, qsizetype chunk)
{
    for (qsizetype start = 0; start < actions.size() && withinBudget(); start += chunk) {
        QStringList candidate = actions;
        candidate.remove(start, std::min(chunk, candidate.size() - start));
        if (stillFails(candidate)) {
            actions = candidate;
            return true;
        }
    }
    return false;
}

bool WalkShrinker::stillFails(QStringList &candidate)
{
    ++replayCount;
    qsizetype failedAt = -1;
    const std::optional<WalkFailure> outcome = replay(candidate, &failedAt);
    if (!outcome || outcome->promise != promise || failedAt < 0)
        return false;
    // Actions after the failing one are not needed. The caller's list is shortened too.
    candidate = candidate.first(failedAt + 1);
    failure = outcome;
    return true;
}
