/*
 * Drives AppendFile against real files in a temporary folder and compares what lands on disk with
 * what was appended. Appends are only queued, and a writer thread does the writing, so each test
 * waits with waitWritten, polls with eventually or lets the writer's destructor finish before it
 * reads a file. Reports collects what the writer says of failures, resumptions and files made
 * again, under a mutex because those calls come from the other thread. Failures are brought about
 * with a missing folder or a link to /dev/full, and end when the test makes the folder or removes
 * the link.
 */
#include "AppendFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using Storage::AppendFile;

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Only sleeps between checks: the reports come straight from the writer's thread and need no event
// loop.
template<typename Condition>
bool eventually(Condition condition)
{
    for (int tries = 0; tries < 1000; ++tries) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// What the writer reported, from its thread.
struct Reports
{
    std::mutex mutex;
    QStringList failures;
    QList<qint64> resumptions;
    QStringList recreations;

    // The callbacks hold this object's address, so it must outlive the writer they are given to.
    AppendFile::Events events()
    {
        return {
            [this](const QString &path, const QString &error) {
                const std::lock_guard lock(mutex);
                failures.append(path + QLatin1String(": ") + error);
            },
            [this](const QString &, qint64 dropped) {
                const std::lock_guard lock(mutex);
                resumptions.append(dropped);
            },
            [this](const QString &path) {
                const std::lock_guard lock(mutex);
                recreations.append(path);
            },
        };
    }
    // The list comes in by reference and is read only once the mutex is held, so passing a member
    // while the writer runs is no race.
    qsizetype count(const auto &list)
    {
        const std::lock_guard lock(mutex);
        return list.size();
    }
};

class AppendFileTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return folder.filePath(name); }
    // A file whose every write fails with "no space left on device".
    void makeFull(const QString &file) const { ASSERT_EQ(::symlink("/dev/full", QFile::encodeName(file)), 0); }

    QTemporaryDir folder;
    // A fixture member, so it is destroyed after the writers, which are local to the tests.
    Reports reports;
};

TEST_F(AppendFileTest, BytesArriveInOrderFromTwoThreadsWithTheHeaderOnce)
{
    const AppendFile::Target target{path(QStringLiteral("calls.csv")), 0600, "header\r\n", false};
    QByteArray expectedFirst;
    QByteArray expectedSecond;
    {
        AppendFile file(reports.events());
        std::thread other([&] {
            for (int line = 0; line < 20000; ++line)
                file.append(target, "b" + QByteArray::number(line) + '\n');
        });
        for (int line = 0; line < 20000; ++line)
            file.append(target, "a" + QByteArray::number(line) + '\n');
        other.join();
        std::atomic<bool> ranAfterTheLines = false;
        // 40001 newlines are the header's and those of the 40,000 lines. The task reads the file
        // itself, so a task run too early would find fewer.
        file.post([&] { ranAfterTheLines = contents(target.path).count('\n') == 40001; });
        file.waitWritten();
        EXPECT_TRUE(ranAfterTheLines) << "a task runs once what was queued before it is written";
        // An append counts as one unit unless told otherwise, and the header counts as none.
        EXPECT_EQ(file.writtenUnits(), 40000);
    }
    {
        // Nothing waits here: the destructor at the block's end has to write the line still
        // queued.
        AppendFile reopened;
        reopened.append(target, "last\n");
    }
    const QList<QByteArray> lines = contents(target.path).split('\n');
    ASSERT_EQ(lines.size(), 40003); // the header, 40,000 lines, "last", and after the last newline
    EXPECT_EQ(lines.first(), "header\r");
    EXPECT_EQ(lines.count("header\r"), 1) << "a file that already holds lines gets no second header";
    int nextA = 0;
    int nextB = 0;
    for (const QByteArray &line : lines.mid(1, 40000)) {
        // Lines of the two threads may mix in any way, so each thread's numbers are followed by a
        // counter of their own.
        int &next = line.startsWith('a') ? nextA : nextB;
        ASSERT_EQ(line.mid(1).toInt(), next) << "lines of one writer keep their order";
        ++next;
    }
    EXPECT_EQ(lines[40001], "last");
    EXPECT_EQ(reports.count(reports.failures), 0);
}

TEST_F(AppendFileTest, CreatesTheFileWithItsModeAndMissingFoldersForItsOwnerOnly)
{
    // The mask belongs to the whole process, so it is set before the writer starts and put back
    // after it is gone. Under 022 a folder made with the usual 0777 would get 0755, so the 0700
    // below must be the writer's own choice.
    const mode_t oldMask = ::umask(022);
    const QString file = path(QStringLiteral("state/conferencia/status.log"));
    {
        AppendFile writer;
        writer.append({file, 0640, {}, true}, "x\n");
    }
    ::umask(oldMask);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(file), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(QFile::encodeName(path(QStringLiteral("state"))), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(contents(file), "x\n");
}

TEST_F(AppendFileTest, AMissingFolderIsAFailureWhenFoldersAreNotMade)
{
    const QString folderOfFile = path(QStringLiteral("cdr"));
    const AppendFile::Target target{folderOfFile + QLatin1String("/calls.csv"), 0640, {}, false};
    AppendFile writer(reports.events());
    writer.append(target, "x\n");
    // Returns after a failed attempt as well, with the line still queued.
    writer.waitWritten();
    ASSERT_EQ(reports.count(reports.failures), 1);
    EXPECT_FALSE(QFile::exists(folderOfFile));

    // Nothing more is appended: the writer has to try again by itself and write the line it kept.
    ASSERT_TRUE(QDir().mkdir(folderOfFile));
    ASSERT_TRUE(eventually([&] { return reports.count(reports.resumptions) == 1; }));
    EXPECT_EQ(contents(target.path), "x\n");
}

TEST_F(AppendFileTest, AFailureIsSaidOnceAndTheLinesWaitUntilWritingWorksAgain)
{
    const QString file = path(QStringLiteral("status.log"));
    makeFull(file);
    AppendFile writer(reports.events());
    writer.append({file, 0600, {}, false}, "one\n");
    ASSERT_TRUE(eventually([&] { return reports.count(reports.failures) == 1; }));
    writer.append({file, 0600, {}, false}, "two\n");
    // Two more attempts, each failing again.
    writer.waitWritten();
    writer.waitWritten();
    writer.append({file, 0600, {}, false}, "three\n");
    EXPECT_EQ(reports.count(reports.failures), 1) << "said once per spell, not at every retry";
    EXPECT_TRUE(reports.failures.value(0).contains(file));

    // Removes the link, not the device. The next attempt has to open the path anew, and then makes
    // an ordinary file there.
    ASSERT_EQ(::unlink(QFile::encodeName(file)), 0); // space is back
    ASSERT_TRUE(eventually([&] { return reports.count(reports.resumptions) == 1; }));
    writer.waitWritten();
    EXPECT_EQ(contents(file), "one\ntwo\nthree\n");
    EXPECT_EQ(reports.resumptions.value(0), 0) << "nothing was dropped";
}

TEST_F(AppendFileTest, BeyondThePendingLimitLinesAreDroppedAndCounted)
{
    const QString file = path(QStringLiteral("status.log"));
    makeFull(file);
    AppendFile writer(reports.events(), 100);
    writer.append({file, 0600, {}, false}, QByteArray(40, 'a'));
    ASSERT_TRUE(eventually([&] { return reports.count(reports.failures) == 1; }));
    // Of the 100 bytes allowed, the waiting "a" takes 40 and "b" makes it 80. "c" would make it
    // 120, so it is dropped, and so are "d", "e" and "f": four appends of 2 units, 8 in all.
    for (char letter = 'b'; letter <= 'f'; ++letter)
        writer.append({file, 0600, {}, false}, QByteArray(40, letter), 2);

    ASSERT_EQ(::unlink(QFile::encodeName(file)), 0);
    ASSERT_TRUE(eventually([&] { return reports.count(reports.resumptions) == 1; }));
    writer.waitWritten();
    EXPECT_EQ(contents(file), QByteArray(40, 'a') + QByteArray(40, 'b'));
    EXPECT_EQ(reports.resumptions.value(0), 8) << "four appends of two lines each were dropped";
}

TEST_F(AppendFileTest, AFileMovedAwayIsMadeAgainAsLogRotationExpects)
{
    const QString file = path(QStringLiteral("cdr.csv"));
    const AppendFile::Target target{file, 0640, "header\r\n"};
    AppendFile writer(reports.events());
    writer.append(target, "before\r\n");
    writer.waitWritten();
    // On Unix an open file keeps its contents under the new name, so a writer that didn't look at
    // the path again would put "after" into the moved file.
    ASSERT_TRUE(QFile::rename(file, file + QLatin1String(".1")));

    writer.append(target, "after\r\n");
    writer.waitWritten();
    EXPECT_EQ(contents(file + QLatin1String(".1")), "header\r\nbefore\r\n");
    // The file made again starts empty and so gets a header of its own.
    EXPECT_EQ(contents(file), "header\r\nafter\r\n");
    EXPECT_EQ(reports.count(reports.recreations), 1);
}

TEST_F(AppendFileTest, AFolderRemovedUnderAnOpenFileIsMadeAgain)
{
    const QString file = path(QStringLiteral("logs/status.log"));
    const AppendFile::Target target{file, 0600, {}, true};
    AppendFile writer(reports.events());
    writer.append(target, "before\n");
    writer.waitWritten();
    ASSERT_TRUE(QDir(path(QStringLiteral("logs"))).removeRecursively());

    // Writing to a removed file that is still open gives no error, so the writer can learn of the
    // loss only from the path. That is why a file made again is reported, but no failure.
    writer.append(target, "after\n");
    writer.waitWritten();
    EXPECT_EQ(contents(file), "after\n") << "not written into the removed file, where it would be lost";
    EXPECT_EQ(reports.count(reports.recreations), 1);
    EXPECT_EQ(reports.count(reports.failures), 0);
}

} // namespace
