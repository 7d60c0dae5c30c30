/*
 * Raises events on the test control and checks when, where and in what order the window handles
 * them. A raise only queues the event; the handlers run once the test calls processEvents, which
 * may also be called from inside an open error box. The tests then read the log lines, the call
 * trace and the recorded boxes that the handlers left. SetUp empties the log and the call trace
 * after the form is built, so only the raised events show in them.
 */
#include "ConsoleTest.h"
#include "tarvikLib_TLB.h"

#include <QPlainTextEdit>
#include <QThread>

#include <thread>

using TarvikLib::DispId;

namespace {

class EventDeliveryTest : public ConsoleTest
{
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        createForm();
        form->memStatus->clear();
        control->clearCalls();
    }

    void raise(DispId id, std::vector<std::int16_t> args)
    {
        // The range constructor makes one variant from each 16-bit value. Braced constants at the
        // call sites must fit std::int16_t or they do not compile.
        TarvikLib::VariantList variants(args.begin(), args.end());
        control->raise(id, variants);
    }
};

TEST_F(EventDeliveryTest, EventsWaitForTheWindowsEventLoop)
{
    raise(DispId::OnAfterPickup, {4});
    EXPECT_TRUE(logMessages().isEmpty());
    processEvents();
    EXPECT_EQ(logMessages(), QStringList({"(Porta 4) - Atendeu"}));
}

TEST_F(EventDeliveryTest, UnconnectedEventIsDroppedWithoutEffect)
{
    // The casts give ids that have no handler here, once with two arguments and once with one, so
    // the drop does not hang on the argument count.
    raise(static_cast<DispId>(950), {1, 2});
    raise(static_cast<DispId>(902), {3});
    processEvents();
    EXPECT_TRUE(logMessages().isEmpty());
    EXPECT_TRUE(callTrace().isEmpty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(EventDeliveryTest, EventMissingItsArgumentsIsDropped)
{
    // The alarm handler needs four values and gets three; the pickup needs a port and gets none.
    // Missing values are not filled with zero: a pickup on port 0 would log "Atendeu".
    raise(DispId::OnE1Alarm, {1, 0, 2});
    raise(DispId::OnAfterPickup, {});
    processEvents();
    EXPECT_TRUE(logMessages().isEmpty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(EventDeliveryTest, ErrorInOneHandlerShowsTheBoxAndTheNextEventIsHandled)
{
    // The refusal strikes after the ring handler has logged its line, so both log lines survive.
    // The pickup handler makes no call to the control and cannot fail here.
    control->refuse(DispId::PickUp);
    raise(DispId::OnRingDetected, {2});
    raise(DispId::OnAfterPickup, {2});
    processEvents();
    ASSERT_TRUE(oneErrorBox(boxes));
    EXPECT_EQ(boxes[0].text, QStringLiteral("O controle recusou a chamada PickUp"));
    EXPECT_EQ(logMessages(), QStringList({"(Porta 2) - Ring", "(Porta 2) - Atendeu"}));
}

TEST_F(EventDeliveryTest, EventsAreHandledWhileAnErrorBoxIsOpen)
{
    control->refuse(DispId::PickUp);
    QStringList seenWhileOpen;
    // Runs while the box is open. The pickup was queued before the digit, so the nested
    // processEvents must handle it first.
    whileBoxOpen = [this, &seenWhileOpen](const MessageBoxRequest &) {
        raise(DispId::OnDigitDetected, {2, '7'});
        processEvents();
        seenWhileOpen = logMessages();
    };
    raise(DispId::OnRingDetected, {2});
    raise(DispId::OnAfterPickup, {2});
    processEvents();
    EXPECT_EQ(seenWhileOpen, QStringList({"(Porta 2) - Ring", "(Porta 2) - Atendeu", "(Porta 2) - Digito 7"}));
    // Equal lists after the box closes show that no event was handled a second time.
    EXPECT_EQ(logMessages(), seenWhileOpen);
}

TEST_F(EventDeliveryTest, ErrorsOfEventsHandledWhileAnErrorBoxIsOpenWaitForItInsteadOfStacking)
{
    // Three refusals, one for each of the rings on ports 1, 2 and 3.
    control->refuse(DispId::PickUp, 3);
    int openBoxes = 0;
    int mostOpenAtOnce = 0;
    whileBoxOpen = [&](const MessageBoxRequest &) {
        ++openBoxes;
        mostOpenAtOnce = std::max(mostOpenAtOnce, openBoxes);
        // Only the first box raises more rings; without this test later boxes would add rings of
        // their own.
        if (boxes.size() == 1) {
            raise(DispId::OnRingDetected, {2});
            raise(DispId::OnRingDetected, {3});
            processEvents();
        }
        --openBoxes;
    };
    raise(DispId::OnRingDetected, {1});
    processEvents();
    // The count runs 1, 0, 1, 0, 1, 0 when boxes wait for each other; a stacked box would bring it
    // to 2.
    EXPECT_EQ(mostOpenAtOnce, 1);
    ASSERT_EQ(boxes.size(), 3u);
    for (const MessageBoxRequest &box : boxes)
        EXPECT_EQ(box.text, QStringLiteral("O controle recusou a chamada PickUp"));
    EXPECT_EQ(logMessages(), QStringList({"(Porta 1) - Ring", "(Porta 2) - Ring", "(Porta 3) - Ring"}));
}

TEST_F(EventDeliveryTest, EventsFromAnotherThreadArriveInOrderOnTheWindowsThread)
{
    constexpr int eventCount = 2000;
    QThread *windowThread = QThread::currentThread();
    bool allOnWindowThread = true;
    std::vector<short> ports;
    form->tarvik1->OnAfterPickup = [&](QObject *, short port) {
        allOnWindowThread = allOnWindowThread && QThread::currentThread() == windowThread;
        ports.push_back(port);
    };
    std::thread board([this] {
        for (int port = 1; port <= eventCount; ++port)
            raise(DispId::OnAfterPickup, {static_cast<std::int16_t>(port)});
    });
    // All 2000 events are queued before the first is handled, so the order checked is that of the
    // queue.
    board.join();
    processEvents();
    ASSERT_EQ(ports.size(), std::size_t(eventCount));
    for (int index = 0; index < eventCount; ++index)
        ASSERT_EQ(ports[std::size_t(index)], index + 1);
    EXPECT_TRUE(allOnWindowThread);
}

} // namespace
