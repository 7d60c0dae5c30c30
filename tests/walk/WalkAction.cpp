/*
 * Turns one line of text into a WalkAction, or into no value when the line fits none of the known
 * forms. Lines with the board prefix are judged first and by word count; the rest are split into
 * words and matched form by form. Nothing here knows the window's state, so a parsed action may
 * still name an entry or a configuration that does not exist.
 */
#include "WalkAction.h"

namespace {

// The commands a walk sends, each with the words it takes (a name and its arguments).
bool isBoardCommand(const QString &command)
{
    // Repeated spaces yield no empty words, so they don't upset the counts below.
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
    // The optional fourth word is the count that WalkGenerator::fail adds when it is not 1.
    if (name == u"fail")
        return count == 3 || count == 4;
    if (name == u"refuse")
        return count == 2 || count == 3;
    return name == u"clear" && count == 1;
}

bool isKey(const QString &key, const QString &widget)
{
    if (widget == u"cboRes")
        return QStringList{QStringLiteral("Up"), QStringLiteral("Down"), QStringLiteral("Home"), QStringLiteral("End")}
            .contains(key);
    return widget == u"txtPorta" && (key == u"Up" || key == u"Down");
}

// Expects exactly three words with the click first, which parse has checked. Text that is no
// number, or too large for an int, clears ok; the upper bound of the row is not checked.
std::optional<WalkAction> parseEntryClick(const QStringList &words)
{
    bool ok = false;
    const int row = words[2].toInt(&ok);
    if (!ok || row < 0)
        return std::nullopt;
    return WalkAction{WalkAction::Kind::Entry, words[1], {}, 0, row, words[0] == u"ctrl-click"};
}

} // namespace

const QStringList WalkAction::buttons = {
    QStringLiteral("cmdInicializa"), QStringLiteral("cmdFinaliza"), QStringLiteral("cmdCriaConf"),
    QStringLiteral("cmdDeleteConf"), QStringLiteral("cmdInserir"),  QStringLiteral("cmdRemover"),
    QStringLiteral("cmdHab"),        QStringLiteral("cmdDesab"),    QStringLiteral("cmdLimpaLog"),
};

std::optional<WalkAction> WalkAction::parse(const QString &line)
{
    static const QString boardPrefix = QStringLiteral("board: ");
    if (line.startsWith(boardPrefix)) {
        // The command is kept as written, with its own spacing, not rebuilt from its words.
        const QString command = line.mid(boardPrefix.size());
        if (!isBoardCommand(command))
            return std::nullopt;
        return WalkAction{Kind::Board, command, {}, 0, -1, false};
    }
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() == 2 && words[0] == u"click" && buttons.contains(words[1]))
        return WalkAction{Kind::Click, words[1], {}, 0, -1, false};
    if (words.size() == 3 && (words[0] == u"click" || words[0] == u"ctrl-click") && words[1] == u"lstPortas")
        return parseEntryClick(words);
    if (words.size() == 3 && words[0] == u"key" && isKey(words[1], words[2]))
        return WalkAction{Kind::Key, words[2], words[1], 0, -1, false};
    if (words.size() == 2 && words[0] == u"spin" && (words[1] == u"up" || words[1] == u"down"))
        return WalkAction{Kind::Spin, QStringLiteral("UpDown1"), {}, words[1] == u"up" ? 1 : -1, -1, false};
    if (words.size() == 2 && words[0] == u"config")
        return WalkAction{Kind::Config, words[1], {}, 0, -1, false};
    return std::nullopt;
}
