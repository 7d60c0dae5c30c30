/*
 * Checks what CommandLine::parse makes of an argument list and a set of environment variables, and
 * what the help text promises. Each Case row holds the input and either the expected options or a
 * part of the expected error. One test body runs all the rows and stops after the error check when
 * a row expects one. The variables are built by hand, so HOME and the state folder are the same on
 * every machine.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace {

// Starts from an empty set, not the system's. A null stateHome leaves XDG_STATE_HOME unset, which
// is how the rows reach the fallback under HOME.
QProcessEnvironment environment(const QString &stateHome)
{
    QProcessEnvironment variables;
    variables.insert(QStringLiteral("HOME"), QStringLiteral("/home/operadora"));
    if (!stateHome.isNull())
        variables.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    return variables;
}

// In a row that expects an error the folder, days and lines are never compared; their empty and
// zero values only fill the places.
struct Case
{
    const char *name;
    QStringList arguments;
    QString stateHome;
    QString folder;
    int keptDays;
    int windowLines;
    // A part of the error, or empty when the arguments are good.
    QString error;
    // Last and with a default, so rows that do not concern --config can leave it out and still
    // check that the path stays empty.
    QString configPath = {};
};

class CommandLineTest : public ::testing::TestWithParam<Case>
{ };

TEST_P(CommandLineTest, GivesTheOptionsOrSaysWhatIsWrong)
{
    const Case &c = GetParam();
    const CommandLine commandLine = CommandLine::parse(c.arguments, environment(c.stateHome));
    // An error row ends here, so what parse leaves in the other fields after a failure is not
    // fixed by these tests. If parse reports nothing, the search for a non-empty text fails the
    // row.
    if (!c.error.isEmpty()) {
        EXPECT_TRUE(commandLine.error.contains(c.error)) << qPrintable(commandLine.error);
        return;
    }
    EXPECT_EQ(commandLine.error, QString());
    EXPECT_EQ(commandLine.log.folder, c.folder);
    EXPECT_EQ(commandLine.log.keptDays, c.keptDays);
    EXPECT_EQ(commandLine.log.windowLines, c.windowLines);
    EXPECT_EQ(commandLine.configPath, c.configPath);
}

// The HOME set in environment() followed by .local/state and the program's own folder; the two
// must change together.
const QString Default = QStringLiteral("/home/operadora/.local/state/conferencia");

// The limits are tried from both sides: 99 lines are refused, while AllThree accepts 100. A
// relative state home falls back to Default, and /srv/a/../log/ is cleaned to /srv/log. Among Qt's
// options, -style takes the next argument as its value, so the --log-days=7 after it is swallowed
// and the days stay 90; after --style=fusion and -reverse, which take none, --log-days=7 counts. A
// single dash before one of our options makes it an unexpected argument.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        Case{"Defaults", {}, {}, Default, 90, 10000, {}},
        Case{"StateHome", {}, QStringLiteral("/var/lib/sala"), QStringLiteral("/var/lib/sala/conferencia"), 90, 10000, {}},
        Case{"RelativeStateHomeIgnored", {}, QStringLiteral("estado"), Default, 90, 10000, {}},
        Case{"AllThree",
             {QStringLiteral("--log-dir"), QStringLiteral("/srv/log"), QStringLiteral("--log-days=30"),
              QStringLiteral("--log-lines"), QStringLiteral("100")},
             {}, QStringLiteral("/srv/log"), 30, 100, {}},
        Case{"FolderMadeAbsolute", {QStringLiteral("--log-dir=/srv/a/../log/")}, {}, QStringLiteral("/srv/log"), 90,
             10000, {}},
        Case{"EmptyFolder", {QStringLiteral("--log-dir=")}, {}, {}, 0, 0, QStringLiteral("falta a pasta")},
        Case{"MissingValue", {QStringLiteral("--log-lines")}, {}, {}, 0, 0,
             QStringLiteral("--log-lines: falta o valor; escreva --log-lines LINHAS")},
        Case{"TooFewLines", {QStringLiteral("--log-lines=99")}, {}, {}, 0, 0, QStringLiteral("de 100 a 1000000")},
        Case{"NoDays", {QStringLiteral("--log-days"), QStringLiteral("0")}, {}, {}, 0, 0, QStringLiteral("de 1 a 36500")},
        Case{"NotANumber", {QStringLiteral("--log-days=7d")}, {}, {}, 0, 0, QStringLiteral("--log-days 7d")},
        Case{"Unknown", {QStringLiteral("--log-dri=/tmp")}, {}, {}, 0, 0, QStringLiteral("--log-dri: opção desconhecida")},
        Case{"Positional", {QStringLiteral("tarvik.conf")}, {}, {}, 0, 0, QStringLiteral("argumento inesperado")},
        Case{"HelpTakesNoValue", {QStringLiteral("--help=sim")}, {}, {}, 0, 0, QStringLiteral("não leva valor")},
        Case{"Config",
             {QStringLiteral("--config"), QStringLiteral("/etc/tarvik/tarvik.conf")},
             {},
             Default,
             90,
             10000,
             {},
             QStringLiteral("/etc/tarvik/tarvik.conf")},
        Case{"ConfigWithEquals", {QStringLiteral("--config=placas")}, {}, Default, 90, 10000, {}, QStringLiteral("placas")},
        Case{"EmptyConfig", {QStringLiteral("--config=")}, {}, {}, 0, 0, QStringLiteral("--config: falta o caminho")},
        Case{"ConfigWithoutPath", {QStringLiteral("--config")}, {}, {}, 0, 0,
             QStringLiteral("--config: falta o valor; escreva --config CAMINHO")},
        Case{"QtOptionsPassedOver",
             {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--style=fusion"),
              QStringLiteral("-reverse"), QStringLiteral("--log-days=7"), QStringLiteral("--platformtheme"),
              QStringLiteral("gtk3")},
             {}, Default, 7, 10000, {}},
        Case{"ValueOfAQtOptionIsNotOurs",
             {QStringLiteral("-style"), QStringLiteral("--log-days=7")}, {}, Default, 90, 10000, {}},
        Case{"BadOptionAfterQtOnes",
             {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--log-days"),
              QStringLiteral("0")},
             {}, {}, 0, 0, QStringLiteral("de 1 a 36500")},
        Case{"UnknownSingleDash", {QStringLiteral("-log-days=7")}, {}, {}, 0, 0, QStringLiteral("argumento inesperado")}),
    [](const auto &info) { return std::string(info.param.name); });

// The defaults named here, 90 and 10000, are the ones the Defaults row expects from parse; a
// change to either must reach the help, that row and this list.
TEST(CommandLineHelp, NamesEveryOptionWithItsDefault)
{
    const QString help = CommandLine::helpText();
    // fromUtf8 is needed for the ã in padrão, and the option streamed after the check tells which
    // text is missing.
    for (const char *option : {"--config CAMINHO", "--log-dir PASTA", "--log-days DIAS", "--log-lines LINHAS", "(padrão: 90)",
                               "(padrão: 10000)", "--help"})
        EXPECT_TRUE(help.contains(QString::fromUtf8(option))) << option;
}

} // namespace
