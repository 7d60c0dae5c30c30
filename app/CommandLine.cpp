/*
 * Turns the program's arguments into log settings, a configuration path or an error text, and
 * builds the help from the same option table. parse starts from the default log folder and walks
 * the arguments once: Qt's own options are stepped over, and the others are looked up in the
 * table, paired with their value and handed to apply. apply stores the value or returns a message
 * for the operator, and the first message ends the walk.
 */
#include "CommandLine.h"

#include <QDir>

namespace {

struct IntegerRange
{
    int lowest;
    int highest;
};

struct OptionRow
{
    QLatin1StringView name;
    // Empty for an option that takes no value.
    QLatin1StringView valueName;
    const char *description;
};

// A new row needs a branch in apply as well: without one, parse accepts the option and its value
// and nothing is stored.
const OptionRow OptionTable[] = {
    {QLatin1StringView("config"), QLatin1StringView("CAMINHO"),
     "o caminho do arquivo de configuração da placa (ou da pasta do tarvik.conf) que a janela mostra ao abrir, em "
     "\"Caminho do arquivo de configuração\""},
    {QLatin1StringView("log-dir"), QLatin1StringView("PASTA"),
     "a pasta dos arquivos diários do log de status, status-AAAA-MM-DD.log (padrão: $XDG_STATE_HOME/conferencia, "
     "ou ~/.local/state/conferencia)"},
    {QLatin1StringView("log-days"), QLatin1StringView("DIAS"),
     "quantos dias de arquivos do log guardar, de 1 a 36500; os mais antigos são apagados ao iniciar e à meia-noite "
     "(padrão: 90)"},
    {QLatin1StringView("log-lines"), QLatin1StringView("LINHAS"),
     "quantas linhas a janela mostra, de 100 a 1000000; as mais antigas saem da janela, nunca do arquivo "
     "(padrão: 10000)"},
    {QLatin1StringView("help"), QLatin1StringView(), "mostra esta ajuda"},
};

// QGuiApplication's and QApplication's options, which Qt takes out of the
// arguments itself, with one dash or two; true when a value follows.
struct QtOption
{
    QLatin1StringView name;
    bool takesValue;
};

const QtOption QtOptions[] = {
    {QLatin1StringView("platform"), true},        {QLatin1StringView("platformpluginpath"), true},
    {QLatin1StringView("platformtheme"), true},   {QLatin1StringView("plugin"), true},
    {QLatin1StringView("qwindowgeometry"), true}, {QLatin1StringView("qwindowicon"), true},
    {QLatin1StringView("qwindowtitle"), true},    {QLatin1StringView("session"), true},
    {QLatin1StringView("display"), true},         {QLatin1StringView("geometry"), true},
    {QLatin1StringView("style"), true},           {QLatin1StringView("stylesheet"), true},
    {QLatin1StringView("qmljsdebugger"), true},   {QLatin1StringView("reverse"), false},
    {QLatin1StringView("widgetcount"), false},
};

// The help texts in OptionTable spell out the limits of both ranges, so a change here needs one
// there.
constexpr IntegerRange KeptDaysRange{1, 36500};
constexpr IntegerRange WindowLinesRange{100, 1000000};

const OptionRow *findOption(QStringView name)
{
    for (const OptionRow &row : OptionTable) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

// How many arguments from index are Qt's option and its value; 0 when it is not one.
qsizetype qtOptionLength(const QStringList &arguments, qsizetype index)
{
    QStringView argument = arguments[index];
    if (!argument.startsWith(QLatin1Char('-')))
        return 0;
    argument = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype equals = argument.indexOf(QLatin1Char('='));
    const QStringView name = argument.left(equals);
    for (const QtOption &option : QtOptions) {
        // A separate value counts only when an argument follows: "-platform xcb" gives 2,
        // "--platform=xcb" gives 1 because the value is in the same argument, and "-platform" at
        // the very end gives 1, so the caller's index never passes the end of the list.
        if (option.name == name)
            return option.takesValue && equals == -1 && index + 1 < arguments.size() ? 2 : 1;
    }
    return 0;
}

QString defaultFolder(const QProcessEnvironment &environment)
{
    // Only an absolute XDG_STATE_HOME counts; a relative one is ignored.
    const QString stateHome = environment.value(QStringLiteral("XDG_STATE_HOME"));
    if (QDir::isAbsolutePath(stateHome))
        return QDir(stateHome).filePath(QStringLiteral("conferencia"));
    const QString home = environment.value(QStringLiteral("HOME"), QDir::homePath());
    return QDir(home).filePath(QStringLiteral(".local/state/conferencia"));
}

QString integerError(const QString &option, const QString &value, IntegerRange range)
{
    // A single arg call with all four texts fills the places in one pass, so a value typed as "%3"
    // is shown as typed and not replaced in turn.
    return QStringLiteral("--%1 %2: escreva um número inteiro de %3 a %4.")
        .arg(option, value, QString::number(range.lowest), QString::number(range.highest));
}

bool readInteger(const QString &value, IntegerRange range, int &into)
{
    bool isNumber = false;
    const int number = value.toInt(&isNumber);
    // toInt also fails for empty text and for numbers beyond an int. With the range 1 to 36500,
    // "0" and "36501" are refused, and into keeps the value it had.
    if (!isNumber || number < range.lowest || number > range.highest)
        return false;
    into = number;
    return true;
}

// Applies one option's value; returns what is wrong with it, or nothing.
QString apply(const QString &name, const QString &value, CommandLine &commandLine)
{
    if (name == QLatin1String("config")) {
        if (value.isEmpty())
            return QStringLiteral("--config: falta o caminho; escreva --config CAMINHO.");
        commandLine.configPath = value;
    } else if (name == QLatin1String("log-dir")) {
        if (value.isEmpty())
            return QStringLiteral("--log-dir: falta a pasta; escreva --log-dir PASTA.");
        commandLine.log.folder = QDir(value).absolutePath();
    } else if (name == QLatin1String("log-days")) {
        if (!readInteger(value, KeptDaysRange, commandLine.log.keptDays))
            return integerError(name, value, KeptDaysRange);
    } else if (name == QLatin1String("log-lines")) {
        if (!readInteger(value, WindowLinesRange, commandLine.log.windowLines))
            return integerError(name, value, WindowLinesRange);
    }
    // An empty string means success and lets parse's loop go on; "help" matches no branch and ends
    // here too.
    return {};
}

} // namespace

// When an option is repeated, the last one wins. After an error the result still holds what
// earlier options set, so error has to be looked at first.
CommandLine CommandLine::parse(const QStringList &arguments, const QProcessEnvironment &environment)
{
    CommandLine commandLine;
    commandLine.log.folder = defaultFolder(environment);
    for (qsizetype index = 0; index < arguments.size() && commandLine.error.isEmpty(); ++index) {
        if (const qsizetype qtLength = qtOptionLength(arguments, index)) {
            // The loop's own ++ covers the last argument: for "-platform xcb" at index 0, index
            // becomes 1 here and 2 for the next round.
            index += qtLength - 1;
            continue;
        }
        const QString &argument = arguments[index];
        if (!argument.startsWith(QLatin1String("--"))) {
            commandLine.error = QStringLiteral("%1: argumento inesperado; o console só aceita as opções de --help.")
                                    .arg(argument);
            break;
        }
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        // For "--log-days=30" equals is 10, so the 8 characters from position 2 give "log-days";
        // without '=' the length -1 takes the rest.
        const QString name = argument.mid(2, equals == -1 ? -1 : equals - 2);
        const OptionRow *const row = findOption(name);
        if (!row) {
            commandLine.error = QStringLiteral("%1: opção desconhecida.").arg(argument.left(equals));
            break;
        }
        QString value;
        if (equals != -1) {
            if (row->valueName.isEmpty()) {
                commandLine.error = QStringLiteral("--%1 não leva valor.").arg(name);
                break;
            }
            // Only the first '=' splits, so "--config=a=b" gives "a=b". With nothing after it the
            // value is empty, which apply refuses for every option that takes one.
            value = argument.mid(equals + 1);
        } else if (!row->valueName.isEmpty()) {
            if (index + 1 == arguments.size()) {
                commandLine.error = QStringLiteral("--%1: falta o valor; escreva --%1 %2.").arg(name, row->valueName);
                break;
            }
            value = arguments[++index];
        }
        commandLine.error = apply(name, value, commandLine);
    }
    return commandLine;
}

namespace {

// The description's words in lines that end before the terminal's 80th column.
QString wrapped(const QString &description, int indent)
{
    constexpr int Width = 79;
    QString text;
    int column = indent;
    for (const QString &word : description.split(QLatin1Char(' '))) {
        // The 1 is the space before the word: from column 70 a word of 8 letters ends at 79 and
        // stays, one of 9 moves down. The first word of a line is never moved, however long.
        if (column > indent && column + 1 + word.size() > Width) {
            text += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            column = indent;
        } else if (column > indent) {
            text += QLatin1Char(' ');
            ++column;
        }
        text += word;
        column += int(word.size());
    }
    return text;
}

} // namespace

QString CommandLine::helpText()
{
    QString text = QStringLiteral("Uso: conferencia [OPÇÃO ...]\n\n"
                                  "Abre a janela do console de salas de conferência.\n\nOpções:\n");
    for (const OptionRow &row : OptionTable) {
        QString usage = QStringLiteral("--") + row.name;
        if (!row.valueName.isEmpty())
            usage += QLatin1Char(' ') + row.valueName;
        // The indent of 22 is two spaces, the usage padded to 18 and two more spaces. "--log-lines
        // LINHAS" fills the 18 exactly, so a longer usage needs both numbers raised to keep the
        // columns aligned.
        text += QStringLiteral("  %1  %2\n").arg(usage, -18).arg(wrapped(QString::fromUtf8(row.description), 22));
    }
    return text;
}
