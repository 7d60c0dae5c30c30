// The status log's files: days, the days kept, and a disk that fills or a
// folder that goes away under a running console. Runs in a mount namespace
// of its own (as root), where it mounts a small tmpfs to fill.
#include "ConsoleTest.h"
#include "StatusLogFile.h"
#include "StatusLogWriter.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Splitting "a\nb\n" at the newlines gives "a", "b" and an empty piece, and removeLast drops that
// piece. An empty file gives no lines, and so does one that can't be opened, so a test that
// expects lines fails on either.
QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    lines.removeLast();
    return lines;
}

// An ASSERT here ends only this helper: the calling test runs on with the failure recorded.
void touch(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
}

QString fileName(const QDate &date)
{
    return QStringLiteral("status-%1.log").arg(date.toString(QStringLiteral("yyyy-MM-dd")));
}

class StatusLogFileTest : public ConsoleTest
{
protected:
    // The folder's path goes into logOptions before a test calls createForm, and the folder itself
    // isn't made here. Tests that need files in it beforehand make it with mkpath.
    void SetUp() override
    {
        ConsoleTest::SetUp();
        ASSERT_TRUE(root.isValid());
        logOptions.folder = folder();
    }

    QString folder() const { return root.filePath(QStringLiteral("conferencia")); }
    QString pathOf(const QDate &date) const { return QDir(folder()).filePath(fileName(date)); }
    // Goes through form, so it may be called only after createForm.
    StatusLogFile &file() const { return *form->statusLog().file(); }

    // Handles the window's events until condition holds (the writer's
    // reports reach the window through its event loop).
    template<typename Condition>
    bool eventually(Condition condition)
    {
        // Up to 1000 rounds of 10 ms, so a condition that stays false costs ten seconds or a
        // little more before the test fails.
        for (int tries = 0; tries < 1000 && !condition(); ++tries) {
            processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Asked once more, since the last round may have brought what was awaited.
        return condition();
    }

    qsizetype linesSaying(const QString &text) const { return logMessages().filter(text).size(); }

    QTemporaryDir root;
};

// With 90 days kept, a file goes once it is 90 days old. The file of 3 October 2039 is 89 days old
// on 31 December and 90 on 1 January, while that of 4 October is then 89 and stays.
TEST_F(StatusLogFileTest, TheDayBoundaryStartsANewFileAndRemovesTheDayNoLongerKept)
{
    const QDate newYear(2040, 1, 1);
    logOptions.keptDays = 90;
    ASSERT_TRUE(QDir().mkpath(folder()));
    touch(pathOf(newYear.addDays(-90)));
    touch(pathOf(newYear.addDays(-89)));
    touch(QDir(folder()).filePath(QStringLiteral("status-antigo.log")));
    touch(QDir(folder()).filePath(QStringLiteral("notas.txt")));
    createForm();

    // The clock's lambda holds now by reference, so assigning to now later moves the log's time
    // without a second setClock.
    QDateTime now(newYear.addDays(-1), QTime(23, 59, 59, 900));
    form->statusLog().setClock([&now] { return now; });
    LogStatus(3, QStringLiteral("antes"));
    // Waits before now changes, so that the next check sees the folder as the old day left it.
    file().waitWritten();
    EXPECT_TRUE(QFile::exists(pathOf(newYear.addDays(-90)))) << "89 days old on the last day of the year";
    now = QDateTime(newYear, QTime(0, 0, 0, 100));
    LogStatus(3, QStringLiteral("depois"));
    file().waitWritten();

    // The fraction of a second is cut, not rounded: 23:59:59.900 is written as 23:59:59 and stays
    // in the old day's file.
    EXPECT_EQ(linesOf(pathOf(newYear.addDays(-1))), QStringList{QStringLiteral("<23:59:59> - (Porta 3) - antes")});
    EXPECT_EQ(linesOf(pathOf(newYear)), QStringList{QStringLiteral("<00:00:00> - (Porta 3) - depois")});
    EXPECT_FALSE(QFile::exists(pathOf(newYear.addDays(-90)))) << "90 days old at midnight";
    EXPECT_TRUE(QFile::exists(pathOf(newYear.addDays(-89))));
    EXPECT_TRUE(QFile::exists(QDir(folder()).filePath(QStringLiteral("status-antigo.log")))) << "not a day's file";
    EXPECT_TRUE(QFile::exists(QDir(folder()).filePath(QStringLiteral("notas.txt"))));
}

// With 7 days kept, today and the six days before it stay: the file 7 days old goes, the one 6
// days old doesn't.
TEST_F(StatusLogFileTest, AtStartFilesOfDaysNoLongerKeptAreRemovedAndTheVersionLinesWritten)
{
    const QDate today = QDate::currentDate();
    logOptions.keptDays = 7;
    ASSERT_TRUE(QDir().mkpath(folder()));
    touch(pathOf(today.addDays(-7)));
    touch(pathOf(today.addDays(-6)));
    createForm();
    file().waitWritten();
    // The names checked below come from the date read before the window started. Past midnight the
    // log would be writing another day's file.
    if (QDate::currentDate() != today)
        GTEST_SKIP() << "the day changed while the window started";

    EXPECT_FALSE(QFile::exists(pathOf(today.addDays(-7))));
    EXPECT_TRUE(QFile::exists(pathOf(today.addDays(-6))));
    // Copied before the click empties the window, to be compared with the file afterwards.
    const QStringList versionLines = logLines();
    EXPECT_EQ(linesOf(pathOf(today)), versionLines);
    form->cmdLimpaLog->click();
    LogStatus(0, QStringLiteral("depois"));
    file().waitWritten();
    EXPECT_EQ(logLines().size(), 1);
    EXPECT_EQ(linesOf(pathOf(today)), versionLines + logLines()) << "Limpa Log clears the window only";
}

// A tmpfs of 64 KiB at the folder's parent, for the test to fill.
class FullDiskTest : public StatusLogFileTest
{
protected:
    void SetUp() override
    {
        StatusLogFileTest::SetUp();
        // Mounted over root before createForm, so that the log's folder is made on the small disk
        // and not beneath it.
        if (::mount("tmpfs", QFile::encodeName(root.path()).constData(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "): run it as CTest does, under unshare --mount, as root";
        // Stays false when the mount fails: TearDown still runs after a skip in SetUp and must not
        // unmount then.
        mounted = true;
        logOptions.keptDays = 90;
    }

    // The unmount has to come before root's destructor, which can't remove a folder that is still
    // a mount point. MNT_DETACH takes the mount away even if a file on it is still open.
    void TearDown() override
    {
        ConsoleTest::TearDown();
        if (mounted)
            ::umount2(QFile::encodeName(root.path()).constData(), MNT_DETACH);
    }

    // Fills the disk with a file of its own, which freeSpace removes.
    void fillDisk()
    {
        QFile filler(root.filePath(QStringLiteral("filler")));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // write may only fill QFile's buffer, so flush is what meets the full disk. A short write
        // or a failed flush ends the loop.
        while (filler.write(block) == block.size() && filler.flush()) { }
    }
    void freeSpace() { ASSERT_TRUE(QFile::remove(root.filePath(QStringLiteral("filler")))); }

    // Lines that the test writes itself, one at a time as events bring them.
    void logLines(int first, int count)
    {
        for (int line = first; line < first + count; ++line)
            LogStatus(line % 60 + 1, QStringLiteral("linha %1").arg(line));
    }

    bool mounted = false;
};

TEST_F(FullDiskTest, AFullDiskIsSaidOnceAndItsLinesAreWrittenWhenSpaceIsBack)
{
    createForm();
    testing::internal::CaptureStderr();
    logLines(0, 20);
    file().waitWritten();
    fillDisk();
    // More than the page the file already has room left in.
    logLines(20, 300);
    ASSERT_TRUE(eventually([&] { return linesSaying(QStringLiteral("não foi possível gravar")) == 1; }));
    // The first 2 are the version lines written at start, the 20 those logged before the disk was
    // full.
    EXPECT_EQ(linesOf(pathOf(QDate::currentDate())), ConsoleTest::logLines().mid(0, 2 + 20))
        << "what the failed write had written of its lines is cut back: no line is left half written";
    // Lines go on meanwhile, and the writer tries again: two more attempts.
    logLines(320, 20);
    file().waitWritten();
    file().waitWritten();
    // Reports still waiting in the event loop must reach the window first, or the count of one
    // below would prove nothing about the retries.
    processEvents();
    logLines(340, 20);
    EXPECT_EQ(linesSaying(QStringLiteral("não foi possível gravar")), 1) << "said once, not at every retry";
    EXPECT_TRUE(form->memStatus->isEnabled());

    freeSpace();
    ASSERT_TRUE(eventually([&] { return linesSaying(QStringLiteral("gravando de novo")) == 1; }));
    // The message that writing works again is a line of the window too, so it has to reach the
    // file before the two are compared.
    file().waitWritten();
    const std::string standardError = testing::internal::GetCapturedStderr();
    EXPECT_NE(standardError.find("não foi possível gravar"), std::string::npos);
    EXPECT_EQ(linesOf(pathOf(QDate::currentDate())), ConsoleTest::logLines())
        << "every line, in order, the failure's own included";
}

TEST_F(FullDiskTest, AFolderRemovedMidRunIsMadeAgainAndSaidOnce)
{
    createForm();
    logLines(0, 10);
    file().waitWritten();
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    logLines(10, 10);
    ASSERT_TRUE(eventually([&] { return linesSaying(QStringLiteral("foi apagado")) == 1; }));
    logLines(20, 10);
    file().waitWritten();
    const QStringList window = ConsoleTest::logLines();
    const QStringList onDisk = linesOf(pathOf(QDate::currentDate()));
    ASSERT_FALSE(onDisk.isEmpty());
    EXPECT_TRUE(onDisk.first().endsWith(QLatin1String("linha 10"))) << "the lines after the removal, from the first";
    // Compared with as many lines from the window's end, which leaves room for the log's own
    // message about the removal among the test's lines.
    EXPECT_EQ(onDisk, window.mid(window.size() - onDisk.size()));
}

} // namespace
