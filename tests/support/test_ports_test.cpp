// The test port blocks: C++ and Python claimants in one run never share a
// block, a block is free again once its holder exits, and a program a test
// starts does not keep its holder's lock.
#include "TestPorts.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A Python claimant: takes three ports from an even one and prints the first.
// "hold" keeps its block until its input closes; "leave" first starts a
// sleep that would inherit every descriptor not closed on exec, prints its
// pid too, and exits.
constexpr char PythonClaimant[] = R"(
import subprocess, sys
sys.path.insert(0, sys.argv[1])
import test_ports
first = test_ports.take(3, even=True)
if sys.argv[2] == "hold":
    print(first, flush=True)
    sys.stdin.read()
else:
    sleeper = subprocess.Popen(["sleep", "60"], close_fds=False)
    print(first, sleeper.pid, flush=True)
)";

struct Claimant
{
    std::unique_ptr<QProcess> process;
    QStringList printed;
};

Claimant startPython(const char *mode)
{
    Claimant claimant{std::make_unique<QProcess>(), {}};
    claimant.process->start(QStringLiteral("/usr/bin/python3"),
                            {QStringLiteral("-c"), PythonClaimant, QStringLiteral(TEST_PORTS_PYTHON_DIR), mode});
    EXPECT_TRUE(claimant.process->waitForReadyRead(10000)) << claimant.process->readAllStandardError().toStdString();
    claimant.printed = QString::fromLatin1(claimant.process->readLine()).trimmed().split(QLatin1Char(' '));
    return claimant;
}

// The pids /proc/locks names as holding a lock on path (0: one it cannot name).
std::set<int> lockHolders(const std::string &path)
{
    struct stat file = {};
    EXPECT_EQ(stat(path.c_str(), &file), 0) << path;
    std::ifstream locks("/proc/locks");
    std::set<int> holders;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, type, advisory, access, device;
        int pid = 0;
        fields >> number >> type >> advisory >> access >> pid >> device;
        if (std::stoul(device.substr(device.rfind(':') + 1)) == file.st_ino)
            holders.insert(pid);
    }
    return holders;
}

bool keepsOpen(pid_t pid, const std::string &path)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        const ssize_t size = readlink((folder + std::to_string(fd)).c_str(), target, sizeof target);
        if (size > 0 && std::string(target, size_t(size)) == path)
            return true;
    }
    return false;
}

int ephemeralStart()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    range >> first;
    return first;
}

TEST(TestPorts, ClaimantsInOneRunNeverShareABlock)
{
    const int single = TestPorts::take();
    const int pairs = TestPorts::take(4, TestPorts::Start::Even);
    EXPECT_GT(pairs, single);
    EXPECT_EQ(pairs % 2, 0);
    EXPECT_GE(single, TestPorts::FirstPort);
    EXPECT_LE(pairs + 4, ephemeralStart()) << "a test port the kernel may hand out as an ephemeral one";

    Claimant first = startPython("hold");
    Claimant second = startPython("hold");
    const std::set<std::string> blocks{TestPorts::lockFileOf(single), TestPorts::lockFileOf(first.printed[0].toInt()),
                                       TestPorts::lockFileOf(second.printed[0].toInt())};
    EXPECT_EQ(blocks.size(), 3u) << "two claimants were given the same block";
    EXPECT_EQ(first.printed[0].toInt() % 2, 0);
    EXPECT_EQ(lockHolders(TestPorts::lockFileOf(single)), std::set<int>{getpid()});
    EXPECT_EQ(lockHolders(TestPorts::lockFileOf(first.printed[0].toInt())),
              std::set<int>{int(first.process->processId())});

    for (Claimant *claimant : {&first, &second}) {
        claimant->process->closeWriteChannel();
        EXPECT_TRUE(claimant->process->waitForFinished(10000));
    }
}

TEST(TestPorts, ABlockIsFreeOnceItsHolderExitsThoughItsChildLivesOn)
{
    Claimant holder = startPython("leave");
    ASSERT_EQ(holder.printed.size(), 2) << holder.process->readAllStandardError().toStdString();
    ASSERT_TRUE(holder.process->waitForFinished(10000));
    const std::string lockFile = TestPorts::lockFileOf(holder.printed[0].toInt());
    const pid_t sleeper = holder.printed[1].toInt();

    EXPECT_FALSE(keepsOpen(sleeper, lockFile));
    // Another test may have claimed the block since: it is alive, and not the holder.
    for (const int pid : lockHolders(lockFile))
        EXPECT_TRUE(pid != holder.process->processId() && pid != 0 && kill(pid, 0) == 0)
            << "the block of an exited holder is still locked, by pid " << pid;
    kill(sleeper, SIGTERM);
}

TEST(TestPorts, AProgramATestStartsDoesNotKeepItsLock)
{
    const std::string lockFile = TestPorts::lockFileOf(TestPorts::take());
    pid_t sleeper = 0;
    const char *arguments[] = {"sleep", "60", nullptr};
    ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char **>(arguments), environ), 0);
    EXPECT_FALSE(keepsOpen(sleeper, lockFile));
    kill(sleeper, SIGTERM);
    waitpid(sleeper, nullptr, 0);
}

} // namespace
