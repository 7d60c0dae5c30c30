/*
 * Tests the window from opening to closing: the version lines it logs, the guard on closing, the
 * cleared log and the read-me button. A test scripts the fake control in the function given to
 * createForm, because the window already queries the versions while it opens. Afterwards it looks
 * at the log, the recorded message boxes and the calls the control received.
 */
#include "ConsoleTest.h"
#include "StatusLogWriter.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

using TarvikLib::DispId;

// Stands in for the desktop's handler of local files.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // Called by its name, given as a string to setUrlHandler, so it has to stay a slot called
    // "open".
    void open(const QUrl &url) { opened.append(url); }
};

namespace {

QByteArray bytes(std::size_t count, char fill)
{
    return QByteArray(static_cast<qsizetype>(count), fill);
}

// The two answers of the control, each a result code and the text put in the buffer, with the log
// lines they should lead to.
struct VersionCase
{
    const char *name;
    FakeControl::Answer dll;
    FakeControl::Answer ocx;
    QStringList expected;
};

class VersionReportTest : public ConsoleTest, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(VersionReportTest, FirstTwoLinesReportTheDllAndOcxVersions)
{
    const VersionCase &versions = GetParam();
    // Queued in the order of the calls: the query with 0 takes the DLL's answer, the one with 1
    // the OCX's.
    createForm([&](FakeControl &fake) { fake.queue(DispId::GetVersion, {versions.dll, versions.ocx}); });
    EXPECT_EQ(logMessages(), versions.expected);
    // Both queries are made in each case, so a failure code for the DLL doesn't keep the OCX from
    // being asked.
    EXPECT_EQ(callTrace(), QStringList({"GetVersion(buffer, 0)", "GetVersion(buffer, 1)"}));
}

const QString full256 = QString(256, QLatin1Char('v'));

// Only code 0 counts as success; -1, 1 and 3 all give "Falha" and their text is dropped. The text
// ends at the first zero byte or, without one, after all 256 bytes. The length 8 keeps "tail"
// behind the zero, which a plain literal would lose. Byte C9 must come out as É, so the text isn't
// read as UTF-8.
INSTANTIATE_TEST_SUITE_P(Versions, VersionReportTest,
                         ::testing::Values(VersionCase{"BothSucceed",
                                                       {std::int16_t(0), "4.1.2"},
                                                       {std::int16_t(0), "4.1.7"},
                                                       {"Versão DLL -> 4.1.2", "Versão OCX -> 4.1.7"}},
                                           VersionCase{"BothFail",
                                                       {std::int16_t(-1), "x"},
                                                       {std::int16_t(3), "y"},
                                                       {"Versão DLL -> Falha", "Versão OCX -> Falha"}},
                                           VersionCase{"DllAloneFails",
                                                       {std::int16_t(1), "x"},
                                                       {std::int16_t(0), "4.1.7"},
                                                       {"Versão DLL -> Falha", "Versão OCX -> 4.1.7"}},
                                           VersionCase{"FullBufferWithoutZeroIsShownWhole",
                                                       {std::int16_t(0), bytes(256, 'v')},
                                                       {std::int16_t(0), "1"},
                                                       {QStringLiteral("Versão DLL -> ") + full256, "Versão OCX -> 1"}},
                                           VersionCase{"ZeroByteCutsTheText",
                                                       {std::int16_t(0), QByteArray("4.1\0tail", 8)},
                                                       {std::int16_t(0), "\xC9 2"},
                                                       {"Versão DLL -> 4.1", QStringLiteral("Versão OCX -> É 2")}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, RefusedVersionQueryShowsTheErrorBoxAndTheWindowStillOpens)
{
    // A refused call is unlike a failure code: it leads to an error box, no version line is logged
    // and the second query is never made.
    createForm([](FakeControl &fake) { fake.refuse(DispId::GetVersion); });
    EXPECT_TRUE(oneErrorBox(boxes, QStringLiteral("GetVersion")));
    EXPECT_EQ(logMessages(), QStringList());
    EXPECT_EQ(callTrace(), QStringList({"GetVersion(buffer, 0)"}));
}

TEST_F(ConsoleTest, NoRegisteredControlMeansNoWindow)
{
    // The factory throws in place of making a control. The return behind the throw is never
    // reached; it gives the lambda its return type.
    TarvikLib::ControlRegistry::instance().registerClass(QString::fromLatin1(TarvikLib::CLASS_Ttarvik), [] {
        throw TarvikLib::ControlCallError("placa ausente");
        return std::unique_ptr<TarvikLib::ITarvikDispatch>();
    });
    EXPECT_THROW(TForm1 window, TarvikLib::ControlCallError);
    // The global pointer must not be left pointing at a window whose constructor threw.
    EXPECT_EQ(Form1, nullptr);
}

struct CloseCase
{
    const char *name;
    bool driverEnabled;
    bool closes;
    std::size_t boxCount;
};

class CloseGuardTest : public ConsoleTest, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(CloseGuardTest, CloseIsRefusedWithAWarningOnlyWhileTheDriverRuns)
{
    const CloseCase &guard = GetParam();
    createForm([&](FakeControl &fake) { fake.setDefault(DispId::DriverEnabled, {guard.driverEnabled, {}}); });
    form->show();
    // Drops the version queries made at opening, so the trace checked at the end holds the close
    // guard's single question.
    control->clearCalls();
    // QWidget::close() returns false when the close event is ignored, and the window then stays
    // visible.
    EXPECT_EQ(form->close(), guard.closes);
    EXPECT_EQ(form->isVisible(), !guard.closes);
    // Has to stop the test on a wrong count, because boxes[0] is read next.
    ASSERT_EQ(boxes.size(), guard.boxCount);
    if (guard.boxCount > 0) {
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Aviso"));
        EXPECT_EQ(boxes[0].text, QStringLiteral("Você deve finalizar o driver antes de fechar a aplicação"));
        EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
    }
    EXPECT_EQ(callTrace(), QStringList({"DriverEnabled"}));
}

INSTANTIATE_TEST_SUITE_P(Driver, CloseGuardTest,
                         ::testing::Values(CloseCase{"Stopped", false, true, 0}, CloseCase{"Running", true, false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, EveryCloseAttemptWhileRunningShowsTheWarningAgain)
{
    // A default answer, since each of the two attempts asks the driver again.
    createForm([](FakeControl &fake) { fake.setDefault(DispId::DriverEnabled, {true, {}}); });
    form->show();
    form->close();
    form->close();
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(form->isVisible());
}

TEST_F(ConsoleTest, AFailedDriverQueryKeepsTheWindowOpen)
{
    createForm([](FakeControl &fake) { fake.refuse(DispId::DriverEnabled); });
    form->show();
    // An unanswered question counts as a running driver: the window stays, and the error box takes
    // the place of the warning.
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(oneErrorBox(boxes, QStringLiteral("DriverEnabled")));
}

TEST_F(ConsoleTest, ClearingTheLogRemovesTheVersionLinesAndTheNextLineComesFirst)
{
    createForm();
    // Makes sure there is something to clear.
    ASSERT_EQ(logLines().size(), 2);
    form->cmdLimpaLog->click();
    EXPECT_TRUE(form->memStatus->toPlainText().isEmpty());
    LogStatus(0, QStringLiteral("depois"));
    EXPECT_EQ(logMessages(), QStringList({"depois"}));
}

TEST_F(ConsoleTest, ReadMeOpensTheFileBesideTheExecutableAndReportsNothing)
{
    createForm();
    UrlRecorder opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const QString readMe = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Leiame.txt"));
    // With the file absent, the test also shows that the window passes the address on without
    // checking it or complaining.
    ASSERT_FALSE(QFile::exists(readMe));
    form->cmdLeiaMe->click();
    // Has to come before the end of the test, as the handler is a local object that Qt would
    // otherwise still call.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(opener.opened, QList<QUrl>({QUrl::fromLocalFile(readMe)}));
    // Still the two version lines of the opening, so the click logged nothing.
    EXPECT_EQ(logLines().size(), 2);
    EXPECT_TRUE(boxes.empty());
}

} // namespace

#include "window_test.moc"
