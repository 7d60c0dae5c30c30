// What must hold after every action of a walk, told from what the window
// and the board show, with no copy of the handlers' texts or rules:
//   - the calls the board saw are ones the action's handler may make, on rooms cboRes holds;
//   - a refused call ends its handler with a box, and an error box names a refused call;
//   - log lines keep their "<time> - " prefix, one line each;
//   - cboRes changes only by a room the board made or the selected room deleted;
//   - member lists stay with their rooms, none past the last room;
//   - lstPortas shows the selected room's member list;
//   - cboRes holds the board's rooms, unless a scripted outcome or a stopped driver parted them;
//   - lstHabilitadas keeps its entries and gains only ports the board enabled;
//   - UpDown1 follows txtPorta, one of the start and stop buttons takes clicks, the cursor comes back.
#pragma once

#include "WalkState.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

struct WalkFailure
{
    // Which promise broke; shrinking keeps to failures of the same one.
    QString promise;
    QString detail;
};

// One line of the board's trace, taken apart.
struct TracedCall
{
    QString line;
    QString operation;
    QStringList args;
    std::optional<int> result;
    bool refused = false;

    static TracedCall parse(const QString &line);
};

// The outcomes the walk has scripted with `fail` and `refuse` and no call has taken yet.
class ScriptedOutcomes
{
public:
    // A board command the board carried out.
    void note(const QString &command);
    // Whether this call of the operation took a scripted outcome.
    bool take(const QString &operation);

private:
    std::map<QString, int> pending;
};

class WalkPromises
{
public:
    std::optional<WalkFailure> check(const WalkStep &step);

private:
    std::optional<WalkFailure> roomsMatchTheBoard(const WalkStep &step, const std::vector<TracedCall> &calls);

    ScriptedOutcomes scripted;
    bool roomsParted = false;
};

// A failure naming the first difference, with what surrounds it; none when they are equal.
std::optional<WalkFailure> differ(const QString &promise, const QString &what, const QStringList &expected,
                                  const QStringList &actual);
