// What a walk sees of the window and the board between two actions, and what
// one action did: the calls the board saw, the log lines and the boxes.
#pragma once

#include "WalkAction.h"

#include "MessageBoxes.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class TForm1;

struct WalkState
{
    // The window.
    QStringList rooms;
    int selectedRoom = -1;
    // RoomPortLists, all of them.
    std::vector<QStringList> memberLists;
    QStringList shownPorts;
    int selectedEntry = -1;
    QStringList enabledPorts;
    QString portText;
    int spinnerValue = 0;
    bool startEnabled = true;
    bool stopEnabled = false;
    // "as usual", or the shape that overrides it.
    QString cursor;

    // The board, from its `state` reply.
    bool boardRunning = false;
    int cardCount = 0;
    // Each port's line: "idle", "ringing" or "off-hook".
    QStringList portLines;
    QStringList boardRooms;
};

WalkState readState(const TForm1 &form, const QJsonObject &board);

struct WalkStep
{
    // None for the opening of the window.
    std::optional<WalkAction> action;
    WalkState before;
    WalkState after;
    // As the board's trace shows them: "Name(arg, arg) = result", "Name(arg) raised".
    QStringList calls;
    // Whole, with their "<time> - " prefix.
    QStringList logLines;
    std::vector<MessageBoxRequest> boxes;
    // A board command's reply, "ok" or "error: REASON".
    QString boardReply;
};
