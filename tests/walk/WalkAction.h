// One operator action of a walk, written as the line a failing walk prints
// and a fixed walk lists:
//   click cmdInserir            a click on a button
//   key Down cboRes             a key on cboRes (Up, Down, Home, End) or txtPorta (Up, Down)
//   spin up                     a step of UpDown1 (up, down)
//   click lstPortas 2           a click on entry 2 of lstPortas; ctrl-click toggles it
//   config small                the path of that configuration typed into txtFirmware
//   board: ring 3               a command to the board's control socket
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct WalkAction
{
    enum class Kind { Click, Key, Spin, Entry, Config, Board };

    Kind kind = Kind::Click;
    // The widget, the key's name, the configuration's name or the board's command.
    QString target;
    QString keyName;
    int steps = 0;
    int row = -1;
    bool toggle = false;

    static const QStringList buttons;

    static std::optional<WalkAction> parse(const QString &line);

    bool isClickOn(QStringView button) const { return kind == Kind::Click && target == button; }
};
