// A second console on a folder whose status log another console writes is
// refused; one that ended, even without removing its lock, refuses nothing.
#include "StatusLogLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Above the kernel's largest process id (PID_MAX_LIMIT): no process has it.
constexpr qint64 PidOfNoProcess = 4194305;

// The pointer to void keeps a holder of whatever type alive for as long as the test needs it. A
// null one means that nothing holds the folder any more.
struct Holder
{
    const char *name;
    // Whatever holds or held the folder before the second console starts.
    std::function<std::shared_ptr<void>(const QString &folder)> before;
    bool refused;
};

const Holder Holders[] = {
    {"AnotherConsoleRuns", [](const QString &folder) { return std::make_shared<StatusLogLock>(folder); }, true},
    {"AnotherConsoleClosed",
     [](const QString &folder) {
         {
             // The inner block destroys this lock before the function returns, so the second
             // console finds a folder that was held and let go.
             const StatusLogLock closed(folder);
         }
         return std::shared_ptr<void>();
     },
     false},
    {"AnotherConsoleOnAnotherFolder",
     [](const QString &folder) { return std::make_shared<StatusLogLock>(folder + QStringLiteral("-outra")); }, false},
    {"LeftByAConsoleThatEnded",
     [](const QString &folder) {
         // No lock has made the folder in this case, so the file left behind needs it made first.
         EXPECT_TRUE(QDir().mkpath(folder));
         QFile left(QDir(folder).filePath(QStringLiteral(".conferencia.lock")));
         EXPECT_TRUE(left.open(QIODevice::WriteOnly));
         left.write(QByteArray::number(PidOfNoProcess) + "\nconferencia\n\n");
         return std::shared_ptr<void>();
     },
     false},
};

class StatusLogLockTest : public ::testing::TestWithParam<Holder>
{
protected:
    QTemporaryDir root;
    // Neither level exists at first: a lock has to make both.
    QString folder() const { return root.filePath(QStringLiteral("estado/conferencia")); }
};

TEST_P(StatusLogLockTest, ASecondConsoleIsRefusedOnlyWhileAnotherWritesTheFolder)
{
    ASSERT_TRUE(root.isValid());
    // Kept in a variable until the test ends: were it dropped here, the first console's lock would
    // be gone before the second asks.
    const std::shared_ptr<void> first = GetParam().before(folder());
    const StatusLogLock second(folder());
    if (!GetParam().refused) {
        // An empty refusal means the lock was taken.
        EXPECT_EQ(second.refusal(), QString());
        // Taken now: a third console is refused.
        EXPECT_NE(StatusLogLock(folder()).refusal(), QString());
        return;
    }
    const QString refusal = second.refusal();
    // Both locks live in the test's own process, so the process named as the other console is this
    // one.
    for (const QString &part : {QStringLiteral("Outro console (processo %1)").arg(QCoreApplication::applicationPid()),
                                folder(), QStringLiteral("conferencia --log-dir PASTA")})
        EXPECT_TRUE(refusal.contains(part)) << qPrintable(refusal);
}

INSTANTIATE_TEST_SUITE_P(Folders, StatusLogLockTest, ::testing::ValuesIn(Holders),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StatusLogLockFolder, MissingFoldersAreMadeForTheirOwnerOnly)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("estado/conferencia"));
    const StatusLogLock lock(folder);
    EXPECT_EQ(lock.refusal(), QString());
    for (const QString &made : {root.filePath(QStringLiteral("estado")), folder}) {
        SCOPED_TRACE(qPrintable(made));
        EXPECT_TRUE(QFileInfo(made).isDir());
        // Qt reports the current user's rights in the User flags besides the owner's. With those
        // masked out, exactly the owner's three may remain, so any right for group or others fails
        // the test.
        EXPECT_EQ(QFileInfo(made).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

} // namespace
