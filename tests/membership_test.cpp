// Room membership: inserting the port shown beside the spinner into the
// selected room, removing the selected member, and enabling or disabling it,
// with what each outcome logs and leaves in the lists.
#include "ConsoleTest.h"
#include "RoomPortLists.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <ostream>

using TarvikLib::DispId;

namespace {

// Room numbers as the control hands them out. They differ from the list positions 0 and 1, so
// mixing up the two would show.
constexpr int room = 11;
constexpr int otherRoom = 22;
const QString enableBoxText = QStringLiteral("Seleciona a porta a ser habilitada");

class MembershipTest : public ConsoleTest
{
protected:
    // A board with rooms 11 and 22; the first is created (and selected) unless told otherwise.
    void createBoard(int roomsCreated = 1)
    {
        createForm([](FakeControl &fake) {
            // Each entry is one CreateConference result, the room number, used up in order: the
            // first click creates room 11 and the second room 22.
            fake.queue(DispId::CreateConference, {{std::int32_t(room), {}}, {std::int32_t(otherRoom), {}}});
        });
        for (int i = 0; i < roomsCreated; ++i)
            form->cmdCriaConf->click();
        // Creating rooms calls the control and may log; the tests should see only what follows.
        forgetCallsAndLog();
    }

    void insertPorts(std::initializer_list<int> ports)
    {
        for (int port : ports) {
            // Needed before every click, since an insertion moves the shown port on by one:
            // without it {5, 5} would insert 5 and 6.
            choosePort(port);
            form->cmdInserir->click();
        }
    }
};

TEST_F(MembershipTest, InsertionWithNoRoomOnlyAsksForOne)
{
    // With no room created there is nothing to select, and the insertion has to stop before it
    // calls the control.
    createBoard(0);
    choosePort(5);
    form->cmdInserir->click();

    // ASSERT rather than EXPECT, because boxes[0] is read next.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Selecione um recurso.");
    EXPECT_TRUE(callTrace().isEmpty());
    EXPECT_TRUE(newLogMessages().isEmpty());
    EXPECT_TRUE(items(form->lstPortas).isEmpty());
    // RoomPortLists is indexed by the room's position in the combo box, not by its number: room 11
    // is entry 0.
    EXPECT_TRUE(RoomPortLists[0].isEmpty());
    // A failed attempt keeps the port; only an insertion moves it on.
    EXPECT_EQ(form->txtPorta->text(), "5");
}

struct InsertionCase
{
    // Alone decides which line is logged.
    short addStatus;
    // Has no effect on the log or the lists.
    short disableStatus;
    const char *line;
};

class InsertionTest : public MembershipTest, public ::testing::WithParamInterface<InsertionCase>
{
};

TEST_P(InsertionTest, PortIsListedWhateverTheBoardSaysThenDisabledAndTheNextPortShown)
{
    const InsertionCase &insertion = GetParam();
    createBoard();
    control->queue(DispId::ConferenceAddPort, {status(insertion.addStatus)});
    control->queue(DispId::ConferenceDisablePort, {status(insertion.disableStatus)});
    insertPorts({5});

    // The disable call follows even when adding failed, so a new member does not start out
    // enabled.
    EXPECT_EQ(callTrace(), QStringList({"ConferenceAddPort(11, 5)", "ConferenceDisablePort(11, 5)"}));
    EXPECT_EQ(newLogMessages(), QStringList({QString::fromUtf8(insertion.line)}));
    // The list on screen and the stored list of the room must stay equal; both are checked after
    // each change.
    EXPECT_EQ(items(form->lstPortas), QStringList({"5"}));
    EXPECT_EQ(RoomPortLists[0], QStringList({"5"}));
    EXPECT_EQ(form->txtPorta->text(), "6");
    EXPECT_TRUE(boxes.empty());
}

// In the last row both calls fail, yet only 1104, the status of the add, is logged; the 5 from the
// disable call leaves no line.
INSTANTIATE_TEST_SUITE_P(Outcomes, InsertionTest,
                         ::testing::Values(InsertionCase{0, 0, "Adicionou porta 5 no recurso 11"},
                                           InsertionCase{0, -1, "Adicionou porta 5 no recurso 11"},
                                           InsertionCase{-1, 0, "Erro ao adicionar porta no recurso 11 código -1"},
                                           InsertionCase{1104, 5, "Erro ao adicionar porta no recurso 11 código 1104"}),
                         [](const auto &info) {
                             return "add" + caseName(info.param.addStatus) + "disable" +
                                 caseName(info.param.disableStatus);
                         });

TEST_F(MembershipTest, InsertionAtSixtyGoesOnToSixtyOne)
{
    createBoard();
    insertPorts({60});
    EXPECT_EQ(form->txtPorta->text(), "61");

    // Clicks without choosing a port again, so the insertion uses the 61 that the first one left.
    // Nothing stops at 60 or wraps back to 1.
    form->cmdInserir->click();

    EXPECT_EQ(callTrace(),
              QStringList({"ConferenceAddPort(11, 60)", "ConferenceDisablePort(11, 60)", "ConferenceAddPort(11, 61)",
                           "ConferenceDisablePort(11, 61)"}));
    EXPECT_EQ(newLogMessages(), QStringList({"Adicionou porta 60 no recurso 11", "Adicionou porta 61 no recurso 11"}));
    EXPECT_EQ(items(form->lstPortas), QStringList({"60", "61"}));
    EXPECT_EQ(form->txtPorta->text(), "62");
}

TEST_F(MembershipTest, SamePortInsertedTwiceIsListedTwice)
{
    createBoard();
    insertPorts({5, 5});

    EXPECT_EQ(callTrace(),
              QStringList({"ConferenceAddPort(11, 5)", "ConferenceDisablePort(11, 5)", "ConferenceAddPort(11, 5)",
                           "ConferenceDisablePort(11, 5)"}));
    // The list is no set: a port can stand in it twice, and the control is asked again each time.
    EXPECT_EQ(items(form->lstPortas), QStringList({"5", "5"}));
    EXPECT_EQ(RoomPortLists[0], QStringList({"5", "5"}));
}

TEST_F(MembershipTest, InsertionGoesToTheSelectedRoomOnly)
{
    createBoard(2);
    // Creating the second room leaves the first selected; the key moves the choice to row 1, room
    // 22.
    QTest::keyClick(form->cboRes, Qt::Key_Down);
    ASSERT_EQ(form->cboRes->currentIndex(), 1);
    insertPorts({8});

    EXPECT_EQ(callTrace(), QStringList({"ConferenceAddPort(22, 8)", "ConferenceDisablePort(22, 8)"}));
    // Both rooms are checked: the port must reach entry 1 and leave entry 0 empty.
    EXPECT_TRUE(RoomPortLists[0].isEmpty());
    EXPECT_EQ(RoomPortLists[1], QStringList({"8"}));
    EXPECT_EQ(items(form->lstPortas), QStringList({"8"}));
}

struct RemovalCase
{
    const char *name;
    int selected; // -1: none
    // Only 0 takes the port out of the lists.
    short status;
    int removedPort;
    QStringList remaining;
    // Row expected after the click, with -1 for none.
    int selectedAfter;
    QStringList lines;
};

class RemovalTest : public MembershipTest, public ::testing::WithParamInterface<RemovalCase>
{
};

TEST_P(RemovalTest, SelectedOrFirstMemberIsRemovedOnlyWhenTheBoardAgrees)
{
    const RemovalCase &removal = GetParam();
    createBoard();
    insertPorts({3, 7, 9});
    // For -1 nothing is selected, and the removal has to fall back to the first row by itself.
    if (removal.selected >= 0)
        selectPort(removal.selected);
    // Drops the calls and lines of the three insertions.
    forgetCallsAndLog();
    control->queue(DispId::ConferenceRemovePort, {status(removal.status)});
    form->cmdRemover->click();

    // The call must carry the port number found in the row, not the row: with row 1 of 3, 7, 9
    // selected it asks for port 7.
    EXPECT_EQ(callTrace(), QStringList({QStringLiteral("ConferenceRemovePort(11, %1)").arg(removal.removedPort)}));
    EXPECT_EQ(items(form->lstPortas), removal.remaining);
    EXPECT_EQ(RoomPortLists[0], removal.remaining);
    EXPECT_EQ(selectedRow(), removal.selectedAfter);
    EXPECT_EQ(newLogMessages(), removal.lines);
    EXPECT_TRUE(boxes.empty());
}

// A successful removal logs nothing and leaves no row selected. A failed one keeps all members and
// the selection; when none was selected, row 0 stays selected afterwards, because the handler
// selects the first row before asking the control.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RemovalTest,
    ::testing::Values(
        RemovalCase{"NoneSelectedRemovesTheFirst", -1, 0, 3, {"7", "9"}, -1, {}},
        RemovalCase{"SelectedIsRemoved", 1, 0, 7, {"3", "9"}, -1, {}},
        RemovalCase{"LastSelectedIsRemoved", 2, 0, 9, {"3", "7"}, -1, {}},
        RemovalCase{
            "FailureKeepsTheSelectedEntry", 1, -1, 7, {"3", "7", "9"}, 1, {"Erro ao tentar remover porta. Cod: -1"}},
        RemovalCase{"FailureWithNoneSelectedKeepsTheFirstSelected",
                    -1,
                    1104,
                    3,
                    {"3", "7", "9"},
                    0,
                    {"Erro ao tentar remover porta. Cod: 1104"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MembershipTest, RemovalFromAnEmptyListDoesNothing)
{
    createBoard();
    // With no first row to fall back to, the handler ends without a call or a box.
    form->cmdRemover->click();

    EXPECT_TRUE(callTrace().isEmpty());
    EXPECT_TRUE(newLogMessages().isEmpty());
    EXPECT_TRUE(boxes.empty());
}

class NoSelectionTest : public MembershipTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(NoSelectionTest, EnablingOrDisablingWithoutASelectedMemberOnlyAsksForOne)
{
    createBoard();
    // One member is present but not selected, since inserting does not select. Unlike the removal,
    // these buttons do not fall back to the first row.
    insertPorts({3});
    forgetCallsAndLog();
    QPushButton *button = GetParam() ? form->cmdHab : form->cmdDesab;
    button->click();

    ASSERT_EQ(boxes.size(), 1u);
    // Both buttons show the same text, even when the port was to be disabled.
    EXPECT_EQ(boxes[0].text, enableBoxText);
    EXPECT_TRUE(callTrace().isEmpty());
    EXPECT_TRUE(newLogMessages().isEmpty());
    EXPECT_TRUE(items(form->lstHabilitadas).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Buttons, NoSelectionTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Enable" : "Disable"; });

struct EnableCase
{
    bool enable;
    short status;
    const char *call;
    const char *line;
    QStringList enabledList;
};

class EnableTest : public MembershipTest, public ::testing::WithParamInterface<EnableCase>
{
};

TEST_P(EnableTest, OutcomeIsLoggedAndOnlyASuccessfulEnableIsListed)
{
    const EnableCase &change = GetParam();
    createBoard();
    insertPorts({3, 7});
    // Row 1 holds port 7, so a handler that took the first row would call with 3.
    selectPort(1);
    forgetCallsAndLog();
    const DispId operation = change.enable ? DispId::ConferenceEnablePort : DispId::ConferenceDisablePort;
    // The status is queued under the operation the button should call; the trace below shows that
    // no other was called.
    control->queue(operation, {status(change.status)});
    (change.enable ? form->cmdHab : form->cmdDesab)->click();

    EXPECT_EQ(callTrace(), QStringList({QString::fromUtf8(change.call)}));
    EXPECT_EQ(newLogMessages(), QStringList({QString::fromUtf8(change.line)}));
    EXPECT_EQ(items(form->lstHabilitadas), change.enabledList);
    // Enabling or disabling never changes who belongs to the room.
    EXPECT_EQ(items(form->lstPortas), QStringList({"3", "7"}));
    EXPECT_TRUE(boxes.empty());
}

// Enabling passes a third argument, 2, which disabling lacks. Any status but 0, positive or
// negative, is a failure and is logged with its code.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, EnableTest,
    ::testing::Values(
        EnableCase{true, 0, "ConferenceEnablePort(11, 7, 2)", "Porta 7 Habilitada", {"7"}},
        EnableCase{true, -1, "ConferenceEnablePort(11, 7, 2)", "Não foi possivel habilitar o canal! - cod -1", {}},
        EnableCase{true, 3, "ConferenceEnablePort(11, 7, 2)", "Não foi possivel habilitar o canal! - cod 3", {}},
        EnableCase{false, 0, "ConferenceDisablePort(11, 7)", "Porta 7 desabilitada", {}},
        EnableCase{false, -1, "ConferenceDisablePort(11, 7)", "Não foi possivel desabilitar o canal! - cod -1", {}},
        EnableCase{
            false, 1104, "ConferenceDisablePort(11, 7)", "Não foi possivel desabilitar o canal! - cod 1104", {}}),
    [](const auto &info) {
        return std::string(info.param.enable ? "Enable" : "Disable") + caseName(info.param.status);
    });

TEST_F(MembershipTest, EnabledPortsAreListedEachTimeAndKeptAcrossRoomsAndDisabling)
{
    createBoard(2);
    insertPorts({3, 7});
    selectPort(1);
    form->cmdHab->click();
    // The second click on the same port is sent and listed again, so 7 stands twice.
    form->cmdHab->click();
    selectPort(0);
    form->cmdHab->click();
    EXPECT_EQ(items(form->lstHabilitadas), QStringList({"7", "7", "3"}));

    // Row 0 is still selected, so this disables port 3, which nevertheless stays in the enabled
    // list.
    form->cmdDesab->click();
    QTest::keyClick(form->cboRes, Qt::Key_Down);
    ASSERT_EQ(form->cboRes->currentIndex(), 1);

    // The enabled list only grows here; it belongs to no single room, and changing to room 22 does
    // not clear it.
    EXPECT_EQ(items(form->lstHabilitadas), QStringList({"7", "7", "3"}));
    // The change of room logs nothing: the last line is that of the disabling.
    EXPECT_EQ(newLogMessages(),
              QStringList({"Adicionou porta 3 no recurso 11", "Adicionou porta 7 no recurso 11", "Porta 7 Habilitada",
                           "Porta 7 Habilitada", "Porta 3 Habilitada", "Porta 3 desabilitada"}));
}

} // namespace
