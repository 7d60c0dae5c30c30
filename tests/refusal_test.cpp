// A control call refused in the middle of a handler: the handler ends at that
// call with one box, and what it did before stays done. Every case starts
// from the same window: a board of two cards and three ports, room 11
// created with port 5 in it and selected, port 6 shown beside the spinner;
// for a stop, the driver started as well.
#include "ConsoleTest.h"
#include "RoomPortLists.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <ostream>

using TarvikLib::DispId;

namespace {

const QString configPath = QStringLiteral("/opt/tarvik/placas.conf");
const QStringList startedLines = {"Inicialização da Tarvik OK. ", "Placas Detectadas: 2", "Canais disponiveis: 3"};

enum class Click { Start, Stop, CreateRoom, DeleteRoom, Insert, Remove, Enable, Disable };

std::string clickName(Click click)
{
    static const char *const names[] = {"Start",  "Stop",   "CreateRoom", "DeleteRoom",
                                        "Insert", "Remove", "Enable",     "Disable"};
    return names[static_cast<int>(click)];
}

// The error box of any failed handler, or the start's own box for a call
// refused while it sets up threads, cards and channels.
enum class Box { Error, BoardSetup };

struct WindowAfter
{
    const char *buttons;
    QStringList rooms;
    // Shown in lstPortas and held as room 11's member list.
    QStringList members;
    QString portShown;
    QStringList enabledList;
};

struct RefusalCase
{
    Click click;
    DispId refused;
    Box box;
    QStringList lines;
    WindowAfter after;
};

void PrintTo(const RefusalCase &refusal, std::ostream *out)
{
    *out << clickName(refusal.click) << " with " << TarvikLib::dispIdName(refusal.refused).toStdString() << " refused";
}

// The calls up to and including the first one of `operation`.
QStringList callsUpTo(const QStringList &calls, const QString &operation)
{
    for (qsizetype i = 0; i < calls.size(); ++i) {
        if (calls.at(i).startsWith(operation + '(') || calls.at(i).startsWith(operation + " :="))
            return calls.first(i + 1);
    }
    return calls;
}

QString cursorText(const QCursor *cursor)
{
    return cursor == nullptr ? QStringLiteral("cursor as usual")
                             : QStringLiteral("cursor overridden with shape %1").arg(cursor->shape());
}

class RefusalTest : public ConsoleTest, public ::testing::WithParamInterface<RefusalCase>
{
protected:
    void createWindow()
    {
        createForm([](FakeControl &fake) {
            fake.setDefault(DispId::GetCardCount, status(2));
            fake.setDefault(DispId::GetPortCount, status(3));
            fake.queue(DispId::CreateConference, {roomHandle(11), roomHandle(22)});
        });
        form->txtFirmware->setText(configPath);
        form->cmdCriaConf->click();
        choosePort(5);
        form->cmdInserir->click();
        selectPort(0);
        if (GetParam().click == Click::Stop)
            form->cmdInicializa->click();
        forgetCallsAndLog();
    }

    void click(Click click)
    {
        QPushButton *const buttons[] = {form->cmdInicializa, form->cmdFinaliza, form->cmdCriaConf, form->cmdDeleteConf,
                                        form->cmdInserir,    form->cmdRemover,  form->cmdHab,      form->cmdDesab};
        buttons[static_cast<int>(click)]->click();
    }

    // What the same click asks of the control when nothing is refused, in a window of its own.
    QStringList callsUnrefused()
    {
        createWindow();
        click(GetParam().click);
        const QStringList calls = callTrace();
        form.reset();
        boxes.clear();
        return calls;
    }

    QStringList windowState() const
    {
        return {QStringLiteral("buttons ") + buttons(),
                QStringLiteral("rooms ") + items(form->cboRes).join(", "),
                QStringLiteral("lstPortas ") + items(form->lstPortas).join(", "),
                QStringLiteral("member list ") + RoomPortLists[0].join(", "),
                QStringLiteral("txtPorta ") + form->txtPorta->text(),
                QStringLiteral("lstHabilitadas ") + items(form->lstHabilitadas).join(", "),
                cursorText(QGuiApplication::overrideCursor())};
    }

    static QStringList expectedState(const WindowAfter &after)
    {
        return {QStringLiteral("buttons ") + after.buttons,
                QStringLiteral("rooms ") + after.rooms.join(", "),
                QStringLiteral("lstPortas ") + after.members.join(", "),
                QStringLiteral("member list ") + after.members.join(", "),
                QStringLiteral("txtPorta ") + after.portShown,
                QStringLiteral("lstHabilitadas ") + after.enabledList.join(", "),
                cursorText(nullptr)};
    }
};

TEST_P(RefusalTest, RefusedCallEndsTheHandlerWithOneBoxAndKeepsWhatWasDone)
{
    const RefusalCase &refusal = GetParam();
    const QString operation = TarvikLib::dispIdName(refusal.refused);
    const QStringList unrefused = callsUnrefused();
    createWindow();
    control->refuse(refusal.refused);
    QString cursorWhileOpen;
    whileBoxOpen = [&](const MessageBoxRequest &) { cursorWhileOpen = cursorText(QGuiApplication::overrideCursor()); };
    click(refusal.click);

    if (refusal.box == Box::Error) {
        EXPECT_TRUE(oneErrorBox(boxes, operation));
        // The handler has ended, and a start's hourglass with it.
        EXPECT_EQ(cursorWhileOpen, cursorText(nullptr));
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Except");
        EXPECT_EQ(boxes[0].text, "Erro na Criação das Threads E1");
        EXPECT_EQ(cursorWhileOpen, QStringLiteral("cursor overridden with shape %1").arg(Qt::WaitCursor));
    }
    EXPECT_EQ(callTrace(), callsUpTo(unrefused, operation));
    EXPECT_EQ(newLogMessages(), refusal.lines);
    EXPECT_EQ(windowState(), expectedState(refusal.after));
}

const WindowAfter idleAsBefore{"Idle", {"11"}, {"5"}, "6", {}};
const WindowAfter startedAsBefore{"Started", {"11"}, {"5"}, "6", {}};
const WindowAfter sixInserted{"Idle", {"11"}, {"5", "6"}, "6", {}};

const RefusalCase refusals[] = {
    // Before the driver starts: the start stays idle.
    {Click::Start, DispId::ConfigPath, Box::Error, {}, idleAsBefore},
    {Click::Start, DispId::StartDriver, Box::Error, {}, idleAsBefore},
    // Once StartDriver has answered 0 the driver may run: the stop must stay at hand.
    {Click::Start, DispId::GetErrorMessage, Box::Error, {}, startedAsBefore},
    {Click::Start, DispId::GetCardCount, Box::Error, {"Inicialização da Tarvik OK. "}, startedAsBefore},
    {Click::Start,
     DispId::GetPortCount,
     Box::Error,
     {"Inicialização da Tarvik OK. ", "Placas Detectadas: 2"},
     startedAsBefore},
    // Setting up the started board: the rest of the setup is skipped and the driver stays started.
    {Click::Start, DispId::CreateE1Thread, Box::BoardSetup, startedLines, startedAsBefore},
    {Click::Start, DispId::SetCardOptionA, Box::BoardSetup, startedLines, startedAsBefore},
    {Click::Start, DispId::SetCardOptionB, Box::BoardSetup, startedLines, startedAsBefore},
    {Click::Start, DispId::SetChannelParameter, Box::BoardSetup, startedLines, startedAsBefore},
    {Click::Start, DispId::SetChannelNumber, Box::BoardSetup, startedLines, startedAsBefore},
    {Click::Stop, DispId::GetPortCount, Box::Error, {}, startedAsBefore},
    {Click::Stop, DispId::HangUp, Box::Error, {}, startedAsBefore},
    {Click::Stop, DispId::DestroyE1Thread, Box::Error, {}, startedAsBefore},
    {Click::Stop, DispId::StopDriver, Box::Error, {}, startedAsBefore},
    {Click::CreateRoom, DispId::GetPortCount, Box::Error, {}, idleAsBefore},
    {Click::CreateRoom, DispId::CreateConference, Box::Error, {}, idleAsBefore},
    {Click::DeleteRoom, DispId::ConferenceRemovePort, Box::Error, {}, idleAsBefore},
    {Click::DeleteRoom, DispId::HangUp, Box::Error, {}, idleAsBefore},
    // The member list is emptied, and shown so, before the board is asked to delete the room.
    {Click::DeleteRoom,
     DispId::DeleteConference,
     Box::Error,
     {"(Porta 5) - Desabilita e desliga porta 5"},
     {"Idle", {"11"}, {}, "6", {}}},
    // The port is listed before the board is asked to add it.
    {Click::Insert, DispId::ConferenceAddPort, Box::Error, {}, sixInserted},
    {Click::Insert, DispId::ConferenceDisablePort, Box::Error, {"Adicionou porta 6 no recurso 11"}, sixInserted},
    {Click::Remove, DispId::ConferenceRemovePort, Box::Error, {}, idleAsBefore},
    {Click::Enable, DispId::ConferenceEnablePort, Box::Error, {}, idleAsBefore},
    {Click::Disable, DispId::ConferenceDisablePort, Box::Error, {}, idleAsBefore},
};

INSTANTIATE_TEST_SUITE_P(Calls, RefusalTest, ::testing::ValuesIn(refusals), [](const auto &info) {
    return clickName(info.param.click) + TarvikLib::dispIdName(info.param.refused).toStdString();
});

} // namespace
