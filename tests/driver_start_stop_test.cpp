// Starting and stopping the driver: what the window asks of the control and
// in which order, what it logs, and which of the two buttons is enabled after.
// Refused calls are in refusal_test.cpp.
// While the driver may still run, the stop stays enabled to be tried again.
#include "ConsoleTest.h"
#include "RoomPortLists.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>

#include <ostream>

using TarvikLib::DispId;

namespace {

// The thread and card calls of fullStartTrace, startedLines and fullStopTrace are written out for
// these two counts. Changing either count means changing them too.
constexpr int cardCount = 2;
constexpr int portCount = 3;
const QString configPath = QStringLiteral("/opt/tarvik/placas.conf");

// A start on two cards with three ports in all, in the order it must be asked for.
QStringList fullStartTrace(const QString &channelNumber)
{
    // The counts are read more than once on purpose: the first GetCardCount and GetPortCount give
    // the logged numbers, and each loop then reads its own count again just before it runs.
    QStringList trace = {"ConfigPath := \"" + configPath + '"',
                         "StartDriver()",
                         "GetErrorMessage(0, buffer)",
                         "GetCardCount()",
                         "GetPortCount()",
                         "GetPortCount()",
                         "CreateE1Thread(1)",
                         "CreateE1Thread(2)",
                         "CreateE1Thread(3)",
                         "GetCardCount()",
                         "SetCardOptionA(1, 1)",
                         "SetCardOptionB(1, 2)",
                         "SetCardOptionA(2, 1)",
                         "SetCardOptionB(2, 2)",
                         "GetPortCount()"};
    // One port gets all five of its settings before the next port gets any, and every port gets
    // the same channel number.
    for (int port = 1; port <= portCount; ++port) {
        const QString p = QString::number(port);
        trace << "SetChannelParameter(" + p + ", 10, 1)"
              << "SetChannelNumber(" + p + ", \"" + channelNumber + "\")"
              << "SetChannelParameter(" + p + ", 7, 4)"
              << "SetChannelParameter(" + p + ", 9, 1)"
              << "SetChannelParameter(" + p + ", 8, 2)";
    }
    return trace;
}

// Compared exactly, so the blank at the end of the first line counts.
const QStringList startedLines = {"Inicialização da Tarvik OK. ", "Placas Detectadas: 2", "Canais disponiveis: 3"};

// Each port is hung up before its thread is destroyed, and the driver stops only after the last
// port.
const QStringList fullStopTrace = {"GetPortCount()",     "HangUp(1)", "DestroyE1Thread(1)", "HangUp(2)",
                                   "DestroyE1Thread(2)", "HangUp(3)", "DestroyE1Thread(3)", "StopDriver()"};

class DriverTest : public ConsoleTest
{
protected:
    // A board of two cards with three ports in all.
    void createBoard(const std::function<void(FakeControl &)> &script = {})
    {
        // The script runs after the defaults, so a test can replace the board's counts as well as
        // queue single answers.
        createForm([&](FakeControl &fake) {
            fake.setDefault(DispId::GetCardCount, status(cardCount));
            fake.setDefault(DispId::GetPortCount, status(portCount));
            if (script)
                script(fake);
        });
        form->txtFirmware->setText(configPath);
        // Drops what creating the form caused, so that a test's trace begins with its own first
        // click.
        forgetCallsAndLog();
    }

    void start() { form->cmdInicializa->click(); }
    void stop() { form->cmdFinaliza->click(); }

    // The tests do not know the channel number beforehand, so they read it back from the first
    // SetChannelNumber call and build the expected trace with it. A start that gave two ports
    // different numbers would then fail the comparison. Empty when no number was given.
    QString channelNumberGiven() const
    {
        for (const auto &call : control->calls()) {
            if (call.id == DispId::SetChannelNumber)
                return std::get<QString>(call.args.at(1));
        }
        return {};
    }
};

// One failed StartDriver: the status it returns, the text the control gives for it and the single
// log line both must make.
struct FailedStartCase
{
    const char *name;
    short status;
    QByteArray errorText; // as the control writes it, Windows-1252
    QString line;
};

class FailedStartTest : public DriverTest, public ::testing::WithParamInterface<FailedStartCase>
{
};

// The trace must end at GetErrorMessage: after a failed start no count is read, no thread is
// created and no card is set. The null override cursor shows that no busy cursor is left behind.
TEST_P(FailedStartTest, FailedStartLogsOnlyTheStatusAndTheControlsTextAndStaysIdle)
{
    const FailedStartCase &failure = GetParam();
    createBoard([&](FakeControl &fake) {
        fake.queue(DispId::StartDriver, {status(failure.status)});
        // The answer pairs the returned value, 0, with the text that goes into the caller's
        // buffer.
        fake.queue(DispId::GetErrorMessage, {{std::int16_t(0), failure.errorText}});
    });
    start();

    EXPECT_EQ(newLogMessages(), QStringList({failure.line}));
    EXPECT_EQ(callTrace(),
              QStringList({"ConfigPath := \"" + configPath + '"', "StartDriver()",
                           QStringLiteral("GetErrorMessage(%1, buffer)").arg(failure.status)}));
    EXPECT_EQ(buttons(), "Idle");
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(boxes.empty());
}

// The first text holds single bytes above 0x7F, which must come out as accented letters. The
// second is 11 bytes, 6 before the zero byte and 4 after it, and needs its length given or
// QByteArray would stop at the zero itself. The third has 256 bytes and no zero at all, so the
// reader must stop at the end of the buffer.
INSTANTIATE_TEST_SUITE_P(Failures, FailedStartTest,
                         ::testing::Values(FailedStartCase{"Windows1252Text", -1, "Configura\xe7\xe3o inv\xe1lida",
                                                           "Erro de inicialização . cód: -1 (Configuração inválida) "},
                                           FailedStartCase{"TextCutAtTheZeroByte", 1104, QByteArray("parado\0lixo", 11),
                                                           "Erro de inicialização . cód: 1104 (parado) "},
                                           FailedStartCase{"FullBufferShownWhole", 7, QByteArray(256, 'x'),
                                                           "Erro de inicialização . cód: 7 (" + QString(256, 'x') +
                                                               ") "}),
                         [](const auto &info) { return std::string(info.param.name); });

// A line break at the end of the control's text must not split the log entry. What takes its place
// is left open: only the start and the end of the line are checked.
TEST_F(DriverTest, FailureTextWithLineBreaksStillMakesOneLine)
{
    createBoard([](FakeControl &fake) {
        fake.queue(DispId::StartDriver, {status(-1)});
        fake.queue(DispId::GetErrorMessage, {{std::int16_t(0), "Arquivo ausente.\r\n"}});
    });
    start();

    const QStringList lines = newLogMessages();
    // An assertion that stops the test, because lines[0] is read below.
    ASSERT_EQ(lines.size(), 1) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[0].startsWith("Erro de inicialização . cód: -1 (Arquivo ausente.")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(") ")) << lines[0].toStdString();
}

TEST_F(DriverTest, EachLoopRunsUpToTheCountItReadsItself)
{
    // Each read gets a different answer. Cards read 2 and then 1: the log says 2, but only card 1
    // gets its options. Ports read 3, 2 and 1: the log says 3, threads are made for ports 1 and 2,
    // and only port 1 gets channel settings.
    createBoard([](FakeControl &fake) {
        fake.queue(DispId::GetCardCount, {status(2), status(1)});
        fake.queue(DispId::GetPortCount, {status(3), status(2), status(1)});
    });
    start();

    const QString channelNumber = channelNumberGiven();
    EXPECT_EQ(
        callTrace(),
        QStringList({"ConfigPath := \"" + configPath + '"', "StartDriver()", "GetErrorMessage(0, buffer)",
                     "GetCardCount()", "GetPortCount()", "GetPortCount()", "CreateE1Thread(1)", "CreateE1Thread(2)",
                     "GetCardCount()", "SetCardOptionA(1, 1)", "SetCardOptionB(1, 2)", "GetPortCount()",
                     "SetChannelParameter(1, 10, 1)", "SetChannelNumber(1, \"" + channelNumber + "\")",
                     "SetChannelParameter(1, 7, 4)", "SetChannelParameter(1, 9, 1)", "SetChannelParameter(1, 8, 2)"}));
    EXPECT_EQ(newLogMessages(), startedLines);
}

// 32767 is the largest value a short holds. A loop that counts in a short up to and including it
// would wrap to a negative port and go on without end.
TEST_F(DriverTest, TheLargestCountStillEndsEveryLoop)
{
    createBoard([](FakeControl &fake) {
        fake.setDefault(DispId::GetPortCount, status(32767));
        fake.setDefault(DispId::GetCardCount, status(1));
    });
    start();
    ASSERT_FALSE(control->calls().empty());
    // The last setting of the last port, so the channel loop reached its end and stopped there.
    EXPECT_EQ(formatCall(control->calls().back()), QStringLiteral("SetChannelParameter(32767, 8, 2)"));

    control->clearCalls();
    form->cmdFinaliza->click();
    const auto calls = control->calls();
    // Both indexes below need two calls: with fewer, the unsigned subtraction would wrap.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(formatCall(calls[calls.size() - 2]), QStringLiteral("DestroyE1Thread(32767)"));
    EXPECT_EQ(formatCall(calls.back()), QStringLiteral("StopDriver()"));
}

TEST_F(DriverTest, StartAsksForThreadsCardOptionsAndChannelSettingsInOrder)
{
    createBoard();
    start();

    const QString channelNumber = channelNumberGiven();
    // The first two digits must not be 0 and the other eight may be anything: a number starting
    // with 11 passes, one starting with 10 does not.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9]{2}[0-9]{8}$")).match(channelNumber).hasMatch())
        << "not a ten-digit national number: " << channelNumber.toStdString();
    EXPECT_EQ(callTrace(), fullStartTrace(channelNumber));
    EXPECT_EQ(newLogMessages(), startedLines);
    EXPECT_EQ(buttons(), "Started");
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(boxes.empty());
}

// A path as typed in the window and the first trace entry it must produce.
struct ConfigPathCase
{
    const char *typed;
    // As the trace shows the property written: quoted, backslashes escaped.
    const char *traced;
};

class ConfigPathTest : public DriverTest, public ::testing::WithParamInterface<ConfigPathCase>
{
};

TEST_P(ConfigPathTest, ConfigurationPathGoesToTheControlAsTyped)
{
    createBoard();
    // Replaces the path that createBoard typed, before the start reads it.
    form->txtFirmware->setText(QString::fromUtf8(GetParam().typed));
    start();
    // Stops the test here when nothing was called, as first() needs a non-empty list.
    ASSERT_FALSE(callTrace().isEmpty());
    EXPECT_EQ(callTrace().first(), QString::fromUtf8(GetParam().traced));
}

// An empty path is still written to the control. The other one keeps its two blanks at each end,
// and its single backslashes appear doubled in the trace, which the C++ literal doubles once more.
INSTANTIATE_TEST_SUITE_P(Typed, ConfigPathTest,
                         ::testing::Values(ConfigPathCase{"", "ConfigPath := \"\""},
                                           ConfigPathCase{"  c:\\Tarvik 4\\configuração  ",
                                                          "ConfigPath := \"  c:\\\\Tarvik 4\\\\configuração  \""}));

class PortCountTest : public DriverTest, public ::testing::WithParamInterface<int>
{
};

// With 0 or -1 ports the thread and channel loops must not run even once, while the two cards
// still get two options each.
TEST_P(PortCountTest, NoPortsMeansNoThreadsNorChannelSettingsButTheCardsAreSet)
{
    const int ports = GetParam();
    createBoard([ports](FakeControl &fake) { fake.setDefault(DispId::GetPortCount, status(ports)); });
    start();

    EXPECT_EQ(
        callTrace(),
        QStringList({"ConfigPath := \"" + configPath + '"', "StartDriver()", "GetErrorMessage(0, buffer)",
                     "GetCardCount()", "GetPortCount()", "GetPortCount()", "GetCardCount()", "SetCardOptionA(1, 1)",
                     "SetCardOptionB(1, 2)", "SetCardOptionA(2, 1)", "SetCardOptionB(2, 2)", "GetPortCount()"}));
    // The count is logged as the control gave it, so -1 shows as -1.
    EXPECT_EQ(newLogMessages(),
              QStringList({"Inicialização da Tarvik OK. ", "Placas Detectadas: 2",
                           "Canais disponiveis: " + QString::number(ports)}));
    EXPECT_EQ(buttons(), "Started");

    forgetCallsAndLog();
    stop();
    // With no ports to hang up, the stop goes from reading the count straight to StopDriver.
    EXPECT_EQ(callTrace(), QStringList({"GetPortCount()", "StopDriver()"}));
    EXPECT_EQ(newLogMessages(), QStringList({"Placa Finalizada"}));
    EXPECT_EQ(buttons(), "Idle");
}

INSTANTIATE_TEST_SUITE_P(ZeroOrLess, PortCountTest, ::testing::Values(0, -1));

struct ThreadStatusCase
{
    short status;
    const char *message; // nullptr: the status is not reported
};

class ThreadStatusTest : public DriverTest, public ::testing::WithParamInterface<ThreadStatusCase>
{
};

// A failed thread is reported but does not end the start: the trace must equal that of a start
// without failures, and the window still ends up started.
TEST_P(ThreadStatusTest, ThreadStatusOfOnePortIsLoggedWithItsPortAndTheRestStillRuns)
{
    const ThreadStatusCase &thread = GetParam();
    // Answers are used in call order, so the second one meets port 2, the port named in the
    // expected line.
    createBoard([&](FakeControl &fake) { fake.queue(DispId::CreateE1Thread, {status(0), status(thread.status)}); });
    start();

    QStringList expected = startedLines;
    if (thread.message != nullptr)
        expected.append(QStringLiteral("(Porta 2) - ") + QString::fromUtf8(thread.message));
    EXPECT_EQ(newLogMessages(), expected);
    EXPECT_EQ(callTrace(), fullStartTrace(channelNumberGiven()));
    EXPECT_EQ(buttons(), "Started");
    EXPECT_TRUE(boxes.empty());
}

// Five statuses have a message of their own. The others must log nothing, even -1 and the close
// neighbours 1105 and 1281, so a test for "not zero" or for a range of codes would fail here.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ThreadStatusTest,
    ::testing::Values(ThreadStatusCase{1104, "O driver não foi iniciado"},
                      ThreadStatusCase{1110, "Comando enviado para uma placa FXO e não E1"},
                      ThreadStatusCase{1280, "Falha na inicialização da thread"},
                      ThreadStatusCase{1282, "Erro na criação da estrutura de comunicação da thread"},
                      ThreadStatusCase{1283, "A thread já havia sido iniciada anteriormente"},
                      ThreadStatusCase{0, nullptr}, ThreadStatusCase{1, nullptr}, ThreadStatusCase{-1, nullptr},
                      ThreadStatusCase{1105, nullptr}, ThreadStatusCase{1281, nullptr}),
    [](const auto &info) { return caseName(info.param.status); });

// One stop: what each DestroyE1Thread and then StopDriver answer, and the log lines and buttons
// that must follow.
struct StopCase
{
    const char *name;
    // One answer for each port, port 1 first.
    std::vector<FakeControl::Answer> destroyStatuses;
    short stopStatus;
    QStringList lines;
    std::string buttons;
};

class StopTest : public DriverTest, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(StopTest, StopHangsUpAndDestroysEveryPortLogsEachFailureAndIsIdleOnlyOnceTheDriverStopped)
{
    const StopCase &stopping = GetParam();
    createBoard([&](FakeControl &fake) {
        // All three threads fail at the start, yet the stop must still hang up and destroy every
        // port: it does not depend on which threads were made.
        fake.queue(DispId::CreateE1Thread, {status(1104), status(1104), status(1104)});
        fake.queue(DispId::DestroyE1Thread, stopping.destroyStatuses);
        fake.queue(DispId::StopDriver, {status(stopping.stopStatus)});
    });
    start();
    // Also drops the three thread failures logged by the start, which would otherwise mix with the
    // lines of the stop.
    forgetCallsAndLog();
    stop();

    // The same trace in every case: a failure on one port skips neither the ports after it nor
    // StopDriver.
    EXPECT_EQ(callTrace(), fullStopTrace);
    EXPECT_EQ(newLogMessages(), stopping.lines);
    EXPECT_EQ(buttons(), QString::fromStdString(stopping.buttons));
    EXPECT_TRUE(boxes.empty());
}

// Only the answer of StopDriver decides the buttons. SomeThreadsFail ends idle with two threads
// reported, while DriverFails stays started although each thread was destroyed.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StopTest,
    ::testing::Values(StopCase{"AllSucceed", {status(0), status(0), status(0)}, 0, {"Placa Finalizada"}, "Idle"},
                      StopCase{"SomeThreadsFail",
                               {status(0), status(1104), status(-1)},
                               0,
                               {"(Porta 2) - Erro ao destruir Thread E1", "(Porta 3) - Erro ao destruir Thread E1",
                                "Placa Finalizada"},
                               "Idle"},
                      StopCase{
                          "DriverFails", {status(0), status(0), status(0)}, -1, {"Erro ao finalizar placa"}, "Started"},
                      StopCase{"EverythingFails",
                               {status(7), status(7), status(7)},
                               1104,
                               {"(Porta 1) - Erro ao destruir Thread E1", "(Porta 2) - Erro ao destruir Thread E1",
                                "(Porta 3) - Erro ao destruir Thread E1", "Erro ao finalizar placa"},
                               "Started"}),
    [](const auto &info) { return std::string(info.param.name); });

// One way for a stop to fail, with the log lines and the number of message boxes it must cause.
struct FailedStopCase
{
    const char *name;
    std::function<void(FakeControl &)> failNextStop;
    QStringList lines;
    std::size_t boxCount;
};

class RetriedStopTest : public DriverTest, public ::testing::WithParamInterface<FailedStopCase>
{
};

TEST_P(RetriedStopTest, FailedStopIsTriedAgainAndOnlyTheSuccessfulOneAllowsANewStart)
{
    const FailedStopCase &failure = GetParam();
    createBoard();
    start();
    forgetCallsAndLog();
    // Set only after the start and used up by the first stop, so the second one meets the default
    // answer and succeeds.
    failure.failNextStop(*control);
    stop();
    // Stops the test if the stop button went off, since clicking a disabled button does nothing
    // and the second stop would test nothing.
    ASSERT_EQ(buttons(), "Started");
    EXPECT_EQ(callTrace(), fullStopTrace);
    EXPECT_EQ(newLogMessages(), failure.lines);
    EXPECT_EQ(boxes.size(), failure.boxCount);

    forgetCallsAndLog();
    stop();
    // The second stop goes through every port again, although their threads were already destroyed
    // by the first.
    EXPECT_EQ(callTrace(), fullStopTrace);
    EXPECT_EQ(newLogMessages(), QStringList({"Placa Finalizada"}));
    ASSERT_EQ(buttons(), "Idle");

    forgetCallsAndLog();
    start();
    EXPECT_EQ(newLogMessages(), startedLines);
    EXPECT_EQ(buttons(), "Started");
}

// A status other than zero is logged and shows no box; a refused call shows one box and logs
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Failures, RetriedStopTest,
    ::testing::Values(FailedStopCase{"StatusNotZero",
                                     [](FakeControl &fake) { fake.queue(DispId::StopDriver, {status(1104)}); },
                                     {"Erro ao finalizar placa"},
                                     0},
                      FailedStopCase{"Refused", [](FakeControl &fake) { fake.refuse(DispId::StopDriver); }, {}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Builds two rooms, with two ports in the first and one of them enabled, and checks that stopping
// the driver changes none of it, neither in the lists nor through calls to the control.
TEST_F(DriverTest, StopLeavesRoomsAndMemberListsAsTheyWere)
{
    createBoard([](FakeControl &fake) {
        // The handles 11 and 22 are what the room list then shows.
        fake.queue(DispId::CreateConference, {{std::int32_t(11), {}}, {std::int32_t(22), {}}});
    });
    start();
    form->cmdCriaConf->click();
    form->cmdCriaConf->click();
    form->cmdInserir->click();
    form->cmdInserir->click();
    // Row 1 is port 2, so port 2 is the one enabled.
    form->lstPortas->setCurrentRow(1);
    form->cmdHab->click();
    // These three assertions prove the starting state, without which finding it unchanged after
    // the stop would mean little.
    ASSERT_EQ(items(form->cboRes), QStringList({"11", "22"}));
    ASSERT_EQ(items(form->lstPortas), QStringList({"1", "2"}));
    ASSERT_EQ(items(form->lstHabilitadas), QStringList({"2"}));

    // Forgets the conference calls made while building the rooms, which the loop at the end would
    // otherwise find.
    control->clearCalls();
    stop();

    EXPECT_EQ(buttons(), "Idle");
    EXPECT_EQ(items(form->cboRes), QStringList({"11", "22"}));
    EXPECT_EQ(form->cboRes->currentIndex(), 0);
    EXPECT_EQ(items(form->lstPortas), QStringList({"1", "2"}));
    EXPECT_EQ(form->lstPortas->currentRow(), 1);
    EXPECT_EQ(items(form->lstHabilitadas), QStringList({"2"}));
    // The port lists kept for each room outside the form must survive too. The second is empty
    // because both ports went into the first room.
    EXPECT_EQ(RoomPortLists[0], QStringList({"1", "2"}));
    EXPECT_TRUE(RoomPortLists[1].isEmpty());
    for (const QString &call : callTrace())
        EXPECT_FALSE(call.contains("Conference")) << call.toStdString();
}

} // namespace
