// The simulated board's control socket for real: where it lives and who may
// use it, stale and contested sockets, hostile clients, the call trace, the
// thread events arrive on, and storms.
#include "SimCommands.h"
#include "SimControl.h"
#include "SimSocketPath.h"
#include "SimSocketServer.h"

#include <QDir>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TarvikSim;
using TarvikLib::DispId;
using TarvikLib::VariantList;

namespace {

// Upper bound in milliseconds for one wait. The waits return as soon as their condition holds, so
// the full time is spent only when something fails.
constexpr int GenerousTimeoutMs = 30000;

// Uses lstat, so a symbolic link is judged itself and not its target. The mask drops the file type
// and keeps the set-id and sticky bits with the permissions. A failed lstat gives mode_t(-1),
// which no masked value can equal, so a missing file fails the comparison.
mode_t permissionsOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

// False for a missing path as well as for another kind of file. A link in the last component is
// not followed, but links in the directories before it are.
bool isSocket(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Leaves a socket file behind with nobody listening, as a crashed board would.
void leaveStaleSocket(const QString &path)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed, so that a path shorter than sun_path ends in a NUL although the copy below brings
    // none.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    // Binding creates the file, and closing the descriptor does not unlink it. Without a listen()
    // call, connections to it are refused.
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(descriptor);
}

// A client of the control socket, blocking with generous timeouts.
class ControlClient
{
public:
    // A failed connection is not reported here. It shows later as an empty reply, which fails the
    // test's comparison.
    explicit ControlClient(const QString &path)
    {
        socket.connectToServer(path);
        socket.waitForConnected(GenerousTimeoutMs);
    }

    bool connected() const { return socket.state() == QLocalSocket::ConnectedState; }

    // Returns only the first line of the reply. When a command answers with several lines, or
    // several commands are sent at once, the rest stays buffered for readLine().
    QByteArray send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.waitForBytesWritten(GenerousTimeoutMs);
        return readLine();
    }

    QByteArray readLine()
    {
        // The buffer is checked first because waitForReadyRead() waits for new data and would sit
        // out the timeout over a line that has already arrived. On a timeout or a closed
        // connection the loop ends, and what is returned may be empty or lack its newline.
        while (!socket.canReadLine() && socket.waitForReadyRead(GenerousTimeoutMs))
            ;
        return socket.readLine();
    }

    bool closedByBoard()
    {
        // The state is checked first because waitForDisconnected() returns false for a socket that
        // is already unconnected.
        return socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(GenerousTimeoutMs);
    }

    QLocalSocket socket;
};

// What the sink saw, from whichever thread raised it.
class EventLog
{
public:
    struct Event
    {
        DispId id;
        std::vector<int> args;
        QThread *thread;
    };

    // The closure holds a plain pointer to this log, so no event may be raised through it once the
    // log is destroyed.
    TarvikLib::ITarvikDispatch::EventSink sink()
    {
        return [this](DispId id, const VariantList &args) {
            // The thread is read inside the callback, so it is the one that raised the event. The
            // event is built before the lock is taken, which keeps the conversions out of the
            // locked part.
            Event event{id, {}, QThread::currentThread()};
            for (const TarvikLib::Variant &arg : args)
                event.args.push_back(TarvikLib::toInt32(arg));
            const std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        };
    }

    // Returns a copy, so a test can walk through it without the lock while further events arrive.
    std::vector<Event> snapshot() const
    {
        const std::lock_guard lock(mutex);
        return events;
    }

    std::size_t count() const
    {
        const std::lock_guard lock(mutex);
        return events.size();
    }

private:
    mutable std::mutex mutex;
    std::vector<Event> events;
};

// Warnings are how a board without a socket tells the operator.
class WarningCapture
{
public:
    // The message handler belongs to the whole process, so the previous one is kept and put back
    // by the destructor.
    WarningCapture() { previous = qInstallMessageHandler(&WarningCapture::record); }
    ~WarningCapture()
    {
        qInstallMessageHandler(previous);
        captured().clear();
    }

    // Static because a Qt message handler is a plain function pointer and cannot carry an object.
    // All captures share this one list, so they must not overlap.
    static QStringList &captured()
    {
        static QStringList messages;
        return messages;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Messages of other types are dropped, not passed to the previous handler.
        if (type == QtWarningMsg)
            captured().append(message);
    }

    QtMessageHandler previous = nullptr;
};

// Each test gets its own socket path in a fresh directory.
class SocketTest : public testing::Test
{
protected:
    // The variable is set before the test body runs, since SimControl takes its socket path from
    // the environment when it is constructed.
    SocketTest()
        : savedSocket(qgetenv("TARVIK_SIM_SOCKET"))
        , socketPath(directory.filePath(QStringLiteral("control.sock")))
    {
        qputenv("TARVIK_SIM_SOCKET", QFile::encodeName(socketPath));
    }

    // A variable that was unset at the start is left set but empty, because qgetenv() returns an
    // empty array for it.
    ~SocketTest() override { qputenv("TARVIK_SIM_SOCKET", savedSocket); }

    QByteArray savedSocket;
    // Must stay declared before socketPath, whose initialiser calls filePath() on it.
    QTemporaryDir directory;
    QString socketPath;
};

TEST_F(SocketTest, SocketIsCreatedPrivateAndRemovedWithTheControl)
{
    {
        SimControl control;
        EXPECT_EQ(control.socketPath(), socketPath);
        EXPECT_TRUE(isSocket(socketPath));
        EXPECT_EQ(permissionsOf(socketPath), mode_t(0600));
        // Nothing of the private binding is left beside it.
        EXPECT_EQ(
            QDir(directory.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("control.sock")});
        ControlClient client(socketPath);
        EXPECT_EQ(client.send("calls\n"), "ok 0\n");
    }
    // The inner block has ended by now, so the control is destroyed and must have taken its socket
    // file with it.
    EXPECT_FALSE(QFile::exists(socketPath));
}

TEST_F(SocketTest, StaleSocketIsReplaced)
{
    leaveStaleSocket(socketPath);
    // The assertion inside leaveStaleSocket() returns only from that helper, so the file is
    // checked again here before the test relies on it.
    ASSERT_TRUE(isSocket(socketPath));
    SimControl control;
    EXPECT_EQ(control.socketPath(), socketPath);
    ControlClient client(socketPath);
    EXPECT_EQ(client.send("calls\n"), "ok 0\n");
}

TEST_F(SocketTest, FileThatIsNotASocketIsLeftAlone)
{
    QFile file(socketPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("notes");
    file.close();
    // Installed before the control exists, because the warning is raised during its construction.
    WarningCapture warnings;
    SimControl control;
    EXPECT_TRUE(control.socketPath().isEmpty());
    ASSERT_EQ(WarningCapture::captured().size(), 1);
    EXPECT_TRUE(WarningCapture::captured().first().contains(QStringLiteral("não é um soquete")));
    // Reading the text back shows that the file was neither removed and recreated nor truncated.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "notes");
}

TEST_F(SocketTest, SecondBoardGoesOnWithoutASocketAndLeavesTheFirstOneAlone)
{
    SimControl first;
    ASSERT_EQ(first.socketPath(), socketPath);
    {
        WarningCapture warnings;
        SimControl second;
        EXPECT_TRUE(second.socketPath().isEmpty());
        ASSERT_EQ(WarningCapture::captured().size(), 1);
        const QString warning = WarningCapture::captured().first();
        EXPECT_TRUE(warning.contains(QStringLiteral("sem soquete de controle")) && warning.contains(socketPath))
            << warning.toStdString();
        // The second board works without a socket. If the two shared a trace, this call would make
        // the first board answer "ok 1" below.
        EXPECT_EQ(TarvikLib::toInt16(second.invoke(DispId::StartDriver, {})), 0);
    }
    // The first board keeps its socket and its own trace.
    ControlClient client(socketPath);
    EXPECT_EQ(client.send("calls\n"), "ok 0\n");
}

TEST_F(SocketTest, OverLongLineIsAnsweredAndTheConnectionClosed)
{
    SimControl control;
    ControlClient greedy(socketPath);
    // These bytes hold no newline, so the answer has to come from the length check and cannot wait
    // for the line to be completed.
    const QByteArray reply = greedy.send(QByteArray(4000, 'a'));
    EXPECT_TRUE(reply.startsWith("error: linha longa demais")) << reply.data();
    EXPECT_TRUE(greedy.closedByBoard());
    ControlClient next(socketPath);
    EXPECT_EQ(next.send("calls\n"), "ok 0\n");
}

struct LineLengthCase
{
    const char *name;
    // Bytes of the command, padded with blanks after "calls".
    int commandBytes;
    const char *lineEnd;
    // Only a prefix, because the reply may continue after it.
    const char *replyStart;
};

class LineLengthTest : public SocketTest, public testing::WithParamInterface<LineLengthCase>
{
};

TEST_P(LineLengthTest, LongestCommandIsServedOneByteMoreIsNot)
{
    const LineLengthCase &length = GetParam();
    SimControl control;
    ControlClient client(socketPath);
    // Pads "calls" to the exact length: 1024 bytes are 5 letters and 1019 blanks. The trailing
    // blanks must not change the command, so the accepted cases still answer "ok 0".
    const QByteArray command = QByteArray("calls").leftJustified(length.commandBytes, ' ');
    const QByteArray reply = client.send(command + length.lineEnd);
    EXPECT_TRUE(reply.startsWith(length.replyStart)) << reply.data();
}

// The line end does not count towards the limit. 1024 bytes with CR LF and 1025 bytes with LF both
// put 1026 bytes on the wire, yet the first is served and the second refused.
INSTANTIATE_TEST_SUITE_P(
    Limits, LineLengthTest,
    testing::Values(LineLengthCase{"LongestWithCrLf", MaxCommandBytes, "\r\n", "ok 0\n"},
                    LineLengthCase{"LongestWithLf", MaxCommandBytes, "\n", "ok 0\n"},
                    LineLengthCase{"OneByteTooLong", MaxCommandBytes + 1, "\n",
                                   "error: linha longa demais: 1025 bytes, o máximo é 1024"},
                    LineLengthCase{"OneByteTooLongWithCrLf", MaxCommandBytes + 1, "\r\n", "error: linha longa demais"}),
    [](const testing::TestParamInfo<LineLengthCase> &info) { return std::string(info.param.name); });

TEST_F(SocketTest, BinaryBytesAreAnsweredAndTheConnectionKept)
{
    SimControl control;
    ControlClient client(socketPath);
    // The size is given because the data contains a NUL. Without it the array would end after two
    // bytes and the newline would never be sent.
    const QByteArray reply = client.send(QByteArray("\xff\xfe\x00\x01\x80\n", 6));
    EXPECT_TRUE(reply.startsWith("error: a linha não é texto UTF-8")) << reply.data();
    EXPECT_EQ(client.send("calls\n"), "ok 0\n");
}

TEST_F(SocketTest, CommandsSentTogetherAreAnsweredInOrder)
{
    SimControl control;
    control.invoke(DispId::StartDriver, {});
    ControlClient client(socketPath);
    // Four commands in a single write, the first ended by CR LF. The first "calls" answers "ok 1"
    // and one trace line, the clear answers "ok", the next "calls" finds an empty trace, and the
    // unknown word gets an error.
    EXPECT_EQ(client.send("calls\r\ncalls clear\ncalls\nbogus\n"), "ok 1\n");
    EXPECT_EQ(client.readLine(), "StartDriver() = 0\n");
    EXPECT_EQ(client.readLine(), "ok\n");
    EXPECT_EQ(client.readLine(), "ok 0\n");
    EXPECT_TRUE(client.readLine().startsWith("error: comando desconhecido"));
}

TEST_F(SocketTest, DroppedConnectionsLeaveTheBoardServing)
{
    SimControl control;
    {
        ControlClient halfLine(socketPath);
        // Without a newline this never becomes a command, and the connection goes away with the
        // half line still pending.
        halfLine.socket.write("calls");
        halfLine.socket.waitForBytesWritten(GenerousTimeoutMs);
    }
    {
        // Gone before its reply can be written.
        ControlClient impatient(socketPath);
        impatient.socket.write("help\nstate\n");
        impatient.socket.waitForBytesWritten(GenerousTimeoutMs);
        impatient.socket.abort();
    }
    ControlClient next(socketPath);
    EXPECT_EQ(next.send("calls\n"), "ok 0\n");
}

TEST_F(SocketTest, ClientsBeyondTheLimitAreTurnedAwayUntilOthersLeave)
{
    SimControl control;
    // Held by pointer because a QLocalSocket can be neither copied nor moved, and so neither can
    // the client that contains it.
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int index = 0; index < SimSocketServer::MaxClients; ++index) {
        clients.push_back(std::make_unique<ControlClient>(socketPath));
        // Waiting for the reply makes sure the board has accepted this client before the next one
        // connects. The count stays at 0 because commands from the socket are not entered in the
        // trace.
        ASSERT_EQ(clients.back()->send("calls\n"), "ok 0\n");
    }
    ControlClient extra(socketPath);
    // Nothing was sent: the refusal comes in answer to the connection itself.
    EXPECT_TRUE(extra.readLine().startsWith("error: já há 32 clientes conectados"));
    EXPECT_TRUE(extra.closedByBoard());

    clients.front()->socket.disconnectFromServer();
    clients.erase(clients.begin());
    // The board notices the departure in its own time, so each attempt uses a new client. One that
    // is still turned away reads the error line instead of "ok 0" and is followed by another.
    QTRY_VERIFY_WITH_TIMEOUT(ControlClient(socketPath).send("calls\n") == "ok 0\n", GenerousTimeoutMs);
}

TEST_F(SocketTest, CallsListsWhatTheConsoleAskedInOrder)
{
    SimControl control;
    control.setProperty(DispId::ConfigPath, QStringLiteral(""));
    control.invoke(DispId::StartDriver, {});
    control.invoke(DispId::PickUp, {std::int16_t(3), std::int32_t(100)});
    // The value is not needed here, only the trace entry that reading it leaves.
    control.getProperty(DispId::DriverEnabled);
    ControlClient client(socketPath);
    // The number announces how many trace lines follow. A property write is shown with ":=", a
    // call with its arguments and result, and a property read with "=".
    ASSERT_EQ(client.send("calls\n"), "ok 4\n");
    EXPECT_EQ(client.readLine(), "ConfigPath := \"\"\n");
    EXPECT_EQ(client.readLine(), "StartDriver() = 0\n");
    EXPECT_TRUE(client.readLine().startsWith("PickUp(3, 100) = "));
    EXPECT_EQ(client.readLine(), "DriverEnabled = true\n");
}

TEST_F(SocketTest, EventsArriveOnTheBoardsThreadNotTheCallers)
{
    SimControl control;
    EventLog log;
    control.setEventSink(log.sink());
    control.invoke(DispId::StartDriver, {});
    ControlClient client(socketPath);
    ASSERT_EQ(client.send("ring 3\n"), "ok\n");
    // The "ok" may arrive before the event is logged, so the count is polled. Waiting here also
    // puts the ring ahead of the pickup.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(), std::size_t(1), GenerousTimeoutMs);
    // The pickup is asked on this thread; its event still comes from the board's.
    ASSERT_EQ(TarvikLib::toInt16(control.invoke(DispId::PickUp, {std::int16_t(3), std::int32_t(100)})), 0);
    ASSERT_EQ(client.send("raise 950 1\n"), "ok\n");
    // Three events: the ring, the pickup's completion and the one raised by number.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(), std::size_t(3), GenerousTimeoutMs);

    const std::vector<EventLog::Event> events = log.snapshot();
    std::vector<DispId> ids;
    for (const EventLog::Event &event : events) {
        ids.push_back(event.id);
        EXPECT_NE(event.thread, QThread::currentThread());
        // Being off the test's thread is not enough: all events must share one thread.
        EXPECT_EQ(event.thread, events.front().thread);
    }
    // Only the ring has a fixed place, since it was awaited before the others were asked for. The
    // other two are merely counted.
    EXPECT_EQ(ids.front(), DispId::OnRingDetected);
    EXPECT_TRUE(std::count(ids.begin(), ids.end(), DispId::OnAfterPickup) == 1);
    EXPECT_TRUE(std::count(ids.begin(), ids.end(), DispId(950)) == 1);
}

TEST_F(SocketTest, StormRaisesTheAskedCountOnTheAskedPortsWithTheDriverStopped)
{
    SimControl control;
    EventLog log;
    control.setEventSink(log.sink());
    ControlClient client(socketPath);
    // The arguments are rate per second, seconds, first port and last port: 2000 events for 1
    // second on ports 5 to 7, hence the 2000 awaited below.
    ASSERT_EQ(client.send("storm 2000 1 5 7\n"), "ok\n");
    QTRY_COMPARE_WITH_TIMEOUT(log.count(), std::size_t(2000), GenerousTimeoutMs);

    const std::vector<DispId> stormEvents = {DispId::OnRingDetected, DispId::OnDigitDetected, DispId::OnE1StateChange,
                                             DispId::OnE1Alarm};
    std::map<DispId, int> kinds;
    for (const EventLog::Event &event : log.snapshot()) {
        ++kinds[event.id];
        ASSERT_NE(std::find(stormEvents.begin(), stormEvents.end(), event.id), stormEvents.end());
        // The first argument of an alarm is a card and not a port, so the range does not apply to
        // it.
        if (event.id != DispId::OnE1Alarm) {
            ASSERT_GE(event.args.at(0), 5);
            ASSERT_LE(event.args.at(0), 7);
        }
        EXPECT_NE(event.thread, QThread::currentThread());
    }
    // A kind that never came is created by operator[] with a count of 0 and fails here.
    EXPECT_GT(kinds[DispId::OnRingDetected], 0);
    EXPECT_GT(kinds[DispId::OnDigitDetected], 0);
    EXPECT_GT(kinds[DispId::OnE1StateChange], 0);
}

TEST_F(SocketTest, EmptiedSinkIsNeverCalledAgainWhileAStormGoesOn)
{
    SimControl control;
    EventLog first;
    control.setEventSink(first.sink());
    ControlClient client(socketPath);
    // 20000 events a second for 50 seconds would make a million, so the storm is still running
    // when the sink is changed after the first hundred or so.
    ASSERT_EQ(client.send("storm 20000 50\n"), "ok\n");
    QTRY_VERIFY_WITH_TIMEOUT(first.count() > 100, GenerousTimeoutMs);
    // Once this returns, no call into the old sink may still be under way. Otherwise the count
    // taken next could be exceeded.
    control.setEventSink({});
    const std::size_t countWhenEmptied = first.count();

    EventLog second;
    control.setEventSink(second.sink());
    // Proves that the storm went on after the change. Without it, an unchanged first count could
    // simply mean that the events had stopped.
    QTRY_VERIFY_WITH_TIMEOUT(second.count() > 100, GenerousTimeoutMs);
    EXPECT_EQ(first.count(), countWhenEmptied);
    // The second log is destroyed before the control, whose sink still points to it, so the storm
    // is ended first.
    EXPECT_EQ(client.send("storm stop\n"), "ok\n");
}

struct DirectoryCase
{
    const char *name;
    // Makes the directory at the path unsafe in its own way.
    void (*spoil)(const QString &directory);
    const char *reasonPart;
};

class PrivateDirectoryTest : public testing::TestWithParam<DirectoryCase>
{
protected:
    QTemporaryDir root;
    // Only the name is formed here, for example tarvik-sim-1000 for user 1000. The directory is
    // made by the server or by a case's spoil function. The members must keep this order, as each
    // initialiser uses the one before.
    QString directory = root.filePath(QStringLiteral("tarvik-sim-%1").arg(::geteuid()));
    SocketPath::Location location{directory + QStringLiteral("/control.sock"), directory};
};

// Runs without a parameter although the fixture has one, so it must not call GetParam().
TEST_F(PrivateDirectoryTest, IsCreatedWithMode0700)
{
    SimSocketServer server([](QByteArrayView) { return QByteArray("ok\n"); });
    ASSERT_TRUE(server.listen(location)) << server.errorString().toStdString();
    EXPECT_EQ(permissionsOf(directory), mode_t(0700));
    EXPECT_EQ(permissionsOf(location.socketPath), mode_t(0600));
}

TEST_P(PrivateDirectoryTest, UnsafeDirectoryIsRefused)
{
    GetParam().spoil(directory);
    // A skip or failed assertion inside spoil returns only from that function, so the test has to
    // stop itself here.
    if (IsSkipped() || HasFatalFailure())
        return;
    SimSocketServer server([](QByteArrayView) { return QByteArray("ok\n"); });
    EXPECT_FALSE(server.listen(location));
    EXPECT_TRUE(server.errorString().contains(QString::fromUtf8(GetParam().reasonPart)))
        << server.errorString().toStdString();
    // In the link case this path leads through the link, so a socket created in the real directory
    // would be found too.
    EXPECT_FALSE(isSocket(location.socketPath));
}

void makeDirectory(const QString &directory, mode_t mode)
{
    ASSERT_EQ(::mkdir(QFile::encodeName(directory).constData(), 0700), 0);
    // mkdir() applies the umask: with 022, a mode of 0770 would become 0750 and lose the very bit
    // the case needs. chmod() sets the mode exactly.
    ASSERT_EQ(::chmod(QFile::encodeName(directory).constData(), mode), 0);
}

// Each case has its own defect and the message expected for it. The world-writable directory is
// refused although its sticky bit is set.
INSTANTIATE_TEST_SUITE_P(
    Directories, PrivateDirectoryTest,
    testing::Values(DirectoryCase{"GroupWritable", [](const QString &directory) { makeDirectory(directory, 0770); },
                                  "pode ser alterado por outros usuários"},
                    DirectoryCase{"WorldWritable", [](const QString &directory) { makeDirectory(directory, 01777); },
                                  "pode ser alterado por outros usuários"},
                    DirectoryCase{"SymbolicLink",
                                  [](const QString &directory) {
                                      // The target has the accepted mode 0700, which leaves the
                                      // link as the only reason for refusal.
                                      makeDirectory(directory + QStringLiteral("-real"), 0700);
                                      ASSERT_TRUE(QFile::link(directory + QStringLiteral("-real"), directory));
                                  },
                                  "link simbólico"},
                    DirectoryCase{"RegularFile",
                                  [](const QString &directory) {
                                      QFile file(directory);
                                      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                                  },
                                  "não é um diretório"},
                    DirectoryCase{"OtherOwner",
                                  [](const QString &directory) {
                                      if (::geteuid() != 0)
                                          GTEST_SKIP() << "only root can give a directory to another user";
                                      // The mode is the accepted one, so only the owner can be the
                                      // reason for refusal.
                                      makeDirectory(directory, 0700);
                                      ASSERT_EQ(::chown(QFile::encodeName(directory).constData(), 65534, 65534), 0);
                                  },
                                  "pertence a outro usuário"}),
    [](const testing::TestParamInfo<DirectoryCase> &info) { return std::string(info.param.name); });

struct ResolveCase
{
    const char *name;
    const char *socketVariable;
    const char *runtimeVariable;
    // Relative to the temporary root when it starts without a slash.
    const char *expectedPath;
    // When true, the test also requires the socket to lie directly in the returned directory,
    // under the name control.sock.
    bool privateDirectory;
};

class SocketPathTest : public testing::TestWithParam<ResolveCase>
{
protected:
    SocketPathTest()
        : savedSocket(qgetenv("TARVIK_SIM_SOCKET"))
        , savedRuntime(qgetenv("XDG_RUNTIME_DIR"))
    { }
    ~SocketPathTest() override
    {
        qputenv("TARVIK_SIM_SOCKET", savedSocket);
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
    }

    QByteArray savedSocket;
    QByteArray savedRuntime;
};

TEST_P(SocketPathTest, ResolvesInOrderOfPreference)
{
    qputenv("TARVIK_SIM_SOCKET", GetParam().socketVariable);
    qputenv("XDG_RUNTIME_DIR", GetParam().runtimeVariable);
    const SocketPath::Location location = SocketPath::resolve(QStringLiteral("/var/tmp"));
    // A plain replacement leaves paths without the marker untouched. For user 1000 the marked path
    // becomes /var/tmp/tarvik-sim-1000/control.sock.
    const QString expected =
        QString::fromUtf8(GetParam().expectedPath).replace(QStringLiteral("%1"), QString::number(::geteuid()));
    EXPECT_EQ(location.socketPath, expected);
    EXPECT_EQ(location.privateDirectory.isEmpty(), !GetParam().privateDirectory);
    if (GetParam().privateDirectory) {
        EXPECT_EQ(location.privateDirectory + QStringLiteral("/control.sock"), expected);
    }
}

// The cases descend the order of preference: the explicit path wins over an absolute runtime
// directory, and a relative one is passed over for the per-user directory under the given root.
// Only that last choice reports a private directory.
INSTANTIATE_TEST_SUITE_P(
    Environments, SocketPathTest,
    testing::Values(ResolveCase{"Explicit", "/a/b.sock", "/run/user/5", "/a/b.sock", false},
                    ResolveCase{"RuntimeDirectory", "", "/run/user/5", "/run/user/5/tarvik-sim.sock", false},
                    ResolveCase{"RelativeRuntimeDirectoryIgnored", "", "run", "/var/tmp/tarvik-sim-%1/control.sock",
                                true},
                    ResolveCase{"PrivateDirectory", "", "", "/var/tmp/tarvik-sim-%1/control.sock", true}),
    [](const testing::TestParamInfo<ResolveCase> &info) { return std::string(info.param.name); });

} // namespace
