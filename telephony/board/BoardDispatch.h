// The control's dispatch seam in front of a board: decodes the arguments of
// each operation and property, answers scripted outcomes (`fail`, `refuse`)
// in place of the board, and writes every call to the trace.
#pragma once

#include "CallTrace.h"
#include "ScriptedOutcomes.h"
#include "TarvikContract.h"

#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace TarvikBoard {

class Board;

class BoardDispatch
{
public:
    explicit BoardDispatch(Board &board);

    // A call that a pending `refuse` hits throws ControlCallError; one that a
    // pending `fail` hits returns its status without running. An id the
    // control does not have, or a property written with the wrong type, also
    // throws; wrong argument counts or types answer Status::BadArguments.
    TarvikLib::Variant invoke(TarvikLib::DispId id, const TarvikLib::VariantList &args);
    TarvikLib::Variant getProperty(TarvikLib::DispId id);
    void setProperty(TarvikLib::DispId id, const TarvikLib::Variant &value);

    // Scripted outcomes for the next `count` calls of an operation.
    void failNext(TarvikLib::DispId operation, std::int16_t status, int count);
    void refuseNext(TarvikLib::DispId operation, int count);
    void clearPending();

    // "Name(arg, arg) = result" lines since the last clearCalls().
    QStringList calls() const;
    void clearCalls();
    // A line of the trace about the board's lines rather than a call, such as
    // a real call the board refused.
    void note(const QString &line);

private:
    // What a call answered, and how the trace tells it.
    struct Answer
    {
        TarvikLib::Variant value;
        QString traceSuffix;
    };
    using Runner = std::function<Answer(const std::optional<ScriptedOutcome> &scripted)>;

    // The one path of every call: the scripted outcome is taken, a refusal
    // throws, the runner answers (or throws), and the trace records it.
    TarvikLib::Variant dispatch(TarvikLib::DispId id, const QString &call, const Runner &run);
    std::optional<ScriptedOutcome> takeScripted(TarvikLib::DispId id);

    Board &board;
    mutable std::mutex mutex;
    ScriptedOutcomes script;
    CallTrace trace;
};

} // namespace TarvikBoard
