// Runs walk actions on the real window over the simulated board, with the
// model beside them, and checks after every action what must always hold:
// the calls the board saw, the log lines, the message boxes, the member lists
// against the rooms, lstPortas against the selected room, the window's record
// and the board's state.
#pragma once

#include "BoardSocket.h"
#include "ConsoleModel.h"
#include "WalkAction.h"
#include "WalkConfigs.h"

#include "MessageBoxes.h"
#include "PortSpinner.h"
#include "RoomPortLists.h"
#include "SimRegistration.h"
#include "SimSocketPath.h"
#include "fConferencia.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QThread>

#include <memory>
#include <optional>
#include <vector>

struct WalkFailure
{
    // Which promise broke; shrinking keeps to failures of the same one.
    QString promise;
    QString detail;
};

class WalkRunner
{
public:
    // How long an expected pickup may take to reach the window before the walk calls it missing.
    static constexpr int PickupWaitMs = 10000;

    explicit WalkRunner(const WalkConfigs &configs)
        : configs(configs)
    {
        setMessageBoxPresenter([this](QWidget *, const MessageBoxRequest &request) { boxes.push_back(request); });
    }

    ~WalkRunner()
    {
        form.reset();
        setMessageBoxPresenter({});
    }

    WalkRunner(const WalkRunner &) = delete;
    WalkRunner &operator=(const WalkRunner &) = delete;

    // A fresh window on a fresh board, its configuration path set to the main file.
    std::optional<WalkFailure> open()
    {
        TarvikSim::registerSimulatedBoard();
        form = std::make_unique<TForm1>();
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            return WalkFailure{QStringLiteral("setup"), QStringLiteral("the window was never shown")};
        const QString connectError = socket.connectTo(TarvikSim::SocketPath::resolve().socketPath);
        if (!connectError.isEmpty())
            return WalkFailure{QStringLiteral("setup"), connectError};
        model.emplace(configs, QGuiApplication::applicationDisplayName());
        const QString mainPath = configs.byName(WalkConfigs::mainName)->path;
        form->txtFirmware->setText(mainPath);
        model->typeConfigPath(mainPath);
        ActionOutcome opening;
        opening.calls = {QStringLiteral("GetVersion(buffer, 0) = 0"), QStringLiteral("GetVersion(buffer, 1) = 0")};
        opening.log = {QStringLiteral("Versão DLL -> Biblioteca da placa simulada Tarvik 1.0 (sem placa física)"),
                       QStringLiteral("Versão OCX -> Controle da placa simulada Tarvik 1.0 (sem placa física)")};
        return check(opening);
    }

    std::optional<WalkFailure> perform(const QString &line)
    {
        const std::optional<WalkAction> action = WalkAction::parse(line);
        if (!action || (action->kind == WalkAction::Kind::Config && configs.byName(action->target) == nullptr))
            return WalkFailure{QStringLiteral("action"), QStringLiteral("not an action: %1").arg(line)};
        const ActionOutcome expected = model->perform(*action);
        const QString reply = act(*action);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5000);
        if (expected.awaitsPickup)
            awaitLogLines(expected.log.size());
        if (expected.boardAccepts && *expected.boardAccepts != (reply == u"ok"))
            return WalkFailure{QStringLiteral("board reply"),
                               QStringLiteral("the board answered \"%1\" where it should have %2")
                                   .arg(reply,
                                        *expected.boardAccepts ? QStringLiteral("carried the command out")
                                                               : QStringLiteral("refused it"))};
        return check(expected);
    }

    const ConsoleModel &expectedConsole() const { return *model; }

private:
    // Does on the window what the action says, as an operator would; a board
    // command's reply is returned.
    QString act(const WalkAction &action)
    {
        switch (action.kind) {
        case WalkAction::Kind::Click:
            QTest::mouseClick(form->findChild<QPushButton *>(action.target), Qt::LeftButton);
            break;
        case WalkAction::Kind::Key:
            QTest::keyClick(action.target == u"cboRes" ? static_cast<QWidget *>(form->cboRes) : form->txtPorta,
                            keyCode(action.keyName));
            break;
        case WalkAction::Kind::Spin:
            if (action.steps > 0)
                form->UpDown1->stepUp();
            else
                form->UpDown1->stepDown();
            break;
        case WalkAction::Kind::Entry:
            clickEntry(action.row, action.toggle);
            break;
        case WalkAction::Kind::Config:
            form->txtFirmware->setText(configs.byName(action.target)->path);
            break;
        case WalkAction::Kind::Board:
            return socket.send(action.target.toUtf8());
        }
        return {};
    }

    static Qt::Key keyCode(const QString &name)
    {
        if (name == u"Up")
            return Qt::Key_Up;
        if (name == u"Down")
            return Qt::Key_Down;
        return name == u"Home" ? Qt::Key_Home : Qt::Key_End;
    }

    void clickEntry(int row, bool toggle)
    {
        QListWidget *ports = form->lstPortas;
        if (row >= ports->count())
            return;
        QListWidgetItem *entry = ports->item(row);
        ports->scrollToItem(entry);
        QTest::mouseClick(ports->viewport(), Qt::LeftButton, toggle ? Qt::ControlModifier : Qt::NoModifier,
                          ports->visualItemRect(entry).center());
    }

    void awaitLogLines(qsizetype expectedNewLines)
    {
        QElapsedTimer waited;
        waited.start();
        while (logLineCount() - logLinesSeen < expectedNewLines && waited.elapsed() < PickupWaitMs) {
            QThread::usleep(200);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5000);
        }
    }

    qsizetype logLineCount() const
    {
        const QTextDocument *log = form->memStatus->document();
        return log->isEmpty() ? 0 : log->blockCount();
    }

    std::optional<WalkFailure> check(const ActionOutcome &expected)
    {
        boxesSeen = std::exchange(boxes, {});
        if (expected.logCleared)
            logLinesSeen = 0;
        QStringList stateLines;
        const QString state = socket.send("state", &stateLines);
        if (state != u"ok 1" || !stateLines.first().startsWith(u'{'))
            return WalkFailure{QStringLiteral("board reply"), QStringLiteral("state: %1").arg(state)};
        boardState = QJsonDocument::fromJson(stateLines.first().toUtf8()).object();
        using Check = std::optional<WalkFailure> (WalkRunner::*)(const ActionOutcome &);
        for (Check each :
             {&WalkRunner::checkCalls, &WalkRunner::checkLog, &WalkRunner::checkBoxes, &WalkRunner::checkMemberLists,
              &WalkRunner::checkShownList, &WalkRunner::checkRecord, &WalkRunner::checkBoard}) {
            if (std::optional<WalkFailure> failure = (this->*each)(expected))
                return failure;
        }
        return std::nullopt;
    }

    std::optional<WalkFailure> checkCalls(const ActionOutcome &expected)
    {
        QStringList calls;
        const QString reply = socket.send("calls", &calls);
        if (!reply.startsWith(QLatin1String("ok")) || socket.send("calls clear") != u"ok")
            return WalkFailure{QStringLiteral("board reply"), QStringLiteral("calls: %1").arg(reply)};
        return differ(QStringLiteral("calls"), QStringLiteral("the board's calls"), expected.calls, calls);
    }

    std::optional<WalkFailure> checkLog(const ActionOutcome &expected)
    {
        const QTextDocument *log = form->memStatus->document();
        const qsizetype total = logLineCount();
        QStringList written;
        QStringList malformed;
        for (qsizetype line = logLinesSeen; line < total; ++line) {
            const QString text = log->findBlockByNumber(int(line)).text();
            const qsizetype prefixEnd = text.indexOf(QLatin1String("> - "));
            if (!text.startsWith(QLatin1Char('<')) || prefixEnd < 0)
                malformed.append(text);
            written.append(text.mid(prefixEnd + 4));
        }
        logLinesSeen = total;
        if (!malformed.isEmpty())
            return WalkFailure{QStringLiteral("log"),
                               QStringLiteral("lines without the \"<time> - \" prefix:\n    %1")
                                   .arg(malformed.join(QStringLiteral("\n    ")))};
        return differ(QStringLiteral("log"), QStringLiteral("the log lines written"), expected.log, written);
    }

    std::optional<WalkFailure> checkBoxes(const ActionOutcome &expected)
    {
        const auto describe = [](const QString &caption, const QString &text, QMessageBox::Icon icon) {
            return QStringLiteral("[%1] %2%3")
                .arg(caption, text,
                     icon == QMessageBox::Critical     ? QStringLiteral(" (stop icon)")
                         : icon == QMessageBox::NoIcon ? QString()
                                                       : QStringLiteral(" (other icon)"));
        };
        QStringList wanted;
        for (const ExpectedBox &box : expected.boxes)
            wanted.append(describe(box.caption, box.text, box.icon));
        QStringList shown;
        for (const MessageBoxRequest &box : boxesSeen)
            shown.append(describe(box.caption, box.text, box.icon));
        return differ(QStringLiteral("boxes"), QStringLiteral("the message boxes"), wanted, shown);
    }

    // Member list i belongs to the room at position i, and the lists past the last room are empty.
    std::optional<WalkFailure> checkMemberLists(const ActionOutcome &)
    {
        const QStringList rooms = comboItems();
        if (std::optional<WalkFailure> failure = differ(QStringLiteral("rooms"), QStringLiteral("the rooms in cboRes"),
                                                        model->roomHandles(), rooms))
            return failure;
        for (int position = 0; position < RoomPortTable::capacity; ++position) {
            const QStringList &members = RoomPortLists[position];
            if (position >= rooms.size() && !members.isEmpty())
                return WalkFailure{QStringLiteral("member lists follow the rooms"),
                                   QStringLiteral("member list %1 lies past the last room (%2 rooms) and holds %3")
                                       .arg(position)
                                       .arg(rooms.size())
                                       .arg(members.join(QStringLiteral(", ")))};
            if (std::optional<WalkFailure> failure = differ(
                    QStringLiteral("member lists follow the rooms"),
                    QStringLiteral("member list %1 (room %2)")
                        .arg(position)
                        .arg(position < rooms.size() ? rooms[position] : QStringLiteral("none")),
                    model->memberList(position), members))
                return failure;
        }
        // Unless a scripted outcome or a stopped driver parted them, cboRes and the board hold the same rooms.
        if (model->roomHandles() != boardRoomHandles())
            return std::nullopt;
        QStringList boardRooms;
        for (const QJsonValue &room : boardState[u"rooms"].toArray())
            boardRooms.append(QString::number(room[u"handle"].toInt()));
        return differ(QStringLiteral("rooms match the board"), QStringLiteral("the rooms of the board and cboRes"),
                      boardRooms, rooms);
    }

    // lstPortas shows the selected room's member list, or nothing with no room.
    std::optional<WalkFailure> checkShownList(const ActionOutcome &)
    {
        const int room = form->cboRes->currentIndex();
        const QStringList members = room >= 0 ? RoomPortLists[room] : QStringList();
        return differ(QStringLiteral("lstPortas shows the selected room"),
                      room >= 0 ? QStringLiteral("lstPortas against member list %1").arg(room)
                                : QStringLiteral("lstPortas with no room selected"),
                      members, listItems(form->lstPortas));
    }

    // The window's own state against the model's record of it.
    std::optional<WalkFailure> checkRecord(const ActionOutcome &)
    {
        const QString promise = QStringLiteral("window record");
        std::optional<WalkFailure> failure = differ(promise, QStringLiteral("lstPortas"), model->shownPorts(),
                                                    listItems(form->lstPortas));
        if (!failure)
            failure = differ(promise, QStringLiteral("lstHabilitadas"), model->enabledPorts(),
                             listItems(form->lstHabilitadas));
        if (failure)
            return failure;
        const int spinnerValue = std::clamp(model->portText().toInt(), PortSpinner::firstPort, PortSpinner::lastPort);
        const QStringList wanted = {
            QStringLiteral("selected room %1").arg(model->selectedRoom()),
            QStringLiteral("selected entry %1").arg(model->selectedEntry()),
            QStringLiteral("txtPorta %1").arg(model->portText()),
            QStringLiteral("UpDown1 %1").arg(spinnerValue),
            QStringLiteral("cmdInicializa %1").arg(enabledText(!model->driverStarted())),
            QStringLiteral("cmdFinaliza %1").arg(enabledText(model->driverStarted())),
            QStringLiteral("cursor as usual"),
        };
        const QList<QListWidgetItem *> selection = form->lstPortas->selectedItems();
        const QStringList shown = {
            QStringLiteral("selected room %1").arg(form->cboRes->currentIndex()),
            QStringLiteral("selected entry %1").arg(selection.isEmpty() ? -1 : form->lstPortas->row(selection[0])),
            QStringLiteral("txtPorta %1").arg(form->txtPorta->text()),
            QStringLiteral("UpDown1 %1").arg(form->UpDown1->value()),
            QStringLiteral("cmdInicializa %1").arg(enabledText(form->cmdInicializa->isEnabled())),
            QStringLiteral("cmdFinaliza %1").arg(enabledText(form->cmdFinaliza->isEnabled())),
            // The hourglass of a start must not outlive it, however the start ended.
            QGuiApplication::overrideCursor() == nullptr
                ? QStringLiteral("cursor as usual")
                : QStringLiteral("cursor overridden with shape %1").arg(QGuiApplication::overrideCursor()->shape()),
        };
        return differ(promise, QStringLiteral("the controls"), wanted, shown);
    }

    std::optional<WalkFailure> checkBoard(const ActionOutcome &)
    {
        return differ(QStringLiteral("board state"), QStringLiteral("the board's state"), modelBoardState(),
                      realBoardState(boardState));
    }

    QStringList modelBoardState() const
    {
        const BoardModel &board = model->boardModel();
        QStringList state = {QStringLiteral("driver %1").arg(board.isRunning() ? u"on" : u"off")};
        for (const auto &[handle, room] : board.roomList()) {
            QStringList members;
            QStringList enabled;
            for (const BoardModel::Member &member : room.members) {
                members.append(QString::number(member.port));
                if (member.mode != 0)
                    enabled.append(QString::number(member.port));
            }
            state.append(roomLine(handle, room.size, members, enabled));
        }
        int number = 0;
        for (const BoardModel::Port &port : board.portList()) {
            const char *line = port.line == BoardModel::Line::Idle ? "idle"
                : port.line == BoardModel::Line::Ringing           ? "ringing"
                                                                   : "off-hook";
            state.append(portLine(++number, QLatin1String(line), port.e1Thread));
        }
        return state;
    }

    static QStringList realBoardState(const QJsonObject &json)
    {
        QStringList state = {QStringLiteral("driver %1").arg(json[u"driver"].toString())};
        const auto numbers = [](const QJsonValue &value) {
            QStringList shown;
            for (const QJsonValue &number : value.toArray())
                shown.append(QString::number(number.toInt()));
            return shown;
        };
        for (const QJsonValue &value : json[u"rooms"].toArray()) {
            const QJsonObject room = value.toObject();
            state.append(roomLine(room[u"handle"].toInt(), room[u"size"].toInt(), numbers(room[u"members"]),
                                  numbers(room[u"enabled"])));
        }
        for (const QJsonValue &value : json[u"ports"].toArray()) {
            const QJsonObject port = value.toObject();
            state.append(portLine(port[u"port"].toInt(), port[u"line"].toString(), port[u"e1Thread"].toBool()));
        }
        return state;
    }

    static QString roomLine(int handle, int size, const QStringList &members, const QStringList &enabled)
    {
        return QStringLiteral("room %1 of %2: members [%3] enabled [%4]")
            .arg(QString::number(handle), QString::number(size), members.join(QStringLiteral(", ")),
                 enabled.join(QStringLiteral(", ")));
    }

    static QString portLine(int number, const QString &line, bool e1Thread)
    {
        return QStringLiteral("port %1 %2%3")
            .arg(number)
            .arg(line, e1Thread ? QStringLiteral(" with E1 thread") : QString());
    }

    QStringList boardRoomHandles() const
    {
        QStringList handles;
        for (const auto &[handle, room] : model->boardModel().roomList())
            handles.append(QString::number(handle));
        return handles;
    }

    QStringList comboItems() const
    {
        QStringList items;
        for (int i = 0; i < form->cboRes->count(); ++i)
            items.append(form->cboRes->itemText(i));
        return items;
    }

    static QStringList listItems(const QListWidget *list)
    {
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items.append(list->item(i)->text());
        return items;
    }

    static QString enabledText(bool enabled)
    {
        return enabled ? QStringLiteral("enabled") : QStringLiteral("disabled");
    }

    // A failure naming the first difference, with what surrounds it.
    static std::optional<WalkFailure> differ(const QString &promise, const QString &what, const QStringList &expected,
                                             const QStringList &actual)
    {
        if (expected == actual)
            return std::nullopt;
        qsizetype first = 0;
        while (first < expected.size() && first < actual.size() && expected[first] == actual[first])
            ++first;
        const auto excerpt = [first](const QStringList &lines) {
            constexpr qsizetype context = 6;
            const qsizetype from = std::max<qsizetype>(0, first - 2);
            QStringList shown;
            for (qsizetype i = from; i < std::min(lines.size(), from + context); ++i)
                shown.append(QStringLiteral("      %1: %2").arg(i).arg(lines[i]));
            if (lines.size() > from + context)
                shown.append(QStringLiteral("      ... %1 in all").arg(lines.size()));
            return shown.isEmpty() ? QStringLiteral("      (nothing)") : shown.join(QLatin1Char('\n'));
        };
        return WalkFailure{promise,
                           QStringLiteral("%1 differ from entry %2 on:\n    expected:\n%3\n    actual:\n%4")
                               .arg(what)
                               .arg(first)
                               .arg(excerpt(expected), excerpt(actual))};
    }

    const WalkConfigs &configs;
    std::vector<MessageBoxRequest> boxes;
    std::vector<MessageBoxRequest> boxesSeen;
    std::unique_ptr<TForm1> form;
    BoardSocket socket;
    std::optional<ConsoleModel> model;
    qsizetype logLinesSeen = 0;
    QJsonObject boardState;
};
