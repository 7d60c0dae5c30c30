// Lines that carry calls of their own, such as SIP lines. The board tells
// them what the console does to their ports; they tell the board what their
// callers do through its line-side calls (offerCall, callUp, digits,
// hangUpFromLine). The board never learns what they are.
//
// A command may reach lines that run it on a thread of their own after the
// call it was meant for has ended and another has rung the port: each
// command carries the call it is for.
//
// The board calls them with its lock released, from the console's thread.
#pragma once

#include "BoardConfig.h"
#include "LineCallId.h"
#include "Result.h"
#include "RoomMembers.h"

#include <QJsonObject>

namespace TarvikBoard {

class CallLines
{
public:
    virtual ~CallLines() = default;

    // The start of their keys in the configuration file, dot included
    // ("sip."): the board keeps those keys for them in lineSettings.
    virtual QByteArray settingsPrefix() const = 0;
    // A setting of theirs in the file is wrong, or a key of theirs unknown:
    // the start fails as a bad configuration, with the file and the line.
    virtual Outcome checkConfig(const BoardConfig &config) = 0;
    // Opens the lines of this configuration; a failure refuses the start.
    virtual Outcome start(const BoardConfig &config) = 0;
    // The driver runs: the board now takes what the lines report of their
    // links, such as an alarm.
    virtual void driverRunning() = 0;
    // Ends every call and closes the lines.
    virtual void stop() = 0;
    // The console gave a port of theirs its number (SetChannelNumber).
    virtual void channelNumberSet(int port, const QString &number) = 0;
    // The console picked up a ringing port of theirs, whose call the lines
    // offered as call. Fails when the command cannot reach the lines: the
    // board then ends the call. A call that has ended meanwhile is left alone.
    virtual Outcome answer(int port, LineCallId call) = 0;
    // The console hung up the call of a port of theirs. Fails as answer()
    // does; a call that has ended meanwhile is left alone.
    virtual Outcome release(int port, LineCallId call) = 0;
    // A call out from a port of theirs, which the board has taken off-hook,
    // to destination as the operator wrote it: the call it names once placed,
    // or why it cannot be placed (then nothing was sent). Lines that place no
    // calls refuse every one.
    virtual Result<LineCallId> dial(int port, const QString &destination);
    virtual void roomsChanged(const RoomMembers &rooms) = 0;
    // Members added to the board's state report.
    virtual QJsonObject state() const = 0;
};

} // namespace TarvikBoard
