// The record of what the console asked of the board, one line a call:
// "Name(arg, arg) = result". Bounded, so that a long session keeps only
// its latest calls. Not locked: BoardDispatch's mutex guards it.
#pragma once

#include "TarvikContract.h"

#include <QString>
#include <QStringList>

#include <deque>

namespace TarvikBoard {

// An operation's name from the contract, or "#id" for an id it does not name.
QString operationName(TarvikLib::DispId id);
// Numbers in decimal, bools as true/false, texts quoted, buffers as "buffer";
// an empty value as an empty string.
QString formatValue(const TarvikLib::Variant &value);
// "Name(arg, arg)"
QString formatCall(TarvikLib::DispId id, const TarvikLib::VariantList &args);

class CallTrace
{
public:
    // As many as the window's log keeps lines: a console that runs for
    // months holds a trace of its latest calls, and no more (about 1 MB).
    static constexpr std::size_t Capacity = 10000;

    void add(const QString &line);
    QStringList lines() const;
    void clear();

private:
    std::deque<QString> entries;
};

} // namespace TarvikBoard
