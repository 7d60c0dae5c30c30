// The control socket's protocol: runs one command line on the board and
// frames the reply so that it says its own length:
//   "ok"                 done, nothing follows
//   "ok N"               N lines follow
//   "error: REASON"      nothing was done
// A client reads one line, then the N lines it announces; it needs no list
// of which commands answer with lines.
#pragma once

#include "SimCommands.h"

#include <QByteArray>
#include <QByteArrayView>

namespace TarvikBoard {
class Board;
class BoardDispatch;
} // namespace TarvikBoard

namespace TarvikSim {

class SimStorm;

class SimProtocol
{
public:
    SimProtocol(TarvikBoard::Board &board, TarvikBoard::BoardDispatch &dispatch, SimStorm &storm);

    // The reply to one line, each of its lines ended by a line feed.
    QByteArray reply(QByteArrayView line);

private:
    QByteArray run(const Commands::Ring &command);
    QByteArray run(const Commands::HangUp &command);
    QByteArray run(const Commands::Dial &command);
    QByteArray run(const Commands::Wait &command);
    QByteArray run(const Commands::Digits &command);
    QByteArray run(const Commands::E1State &command);
    QByteArray run(const Commands::Alarm &command);
    QByteArray run(const Commands::Raise &command);
    QByteArray run(const Commands::Fail &command);
    QByteArray run(const Commands::Refuse &command);
    QByteArray run(const Commands::ClearPending &command);
    QByteArray run(const Commands::State &command);
    QByteArray run(const Commands::Calls &command);
    QByteArray run(const Commands::ClearCalls &command);
    QByteArray run(const Commands::Storm &command);
    QByteArray run(const Commands::StopStorm &command);
    QByteArray run(const Commands::Help &command);

    TarvikBoard::Board &board;
    TarvikBoard::BoardDispatch &dispatch;
    SimStorm &storm;
};

} // namespace TarvikSim
