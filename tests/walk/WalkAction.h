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

    static inline const QStringList buttons = {
        QStringLiteral("cmdInicializa"), QStringLiteral("cmdFinaliza"), QStringLiteral("cmdCriaConf"),
        QStringLiteral("cmdDeleteConf"), QStringLiteral("cmdInserir"),  QStringLiteral("cmdRemover"),
        QStringLiteral("cmdHab"),        QStringLiteral("cmdDesab"),    QStringLiteral("cmdLimpaLog"),
    };

    static std::optional<WalkAction> parse(const QString &line)
    {
        static const QString boardPrefix = QStringLiteral("board: ");
        if (line.startsWith(boardPrefix)) {
            const QString command = line.mid(boardPrefix.size());
            if (!isBoardCommand(command))
                return std::nullopt;
            return WalkAction{Kind::Board, command, {}, 0, -1, false};
        }
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() == 2 && words[0] == u"click" && buttons.contains(words[1]))
            return WalkAction{Kind::Click, words[1], {}, 0, -1, false};
        if (words.size() == 3 && (words[0] == u"click" || words[0] == u"ctrl-click") && words[1] == u"lstPortas") {
            bool ok = false;
            const int row = words[2].toInt(&ok);
            if (ok && row >= 0)
                return WalkAction{Kind::Entry, words[1], {}, 0, row, words[0] == u"ctrl-click"};
        }
        if (words.size() == 3 && words[0] == u"key" && isKey(words[1], words[2]))
            return WalkAction{Kind::Key, words[2], words[1], 0, -1, false};
        if (words.size() == 2 && words[0] == u"spin" && (words[1] == u"up" || words[1] == u"down"))
            return WalkAction{Kind::Spin, QStringLiteral("UpDown1"), {}, words[1] == u"up" ? 1 : -1, -1, false};
        if (words.size() == 2 && words[0] == u"config")
            return WalkAction{Kind::Config, words[1], {}, 0, -1, false};
        return std::nullopt;
    }

private:
    // The commands a walk sends, each with the words it takes (a name and its arguments).
    static bool isBoardCommand(const QString &command)
    {
        const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qsizetype count = words.size();
        if (count == 0)
            return false;
        const QString &name = words[0];
        if (name == u"ring" || name == u"hangup")
            return count == 2;
        if (name == u"digits" || name == u"e1state")
            return count == 3;
        if (name == u"alarm")
            return count == 5;
        if (name == u"raise")
            return count >= 2;
        if (name == u"fail")
            return count == 3 || count == 4;
        if (name == u"refuse")
            return count == 2 || count == 3;
        return name == u"clear" && count == 1;
    }

    static bool isKey(const QString &key, const QString &widget)
    {
        if (widget == u"cboRes")
            return QStringList{QStringLiteral("Up"), QStringLiteral("Down"), QStringLiteral("Home"),
                               QStringLiteral("End")}
                .contains(key);
        return widget == u"txtPorta" && (key == u"Up" || key == u"Down");
    }
};
