// Conference rooms: creating them, the selection the window makes and the one
// the operator makes, and deleting a room with its member ports, which are
// removed, disabled in every room that lists them and hung up.
#include "ConsoleTest.h"
#include "RoomPortLists.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <ostream>

using TarvikLib::DispId;

namespace {

// The board reports this many ports; rooms are created for all of them.
constexpr int boardPorts = 48;

// Drives the room buttons and lists of the window over a scripted control. A test calls
// createBoard first, since the form and its fake control come from there, then createRooms, then
// insertPorts by room index.
class RoomsTest : public ConsoleTest
{
protected:
    // Rooms created on this board get the given handles, in order.
    void createBoard(std::vector<int> handles, const std::function<void(FakeControl &)> &script = {})
    {
        createForm([&](FakeControl &fake) {
            fake.setDefault(DispId::GetPortCount, status(boardPorts));
            std::vector<FakeControl::Answer> answers;
            for (int handle : handles)
                answers.push_back(roomHandle(handle));
            fake.queue(DispId::CreateConference, answers);
            if (script)
                script(fake);
        });
        // Drops what opening the window has already called and logged, so that traces start at the
        // test's own first action.
        forgetCallsAndLog();
    }

    void createRooms(int count)
    {
        for (int i = 0; i < count; ++i)
            form->cmdCriaConf->click();
    }

    void deleteRoom() { form->cmdDeleteConf->click(); }

    // As the operator does: the arrow keys on the room list.
    void chooseRoom(int index)
    {
        QComboBox *rooms = form->cboRes;
        // Keys are used because only an operator's choice refills the member list; setCurrentIndex
        // would not. If the wanted room is already current, no key is sent and nothing is
        // refilled. The bound ends the loop if a key fails to move the selection, and the check
        // after it then reports that; the longest way, from index 0 to 29, takes 29 steps.
        for (int step = 0; step < RoomPortTable::capacity && rooms->currentIndex() != index; ++step)
            QTest::keyClick(rooms, rooms->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
        ASSERT_EQ(rooms->currentIndex(), index);
    }

    // Leaves the given room selected, so a test that goes on to delete another room must choose
    // that one first. Repeated ports are inserted as often as they are given.
    void insertPorts(int room, std::initializer_list<int> ports)
    {
        chooseRoom(room);
        for (int port : ports) {
            choosePort(port);
            form->cmdInserir->click();
        }
    }
};

class FailedCreationTest : public RoomsTest, public ::testing::WithParamInterface<int>
{
};

// The first room is created with handle 11 and given port 4, so that a cleared list, a moved
// selection or a second entry would show after the failed attempt.
TEST_P(FailedCreationTest, HandleOfZeroOrLessIsLoggedAndChangesNothing)
{
    const int handle = GetParam();
    createBoard({11, handle});
    createRooms(1);
    insertPorts(0, {4});
    forgetCallsAndLog();
    createRooms(1);

    // The port count is asked anew for each creation and passed on, which makes the second call
    // CreateConference(1, 48).
    EXPECT_EQ(callTrace(), QStringList({"GetPortCount()", QStringLiteral("CreateConference(1, %1)").arg(boardPorts)}));
    EXPECT_EQ(newLogMessages(), QStringList({"Erro ao criar recurso " + QString::number(handle)}));
    EXPECT_EQ(items(form->cboRes), QStringList({"11"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    EXPECT_EQ(items(form->lstPortas), QStringList({"4"}));
    EXPECT_TRUE(RoomPortLists[1].isEmpty());
    EXPECT_TRUE(boxes.empty());
}

// The last value is the smallest int. It is written as a subtraction because 2147483648 does not
// fit an int, so its negation would not be an int literal.
INSTANTIATE_TEST_SUITE_P(Handles, FailedCreationTest, ::testing::Values(0, -1, -1104, -2147483647 - 1));

TEST_F(RoomsTest, FirstRoomIsSelectedAndEmptyAndASecondIsAppendedWithoutTakingTheSelection)
{
    createBoard({11, 22});
    createRooms(1);

    EXPECT_EQ(callTrace(), QStringList({"GetPortCount()", QStringLiteral("CreateConference(1, %1)").arg(boardPorts)}));
    EXPECT_EQ(newLogMessages(), QStringList({"Criou sala com handle 11"}));
    EXPECT_EQ(items(form->cboRes), QStringList({"11"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    EXPECT_TRUE(items(form->lstPortas).isEmpty());

    // With a member on show, the second creation has something to wipe out if it wrongly refreshed
    // the list for the new, empty room.
    insertPorts(0, {4});
    forgetCallsAndLog();
    createRooms(1);

    EXPECT_EQ(newLogMessages(), QStringList({"Criou sala com handle 22"}));
    EXPECT_EQ(items(form->cboRes), QStringList({"11", "22"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    EXPECT_EQ(items(form->lstPortas), QStringList({"4"}));
    EXPECT_TRUE(RoomPortLists[1].isEmpty());
}

TEST_F(RoomsTest, DeletionWithNoRoomOnlyAsksForOne)
{
    createBoard({});
    deleteRoom();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Selecione um Recurso de Chat na Lista!");
    EXPECT_TRUE(callTrace().isEmpty());
    EXPECT_TRUE(newLogMessages().isEmpty());
}

// What the board answers during a deletion is not looked at.
class DeletionTest : public RoomsTest, public ::testing::WithParamInterface<int>
{
protected:
    // Called after the rooms and members are set up, so that creation and insertion run on the
    // usual answers and only the deletion sees this one.
    void answerDeletionCallsWith(FakeControl &fake, int answer)
    {
        for (DispId id :
             {DispId::ConferenceRemovePort, DispId::ConferenceDisablePort, DispId::HangUp, DispId::DeleteConference})
            fake.setDefault(id, status(answer));
    }
};

// Port 7 is in both rooms. Deleting room 11 removes it from that room alone, but disables and
// hangs it up once per listing: first for room 11, then for room 22. Ports 3 and 7 therefore give
// three log lines and three hangups, and room 22 still lists 7.
TEST_P(DeletionTest, MemberAlsoListedByALaterRoomIsDisabledThereTooAndStaysListed)
{
    createBoard({11, 22});
    createRooms(2);
    insertPorts(0, {3, 7});
    insertPorts(1, {7});
    // Inserting into the second room left it selected, and deletion acts on the selected room.
    chooseRoom(0);
    answerDeletionCallsWith(*control, GetParam());
    forgetCallsAndLog();
    deleteRoom();

    EXPECT_EQ(callTrace(),
              QStringList({"ConferenceRemovePort(11, 3)", "ConferenceDisablePort(11, 3)", "HangUp(3)",
                           "ConferenceRemovePort(11, 7)", "ConferenceDisablePort(11, 7)", "HangUp(7)",
                           "ConferenceDisablePort(22, 7)", "HangUp(7)", "DeleteConference(1, 11)"}));
    EXPECT_EQ(newLogMessages(),
              QStringList({"(Porta 3) - Desabilita e desliga porta 3", "(Porta 7) - Desabilita e desliga porta 7",
                           "(Porta 7) - Desabilita e desliga porta 7", "Excluiu sala com handle 11"}));
    EXPECT_EQ(items(form->cboRes), QStringList({"22"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    EXPECT_EQ(items(form->lstPortas), QStringList({"7"}));
    // The table of member lists follows the room list by index: room 22 moves from 1 to 0 and
    // takes its list along, and the slot it left must be empty.
    EXPECT_EQ(RoomPortLists[0], QStringList({"7"}));
    EXPECT_TRUE(RoomPortLists[1].isEmpty());
    EXPECT_TRUE(boxes.empty());
}

// Rooms 22 and 33 move from indexes 1 and 2 to 0 and 1. The fourth handle is kept for a room
// created after the deletion, which lands at index 2, where room 33's members used to be.
TEST_P(DeletionTest, DeletingTheFirstOfThreeMovesTheOthersUpWithTheirMembers)
{
    createBoard({11, 22, 33, 44});
    createRooms(3);
    insertPorts(0, {1});
    insertPorts(1, {2, 4});
    insertPorts(2, {3});
    chooseRoom(0);
    answerDeletionCallsWith(*control, GetParam());
    forgetCallsAndLog();
    deleteRoom();

    EXPECT_EQ(callTrace(),
              QStringList({"ConferenceRemovePort(11, 1)", "ConferenceDisablePort(11, 1)", "HangUp(1)",
                           "DeleteConference(1, 11)"}));
    EXPECT_EQ(newLogMessages(),
              QStringList({"(Porta 1) - Desabilita e desliga porta 1", "Excluiu sala com handle 11"}));
    EXPECT_EQ(items(form->cboRes), QStringList({"22", "33"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    EXPECT_EQ(items(form->lstPortas), QStringList({"2", "4"}));
    EXPECT_EQ(RoomPortLists[0], QStringList({"2", "4"}));
    EXPECT_EQ(RoomPortLists[1], QStringList({"3"}));
    EXPECT_TRUE(RoomPortLists[2].isEmpty());

    createRooms(1);
    EXPECT_EQ(items(form->cboRes), QStringList({"22", "33", "44"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    // Choosing the new room shows the contents of the reused slot: port 3 would appear here if the
    // move had left a stale copy behind.
    chooseRoom(2);
    EXPECT_TRUE(items(form->lstPortas).isEmpty());
    chooseRoom(1);
    EXPECT_EQ(items(form->lstPortas), QStringList({"3"}));
}

// After the deletion index 1 holds room 33, yet the selection goes to index 0 and not to the room
// that took the deleted one's place. The member list must match, showing port 1 of room 11.
TEST_P(DeletionTest, DeletingTheMiddleRoomSelectsTheFirst)
{
    createBoard({11, 22, 33});
    createRooms(3);
    insertPorts(0, {1});
    insertPorts(1, {2});
    insertPorts(2, {3});
    chooseRoom(1);
    answerDeletionCallsWith(*control, GetParam());
    deleteRoom();

    EXPECT_EQ(items(form->cboRes), QStringList({"11", "33"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    EXPECT_EQ(items(form->lstPortas), QStringList({"1"}));
    EXPECT_EQ(RoomPortLists[1], QStringList({"3"}));
    EXPECT_TRUE(RoomPortLists[2].isEmpty());
}

// Both members are released before the room itself is deleted, and the list widget must be emptied
// although there is no next room to fill it from.
TEST_P(DeletionTest, DeletingTheLastRoomLeavesNoRoomNoSelectionAndNoMembersShown)
{
    createBoard({11});
    createRooms(1);
    insertPorts(0, {2, 5});
    answerDeletionCallsWith(*control, GetParam());
    forgetCallsAndLog();
    deleteRoom();

    EXPECT_EQ(callTrace(),
              QStringList({"ConferenceRemovePort(11, 2)", "ConferenceDisablePort(11, 2)", "HangUp(2)",
                           "ConferenceRemovePort(11, 5)", "ConferenceDisablePort(11, 5)", "HangUp(5)",
                           "DeleteConference(1, 11)"}));
    EXPECT_EQ(newLogMessages().last(), "Excluiu sala com handle 11");
    EXPECT_EQ(form->cboRes->count(), 0);
    // A combo box without a selection reports index -1.
    EXPECT_EQ(form->cboRes->currentIndex(), -1);
    EXPECT_TRUE(items(form->lstPortas).isEmpty());
    EXPECT_TRUE(RoomPortLists[0].isEmpty());
}

// Each deletion test runs once with every deletion call answered 0 and once with -1, against the
// same expectations.
INSTANTIATE_TEST_SUITE_P(BoardAnswers, DeletionTest, ::testing::Values(0, -1),
                         [](const auto &info) { return info.param == 0 ? "Succeeds" : "Fails"; });

TEST_F(RoomsTest, ThirtyFirstRoomIsRefusedWithoutAskingTheBoardUntilOneIsDeleted)
{
    std::vector<int> handles;
    // There are 31 handles, 101 to 131, for a limit of 30 rooms. The first thirty creations use
    // 101 to 130; the refused one does not reach the control, so 131 is still queued for the room
    // created after the deletion.
    for (int handle = 101; handle <= 131; ++handle)
        handles.push_back(handle);
    createBoard(handles);
    createRooms(RoomPortTable::capacity);
    // Port 9 marks the room in the last slot, index 29, to show where its list goes when room 0 is
    // deleted.
    insertPorts(RoomPortTable::capacity - 1, {9});
    chooseRoom(0);
    forgetCallsAndLog();
    createRooms(1);

    EXPECT_TRUE(callTrace().isEmpty());
    EXPECT_EQ(newLogMessages(), QStringList({"Erro ao criar recurso: limite de 30 salas atingido"}));
    EXPECT_EQ(form->cboRes->count(), RoomPortTable::capacity);
    EXPECT_EQ(form->cboRes->currentIndex(), 0);

    deleteRoom();
    createRooms(1);
    EXPECT_EQ(form->cboRes->count(), RoomPortTable::capacity);
    EXPECT_EQ(form->cboRes->itemText(RoomPortTable::capacity - 1), "131");
    // The marked list has moved from index 29 to 28, and the new room's slot at 29 starts empty.
    EXPECT_EQ(RoomPortLists[RoomPortTable::capacity - 2], QStringList({"9"}));
    EXPECT_TRUE(RoomPortLists[RoomPortTable::capacity - 1].isEmpty());
}

TEST_F(RoomsTest, MembersAreShownOnTheOperatorsChoiceOnly)
{
    createBoard({11, 22});
    createRooms(2);
    insertPorts(0, {1});
    insertPorts(1, {2, 3});
    chooseRoom(0);
    ASSERT_EQ(items(form->lstPortas), QStringList({"1"}));

    // A selection the program makes does not refill the member list.
    form->cboRes->setCurrentIndex(1);
    EXPECT_EQ(items(form->lstPortas), QStringList({"1"}));

    chooseRoom(0);
    EXPECT_EQ(items(form->lstPortas), QStringList({"1"}));
    // End and Home jump to the last and first room, and count as the operator's choice just as the
    // arrow keys do.
    QTest::keyClick(form->cboRes, Qt::Key_End);
    EXPECT_EQ(items(form->lstPortas), QStringList({"2", "3"}));
    // A refilled list starts with no port selected, so a port button cannot act on a row left over
    // from the previous room.
    EXPECT_EQ(form->lstPortas->selectedItems().size(), 0);
    QTest::keyClick(form->cboRes, Qt::Key_Home);
    EXPECT_EQ(items(form->lstPortas), QStringList({"1"}));
}

// A choice made with the keys in the room list's popup, then "Habilita Porta".
struct PopupChoiceCase
{
    const char *name;
    int programSelects; // -1: the program selects no room before the popup opens
    std::vector<Qt::Key> keys; // moves in the popup before Return
    QStringList shown;
    // Current row of lstPortas after the choice: 1 if the earlier selection survived, -1 if the
    // refill dropped it.
    int selectedRow;
    // Contents of lstHabilitadas after the click on cmdHab, which shows which port the window
    // really acts on.
    QStringList enabled;
};

class PopupChoiceTest : public RoomsTest, public ::testing::WithParamInterface<PopupChoiceCase>
{
};

TEST_P(PopupChoiceTest, OnlyAnotherRoomRefillsTheMemberListAndDropsItsSelection)
{
    const PopupChoiceCase &choice = GetParam();
    createBoard({11, 22});
    createRooms(2);
    // The second room is filled first, so that the test ends its setup with room 11 selected and
    // ports 1 and 2 on show.
    insertPorts(1, {3});
    insertPorts(0, {1, 2});
    // The popup can only be visible, as checked below, once its window is.
    form->show();
    // Row 1 is port 2, the port that gets enabled if the selection survives.
    form->lstPortas->setCurrentRow(1);
    if (choice.programSelects >= 0)
        form->cboRes->setCurrentIndex(choice.programSelects);

    // F4 opens a combo box's popup; from then on the keys must go to the popup's view, not to the
    // combo box.
    QTest::keyClick(form->cboRes, Qt::Key_F4);
    QAbstractItemView *popup = form->cboRes->view();
    ASSERT_TRUE(popup->isVisible());
    for (const Qt::Key key : choice.keys)
        QTest::keyClick(popup, key);
    QTest::keyClick(popup, Qt::Key_Return);
    ASSERT_FALSE(popup->isVisible());

    EXPECT_EQ(items(form->lstPortas), choice.shown);
    EXPECT_EQ(form->lstPortas->currentRow(), choice.selectedRow);
    form->cmdHab->click();
    EXPECT_EQ(items(form->lstHabilitadas), choice.enabled);
}

// In OtherRoom, Down moves from 11 to 22, so the list becomes port 3 with no row selected and
// enabling adds nothing. In RoomTheProgramSelected, the popup opens on 22 already, Return changes
// nothing, and port 2 of room 11 is the one enabled.
INSTANTIATE_TEST_SUITE_P(
    Choices, PopupChoiceTest,
    ::testing::Values(PopupChoiceCase{"SameRoom", -1, {}, {"1", "2"}, 1, {"2"}},
                      PopupChoiceCase{
                          "SameRoomAfterLookingAround", -1, {Qt::Key_Down, Qt::Key_Up}, {"1", "2"}, 1, {"2"}},
                      PopupChoiceCase{"OtherRoom", -1, {Qt::Key_Down}, {"3"}, -1, {}},
                      // The room the program selected is the current one, though its members are not shown.
                      PopupChoiceCase{"RoomTheProgramSelected", 1, {}, {"1", "2"}, 1, {"2"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct DisableCase
{
    int port;
    QStringList calls;
    // Number of identical log lines, one for each disable and hangup pair.
    int lines;
};

class DisableAndHangUpTest : public RoomsTest, public ::testing::WithParamInterface<DisableCase>
{
};

// Calls the form's method directly instead of deleting a room, so no ConferenceRemovePort is
// expected and the member lists must come out unchanged.
TEST_P(DisableAndHangUpTest, PortIsDisabledAndHungUpOncePerEntryInEveryRoom)
{
    const DisableCase &disabling = GetParam();
    createBoard({11, 22});
    createRooms(2);
    // Port 5 stands twice in the first room and once in the second: three entries, hence three
    // pairs of calls, with the first room's entries served first.
    insertPorts(0, {5, 3, 5});
    insertPorts(1, {5});
    forgetCallsAndLog();
    form->DisableAndHangUpPort(disabling.port);

    EXPECT_EQ(callTrace(), disabling.calls);
    const QString line = QStringLiteral("(Porta %1) - Desabilita e desliga porta %1").arg(disabling.port);
    // This list constructor repeats the line the given number of times; for port 4, which no room
    // lists, it gives an empty list.
    EXPECT_EQ(newLogMessages(), QStringList(disabling.lines, line));
    EXPECT_EQ(RoomPortLists[0], QStringList({"5", "3", "5"}));
    EXPECT_EQ(RoomPortLists[1], QStringList({"5"}));
}

INSTANTIATE_TEST_SUITE_P(
    Ports, DisableAndHangUpTest,
    ::testing::Values(DisableCase{4, {}, 0}, DisableCase{3, {"ConferenceDisablePort(11, 3)", "HangUp(3)"}, 1},
                      DisableCase{5,
                                  {"ConferenceDisablePort(11, 5)", "HangUp(5)", "ConferenceDisablePort(11, 5)",
                                   "HangUp(5)", "ConferenceDisablePort(22, 5)", "HangUp(5)"},
                                  3}),
    [](const auto &info) { return "port" + std::to_string(info.param.port); });

// Rooms live on in the window after the driver is stopped: both stay listed, with the selection
// and members as they were, and a later deletion makes the same calls in the same order as on a
// running driver.
TEST_F(RoomsTest, StoppingTheDriverLeavesRoomsToBeDeletedAsUsual)
{
    createBoard({11, 22});
    form->cmdInicializa->click();
    createRooms(2);
    insertPorts(0, {3});
    form->cmdFinaliza->click();
    // The start button being enabled again shows that the stop went through to its end, which the
    // checks below rely on.
    ASSERT_TRUE(form->cmdInicializa->isEnabled());

    EXPECT_EQ(items(form->cboRes), QStringList({"11", "22"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    EXPECT_EQ(items(form->lstPortas), QStringList({"3"}));

    forgetCallsAndLog();
    deleteRoom();
    EXPECT_EQ(callTrace(),
              QStringList({"ConferenceRemovePort(11, 3)", "ConferenceDisablePort(11, 3)", "HangUp(3)",
                           "DeleteConference(1, 11)"}));
    EXPECT_EQ(items(form->cboRes), QStringList({"22"}));
}

} // namespace
