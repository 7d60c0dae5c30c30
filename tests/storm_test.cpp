/*
 * A second thread raises 5000 control events while the test thread runs the window; the window's
 * log and today's log file are then compared with the lines those events must leave. Each event is
 * computed from its index alone, so the raising thread and the checks build the same sequence
 * separately. A test starts the storm, waits for a number of raised events, may act on the window
 * while the storm is held, and finishes the storm before the final comparisons.
 */
#include "ConsoleTest.h"
#include "StatusLogFile.h"
#include "StatusLogWriter.h"

#include <QDate>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

using TarvikLib::DispId;

namespace {

struct StormEvent
{
    DispId id;
    TarvikLib::VariantList args;
    QString line;
};

// A mix of the events a busy board raises, each with the line it must leave.
StormEvent stormEvent(int index)
{
    // Ports run from 1 to 60 and start over. Index 7 gives port 8 and case 2, so digit '7' and the
    // line "(Porta 8) - Digito 7"; index 9 gives card 2 with its alarm ON.
    const auto port = static_cast<std::int16_t>(index % 60 + 1);
    const QString portPart = QStringLiteral("(Porta %1) - ").arg(port);
    switch (index % 5) {
    case 0:
        return {DispId::OnRingDetected, {port}, portPart + QStringLiteral("Ring")};
    case 1:
        return {DispId::OnAfterPickup, {port}, portPart + QStringLiteral("Atendeu")};
    case 2:
        return {DispId::OnDigitDetected,
                {port, std::int16_t('0' + index % 10)},
                portPart + QStringLiteral("Digito %1").arg(index % 10)};
    case 3:
        return {DispId::OnE1StateChange, {port, std::int16_t(4116)}, portPart + QStringLiteral("E1 Fim da Chamada")};
    default:
        return {DispId::OnE1Alarm,
                {std::int16_t(index % 2 + 1), std::int16_t(0), std::int16_t(16), std::int16_t(index % 2)},
                QStringLiteral("Placa %1 ->Perda de sinal %2").arg(index % 2 + 1).arg(index % 2 ? "ON" : "OFF")};
    }
}

class StormTest : public ConsoleTest
{
protected:
    static constexpr int StormSize = 5000;
    static constexpr int WindowLines = 1000;

    void SetUp() override
    {
        ConsoleTest::SetUp();
        logOptions.folder = logFolder.path();
        logOptions.windowLines = WindowLines;
        createForm([](FakeControl &fake) { fake.setDefault(DispId::CreateConference, {std::int32_t(7), {}}); });
        // This empties only the window; the two version lines stay in the file, which is why the
        // file checks skip them with mid(2).
        form->memStatus->clear();
    }

    void TearDown() override
    {
        // The thread uses control and this fixture, so it must end before the base TearDown resets
        // the form.
        if (board.joinable())
            board.join();
        ConsoleTest::TearDown();
    }

    // Raises the storm from another thread; it holds after `pauseAt` events
    // until resume(), so that the window can act in the middle of it.
    void startStorm(int pauseAt = StormSize)
    {
        board = std::thread([this, pauseAt] {
            for (int index = 0; index < StormSize; ++index) {
                // The hold comes before event pauseAt is raised, so exactly pauseAt events are
                // out. The default equals StormSize, which index never reaches, so the storm runs
                // through.
                if (index == pauseAt) {
                    while (!resumed)
                        std::this_thread::yield();
                }
                const StormEvent event = stormEvent(index);
                control->raise(event.id, event.args);
                raised = index + 1;
            }
        });
    }

    void waitUntilRaised(int count)
    {
        // Returning means that many events were handed to the sink, not that the window has logged
        // them; some may still be queued.
        while (raised < count)
            processEvents();
    }

    void resume() { resumed = true; }

    // Lets the window handle events until the storm has been raised and delivered.
    void finishStorm()
    {
        // Joined first, so no event can arrive after the passes below.
        board.join();
        processEvents();
        processEvents();
    }

    QStringList stormLines() const
    {
        QStringList lines;
        for (const QString &message : logMessages()) {
            if (!message.startsWith(QLatin1String("Criou sala")))
                lines.append(message);
        }
        return lines;
    }

    static QStringList expectedLines(int first, int last)
    {
        QStringList lines;
        for (int index = first; index < last; ++index)
            lines.append(stormEvent(index).line);
        return lines;
    }

    // The lines of today's file, once the writer has written them.
    QStringList fileLines() const
    {
        StatusLogFile *const file = form->statusLog().file();
        file->waitWritten();
        QFile today(file->pathFor(QDate::currentDate()));
        if (!today.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(today.readAll()).split(QLatin1Char('\n'));
        lines.removeLast(); // after the last line's end
        return lines;
    }

    static QStringList withoutTime(const QStringList &lines)
    {
        QStringList messages;
        for (const QString &line : lines)
            messages.append(line.mid(line.indexOf(QLatin1String("> - ")) + 4));
        return messages;
    }

    QTemporaryDir logFolder;
    std::thread board;
    std::atomic<int> raised = 0;
    std::atomic<bool> resumed = false;
};

TEST_F(StormTest, EveryEventLeavesItsLineInOrderInTheFileWhileTheWindowKeepsTheNewest)
{
    startStorm();
    waitUntilRaised(StormSize);
    finishStorm();
    EXPECT_EQ(logMessages(), expectedLines(StormSize - WindowLines, StormSize));
    const QStringList onDisk = fileLines();
    ASSERT_EQ(onDisk.size(), 2 + StormSize) << "the version lines, then the storm's";
    EXPECT_EQ(withoutTime(onDisk.mid(2)), expectedLines(0, StormSize));
    EXPECT_EQ(onDisk.mid(2 + StormSize - WindowLines), logLines()) << "the window shows the file's last lines";
    EXPECT_FALSE(form->memStatus->isUndoRedoEnabled()) << "no second copy of every line for undo";
}

TEST_F(StormTest, ClickInTheMiddleOfAStormWritesItsLineOnceBetweenTheStormsLines)
{
    startStorm(StormSize / 3);
    waitUntilRaised(StormSize / 3);
    form->cmdCriaConf->click();
    const QStringList atClick = logLines();
    // Resumed before the first ASSERT: a failed one leaves the test, and TearDown would then join
    // a thread still waiting for resumed.
    resume();
    ASSERT_FALSE(atClick.isEmpty());
    EXPECT_TRUE(atClick.last().endsWith(QLatin1String("Criou sala com handle 7")));
    finishStorm();

    const QStringList onDisk = fileLines();
    const qsizetype click = onDisk.indexOf(atClick.last());
    ASSERT_NE(click, -1);
    // The click's line is the window's last, so the window's first line sits size - 1 places
    // earlier in the file. With all 1666 events logged and 1000 lines shown, click is 1668 and the
    // slice starts at 669.
    EXPECT_EQ(onDisk.mid(click + 1 - atClick.size(), atClick.size()), atClick)
        << "the window showed the file's lines up to the click";
    EXPECT_EQ(onDisk.filter(QStringLiteral("Criou sala")).size(), 1);
    QStringList stormOnDisk = withoutTime(onDisk.mid(2));
    stormOnDisk.removeAll(QStringLiteral("Criou sala com handle 7"));
    EXPECT_EQ(stormOnDisk, expectedLines(0, StormSize));
    // At least 3334 storm lines follow the click, so its own line has left the 1000-line window.
    EXPECT_EQ(stormLines(), expectedLines(StormSize - WindowLines, StormSize));
}

TEST_F(StormTest, ClearingTheLogInTheMiddleOfAStormLeavesOnlyLaterLines)
{
    startStorm(StormSize / 2);
    waitUntilRaised(StormSize / 2);
    // The window keeps only its last lines; the file counts them all.
    const int deliveredBeforeClear = int(fileLines().size()) - 2;
    // Events raised but still queued are logged after the clear, so the count comes from the file,
    // not from raised, and nothing here processes events between it and the click.
    form->cmdLimpaLog->click();
    EXPECT_TRUE(form->memStatus->toPlainText().isEmpty());
    resume();
    finishStorm();

    // At most 2500 storm lines precede the clear, so with these sizes max gives 4000: the later
    // lines fill the window again.
    EXPECT_EQ(logMessages(), expectedLines(std::max(deliveredBeforeClear, StormSize - WindowLines), StormSize));
    EXPECT_EQ(withoutTime(fileLines().mid(2)), expectedLines(0, StormSize)) << "Limpa Log clears the window only";
}

} // namespace
