// The built console given bad arguments: it ends with 2 and says why on
// standard error before it needs a display, with one or without any.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

// One faulty command line and the complaint it must bring; each is run once per Screen.
struct BadArguments
{
    // Becomes the first half of the test's name, so it must be unique among the cases and hold
    // only letters, digits or underscores.
    const char *name;
    QStringList arguments;
    // A part of what standard error says.
    QString error;
};

struct Screen
{
    const char *name;
    // QT_QPA_PLATFORM's value; null leaves it, DISPLAY and WAYLAND_DISPLAY unset.
    QString platform;
};

// The values sit just outside what is accepted, such as 1000001 lines against a limit of 1000000.
// The last case puts an option of Qt's first, to show that ours are still checked after it.
const BadArguments Cases[] = {
    {"NoDays", {QStringLiteral("--log-days"), QStringLiteral("0")}, QStringLiteral("--log-days 0: escreva um número")},
    {"TooManyLines", {QStringLiteral("--log-lines=1000001")}, QStringLiteral("de 100 a 1000000")},
    {"EmptyFolder", {QStringLiteral("--log-dir=")}, QStringLiteral("--log-dir: falta a pasta")},
    {"ConfigWithoutPath", {QStringLiteral("--config")}, QStringLiteral("--config: falta o valor")},
    {"Unknown", {QStringLiteral("--cofnig=/etc/tarvik")}, QStringLiteral("--cofnig: opção desconhecida")},
    {"Positional", {QStringLiteral("/etc/tarvik/tarvik.conf")}, QStringLiteral("argumento inesperado")},
    {"AfterQtsOwnOption",
     {QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--log-days=x")},
     QStringLiteral("--log-days x")},
};

const Screen Screens[] = {{"NoDisplay", {}}, {"Offscreen", QStringLiteral("offscreen")}};

class BadArgumentsTest : public ::testing::TestWithParam<std::tuple<BadArguments, Screen>>
{
};

TEST_P(BadArgumentsTest, EndWithTwoAndTheReasonOnStandardError)
{
    const auto &[bad, screen] = GetParam();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed so that the display of the machine running the tests cannot decide the outcome; the
    // screen under test then sets the platform alone.
    for (const char *variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(QLatin1String(variable));
    // Tests for null, not empty: a null platform leaves the variable unset.
    if (!screen.platform.isNull())
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), screen.platform);
    QProcess console;
    console.setProcessEnvironment(environment);
    // The arguments go as a list without a shell, so an empty value as in --log-dir= arrives
    // unchanged.
    console.start(QStringLiteral(CONFERENCIA_BINARY), bad.arguments);
    // A console that accepted the arguments would open its window and keep running; the limit of
    // 60 s turns that into a failure.
    ASSERT_TRUE(console.waitForFinished(60000)) << "the console went on";
    const QString error = QString::fromUtf8(console.readAllStandardError());
    // The exit code means something only after a normal exit, so a crash is told apart here.
    EXPECT_EQ(console.exitStatus(), QProcess::NormalExit) << qPrintable(error);
    EXPECT_EQ(console.exitCode(), 2) << qPrintable(error);
    EXPECT_TRUE(error.contains(bad.error)) << qPrintable(error);
    EXPECT_TRUE(error.contains(QStringLiteral("conferencia --help"))) << qPrintable(error);
    EXPECT_EQ(console.readAllStandardOutput(), QByteArray());
}

// Seven argument cases on two screens make 14 tests.
INSTANTIATE_TEST_SUITE_P(Arguments, BadArgumentsTest,
                         ::testing::Combine(::testing::ValuesIn(Cases), ::testing::ValuesIn(Screens)),
                         [](const auto &info) {
                             // Joins both names, as in NoDaysNoDisplay.
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

} // namespace
