// The tarvik-sim command against a live simulated board: its exit codes,
// what it prints where, and scripts.
#include "SimCommands.h"
#include "SimControl.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace TarvikSim;
using TarvikLib::DispId;

namespace {

// In milliseconds, for one whole run of the client, so a hung process fails its test instead of
// stalling the suite.
constexpr int GenerousTimeoutMs = 60000;

struct Outcome
{
    // Stays -1 when the client is missing, times out or crashes, so it can't pass for the 0, 1 or
    // 2 that the tests expect.
    int exitCode = -1;
    QString out;
    QString err;
};

class ClientTest : public testing::Test
{
protected:
    // Runs before any SimControl a derived fixture or a test body creates, so the board listens on
    // this test's own socket. The client inherits the same variable from this process.
    ClientTest()
        : savedSocket(qgetenv("TARVIK_SIM_SOCKET"))
        , socketPath(directory.filePath(QStringLiteral("control.sock")))
    {
        qputenv("TARVIK_SIM_SOCKET", QFile::encodeName(socketPath));
    }

    // A derived fixture's control is destroyed before this runs, so the old value returns only
    // once that board is gone.
    ~ClientTest() override { qputenv("TARVIK_SIM_SOCKET", savedSocket); }

    // Found relative to the test binary, not the working directory: from /build/tests it is
    // /build/tests/../bin/tarvik-sim.
    static QString clientProgram()
    {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/tarvik-sim");
    }

    // Blocks until the client exits. waitForFinished doesn't run this thread's event loop, so a
    // board in this process has to answer without it.
    Outcome run(const QStringList &args)
    {
        // ADD_FAILURE records the failure and lets the function go on to return a value, which the
        // ASSERT macros can't do here.
        if (!QFile::exists(clientProgram())) {
            ADD_FAILURE() << clientProgram().toStdString() << " is missing: build the tarvik-sim target";
            return {};
        }
        QProcess process;
        process.start(clientProgram(), args);
        // Also false when the process could not start. After the kill, the second wait lets it end
        // before QProcess is destroyed.
        if (!process.waitForFinished(GenerousTimeoutMs)) {
            ADD_FAILURE() << "tarvik-sim did not finish";
            process.kill();
            process.waitForFinished();
            return {};
        }
        // The exit code means nothing after a crash, hence -1.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }

    // Each call overwrites the same file, so a test holds one script at a time. The text reaches
    // the disk when file closes on return, before the client opens the path.
    QString writeScript(const QByteArray &text)
    {
        const QString path = directory.filePath(QStringLiteral("commands.txt"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }

    QByteArray savedSocket;
    // Must stay declared before socketPath, whose initializer uses it. Its removal at the end
    // takes the scripts along.
    QTemporaryDir directory;
    QString socketPath;
};

struct CommandCase
{
    const char *name;
    QStringList args;
    int exitCode;
    // Pieces that must appear on standard output and standard error.
    const char *outPart;
    const char *errPart;
};

class CommandTest : public ClientTest, public testing::WithParamInterface<CommandCase>
{
protected:
    // A new board for each case with its driver never started, which is why "ring 3" is refused.
    SimControl control;
};

TEST_P(CommandTest, ExitsAndPrintsAsTheBoardAnswers)
{
    const Outcome outcome = run(GetParam().args);
    EXPECT_EQ(outcome.exitCode, GetParam().exitCode) << outcome.err.toStdString();
    EXPECT_TRUE(outcome.out.contains(QString::fromUtf8(GetParam().outPart))) << outcome.out.toStdString();
    EXPECT_TRUE(outcome.err.contains(QString::fromUtf8(GetParam().errPart))) << outcome.err.toStdString();
    // A contained piece would not reveal extra output, so success also requires a silent standard
    // error.
    if (GetParam().exitCode == 0) {
        EXPECT_TRUE(outcome.err.isEmpty()) << outcome.err.toStdString();
    }
}

// 40000 is past 32767, the largest signed 16-bit value, and 1100 digits pass the 1024-byte limit
// by themselves. The argument with a line end holds what reads as a second command, "ring 4", and
// must be refused whole.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    testing::Values(CommandCase{"Raise", {"raise", "950", "1"}, 0, "", ""},
                    CommandCase{"State", {"state"}, 0, "{\"", ""},
                    CommandCase{"Help", {"help"}, 0, "ring PORTA - ", ""},
                    CommandCase{"RefusedByTheBoard", {"ring", "3"}, 1, "", "tarvik-sim: o driver não foi iniciado"},
                    CommandCase{"UnknownCommand", {"transfer", "3"}, 1, "",
                                "tarvik-sim: comando desconhecido: 'transfer'"},
                    CommandCase{"OutOf16Bits", {"ring", "40000"}, 1, "", "16 bits"},
                    CommandCase{"LineEndInAnArgument", {"digits", "3", "1\nring 4"}, 1, "", "quebras de linha"},
                    CommandCase{
                        "TooLong", {"digits", "3", QString(1100, QLatin1Char('1'))}, 1, "", "passa de 1024 bytes"},
                    CommandCase{"NoCommand", {}, 1, "", "falta o comando"},
                    CommandCase{"SocketWithoutPath", {"--socket"}, 1, "", "--socket espera um caminho"},
                    CommandCase{"ScriptWithoutFile", {"script"}, 1, "", "uso: tarvik-sim script ARQUIVO"}),
    [](const testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

// The exact comparison also shows that the client's own request adds no line to the list.
TEST_F(ClientTest, CallsPrintsTheConsolesCallsOnePerLine)
{
    SimControl control;
    control.invoke(DispId::StartDriver, {});
    control.getProperty(DispId::DriverEnabled);
    const Outcome outcome = run({QStringLiteral("calls")});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, QStringLiteral("StartDriver() = 0\nDriverEnabled = true\n"));
}

// No SimControl exists here, so nothing listens on the path. Code 2 sets this apart from a refused
// command, which gives 1.
TEST_F(ClientTest, NoBoardListeningExitsWith2AndNamesThePath)
{
    const Outcome outcome = run({QStringLiteral("calls")});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.err.contains(socketPath) && outcome.err.contains(QStringLiteral("inicie o console primeiro")))
        << outcome.err.toStdString();
}

// The control took its path when it was built, so changing the variable afterwards misleads only
// the client. The second run proves that the client does read the variable.
TEST_F(ClientTest, SocketOptionWinsOverTheEnvironment)
{
    SimControl control;
    qputenv("TARVIK_SIM_SOCKET", "/nonexistent/tarvik-sim.sock");
    EXPECT_EQ(run({QStringLiteral("--socket"), socketPath, QStringLiteral("calls")}).exitCode, 0);
    EXPECT_EQ(run({QStringLiteral("calls")}).exitCode, 2);
}

TEST_F(ClientTest, HelpDocumentsEveryCommand)
{
    const Outcome outcome = run({QStringLiteral("--help")});
    EXPECT_EQ(outcome.exitCode, 0);
    // The usage text is converted by its explicit length, so it need not end in a null.
    for (const CommandSpec &command : commandTable())
        EXPECT_TRUE(outcome.out.contains(QString::fromUtf8(command.usage.data(), qsizetype(command.usage.size()))))
            << command.usage;
    EXPECT_TRUE(outcome.out.contains(QStringLiteral("sleep MS")));
}

TEST_F(ClientTest, ScriptRunsInOrderAndStopsAtTheFirstErrorWithItsLine)
{
    SimControl control;
    const QString script = writeScript("# fails the next start\n"
                                       "fail StartDriver 7\n"
                                       "\n"
                                       "sleep\t20\n"
                                       "  calls clear\n"
                                       "ring 3\n"
                                       "refuse GetCardCount\n");
    const Outcome outcome = run({QStringLiteral("script"), script});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.err.startsWith(script + QStringLiteral(":6: o driver não foi iniciado")))
        << outcome.err.toStdString();
    EXPECT_EQ(TarvikLib::toInt16(control.invoke(DispId::StartDriver, {})), 7);
    EXPECT_NO_THROW(control.invoke(DispId::GetCardCount, {}));
}

// The state's JSON must follow the first list directly, so sleep, the clearing and the second, now
// empty, list print nothing.
TEST_F(ClientTest, ScriptPrintsEveryPayloadAndExits0)
{
    SimControl control;
    control.invoke(DispId::StartDriver, {});
    const Outcome outcome = run({QStringLiteral("script"), writeScript("calls\nsleep 0\ncalls clear\ncalls\nstate\n")});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err.toStdString();
    EXPECT_TRUE(outcome.out.startsWith(QStringLiteral("StartDriver() = 0\n{\""))) << outcome.out.toStdString();
}

struct ScriptCase
{
    const char *name;
    QByteArray script;
    int exitCode;
    // Follows the script's path directly, so it starts with the line number, as in ":2:".
    const char *errPart;
};

class ScriptFailureTest : public ClientTest, public testing::WithParamInterface<ScriptCase>
{
protected:
    SimControl control;
};

TEST_P(ScriptFailureTest, NamesTheLine)
{
    const QString script = writeScript(GetParam().script);
    const Outcome outcome = run({QStringLiteral("script"), script});
    EXPECT_EQ(outcome.exitCode, GetParam().exitCode);
    EXPECT_TRUE(outcome.err.startsWith(script + QString::fromUtf8(GetParam().errPart))) << outcome.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptFailureTest,
    testing::Values(ScriptCase{"SleepWithoutNumber", "calls\nsleep soon\n", 1, ":2: sleep espera um número"},
                    ScriptCase{"SleepTooLong", "sleep 3600001\n", 1, ":1: sleep espera um número"},
                    ScriptCase{"BadCommand", "# only\n\nstorm 0 1\n", 1, ":3: TAXA deve estar entre 1 e 100000"}),
    [](const testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

// The board is present so that the 1 can come only from the unreadable file, not from a failed
// connection.
TEST_F(ClientTest, MissingScriptIsAnError)
{
    SimControl control;
    const Outcome outcome = run({QStringLiteral("script"), directory.filePath(QStringLiteral("none.txt"))});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("não foi possível ler o script"))) << outcome.err.toStdString();
}

// The script is readable and its command valid, which leaves the absent board as the cause.
TEST_F(ClientTest, ScriptWithNoBoardExitsWith2)
{
    EXPECT_EQ(run({QStringLiteral("script"), writeScript("calls\n")}).exitCode, 2);
}

} // namespace
