// tarvik-sim: drives the simulated board of a running console through its
// control socket, one command or a script of them.
#include "BoardConnection.h"
#include "SimCommands.h"
#include "SimSocketPath.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QThread>

namespace {

// Failure also covers bad arguments, an unreadable script and a wait that ran out of time. NoBoard
// also covers a connection lost halfway through a script.
enum ExitCode { Success = 0, Failure = 1, NoBoard = 2 };

// One hour: 3600 s of 1000 ms.
constexpr int MaxSleepMs = 3600000;
// How often `wait` asks the board for its state.
constexpr int WaitPollMs = 100;

// The stream is built on first use and shared by all callers, so text keeps its order. It is
// buffered, so whoever prints a result flushes it.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Nothing flushes this one by hand: each error message ends the run, and the static stream writes
// out its buffer when it is destroyed at exit.
QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

QString fromView(std::string_view text)
{
    // The size is passed because a string_view need not end in a null byte.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

void printHelp()
{
    out() << "Uso: tarvik-sim [--socket CAMINHO] COMANDO [ARG ...]\n"
             "     tarvik-sim [--socket CAMINHO] script ARQUIVO\n\n"
             "Envia um comando à placa simulada do console em execução e mostra a resposta.\n"
             "Saída 0 quando a placa responde ok, 1 quando responde com erro (o motivo vai para\n"
             "a saída de erro), 2 quando nenhuma placa escuta (inicie o console primeiro).\n\n"
             "Soquete: --socket CAMINHO, senão $TARVIK_SIM_SOCKET, senão\n"
             "$XDG_RUNTIME_DIR/tarvik-sim.sock, senão /tmp/tarvik-sim-UID/control.sock.\n\n"
             "Comandos:\n";
    // Usages are padded to 38 columns; a longer one is not cut, it only pushes its description to
    // the right.
    for (const TarvikSim::CommandSpec &command : TarvikSim::commandTable())
        out() << "  " << fromView(command.usage).leftJustified(38) << ' ' << fromView(command.description) << '\n';
    out() << "\nScript: um comando por linha; 'sleep MS' espera MS milissegundos; linhas vazias e\n"
             "as que começam com # são ignoradas; para no primeiro erro e mostra o número da linha.\n";
    out().flush();
}

// A command the board would misread is refused here: an embedded line end
// would smuggle in a second command.
QString commandProblem(const QString &command)
{
    if (command.contains(QLatin1Char('\n')) || command.contains(QLatin1Char('\r')))
        return QStringLiteral("o comando não pode ter quebras de linha");
    // The limit counts UTF-8 bytes, not characters: "ação" is 4 characters but 6 bytes. A command
    // of exactly the maximum size passes.
    if (command.toUtf8().size() > TarvikSim::MaxCommandBytes)
        return QStringLiteral("o comando passa de %1 bytes").arg(TarvikSim::MaxCommandBytes);
    return {};
}

// When `problem` is not empty the path must not be used; main checks this before it connects.
struct Target
{
    QString socketPath;
    QString problem;
};

Target resolveTarget(const QString &given)
{
    // A path given by the user wins, with neither the lookup nor the directory check below.
    if (!given.isEmpty())
        return {given, {}};
    // The directory is checked only if it already exists. If it is absent, connect() gives the
    // outcome.
    const TarvikSim::SocketPath::Location location = TarvikSim::SocketPath::resolve();
    // A board refuses a directory others control; so does its client.
    if (!location.privateDirectory.isEmpty() && QFile::exists(location.privateDirectory))
        return {location.socketPath, TarvikSim::SocketPath::checkPrivateDirectory(location.privateDirectory)};
    return {location.socketPath, {}};
}

ExitCode connect(BoardConnection &connection, const QString &socketPath)
{
    if (connection.open(socketPath))
        return Success;
    err() << "tarvik-sim: nenhuma placa simulada escuta em " << socketPath << " (" << connection.errorString()
          << "); inicie o console primeiro.\n";
    return NoBoard;
}

// The port's entry in the board's state, or an empty object.
QJsonObject portState(const QString &stateLine, int port)
{
    // Bad input needs no separate check: text that is not JSON yields an empty document, then an
    // empty object, then an empty array, so the loop does not run.
    const QJsonArray ports =
        QJsonDocument::fromJson(stateLine.toUtf8()).object().value(QStringLiteral("ports")).toArray();
    for (const QJsonValue &entry : ports) {
        if (entry.toObject().value(QStringLiteral("port")).toInt() == port)
            return entry.toObject();
    }
    return {};
}

enum class Seen { Waiting, Answered, Ended, NoPort };

Seen seenOn(const QJsonObject &port)
{
    // This test comes first because an empty object has no "line" and no "answered", and would
    // otherwise pass for a waiting call until the deadline.
    if (port.isEmpty())
        return Seen::NoPort;
    // An idle line counts as ended whatever "answered" says.
    if (port.value(QStringLiteral("line")).toString() == QStringLiteral("idle"))
        return Seen::Ended;
    return port.value(QStringLiteral("answered")).toBool() ? Seen::Answered : Seen::Waiting;
}

// Polls the board's state: the board's thread carries every event and
// must not be held by a wait.
ExitCode runWait(BoardConnection &connection, const TarvikSim::Commands::Wait &wait, const QString &where)
{
    using TarvikSim::Commands::CallOutcome;
    // Set once before the loop, so the time spent on the board's replies counts too.
    const QDeadlineTimer deadline(std::chrono::seconds(wait.seconds));
    for (;;) {
        const std::optional<BoardConnection::Reply> reply = connection.send(QStringLiteral("state"));
        if (!reply) {
            err() << where << connection.errorString() << '\n';
            return NoBoard;
        }
        // An error reply, or an ok without lines, is treated like a missing port and ends the wait
        // at once.
        const Seen seen = reply->ok && !reply->lines.isEmpty() ? seenOn(portState(reply->lines.first(), wait.port))
                                                               : Seen::NoPort;
        if (seen == Seen::NoPort) {
            err() << where << "a placa não tem a porta " << wait.port << " (o driver foi iniciado?)\n";
            return Failure;
        }
        // When the wait is for an answer, an idle line is a failure; for the other outcome it is
        // the success handled next.
        if (seen == Seen::Ended && wait.outcome == CallOutcome::Answered) {
            err() << where << "porta " << wait.port << ": a chamada terminou sem ser atendida\n";
            return Failure;
        }
        if (seen == Seen::Ended) {
            out() << "porta " << wait.port << ": a chamada terminou\n";
            out().flush();
            return Success;
        }
        // If the wait is for the end of the call, an answered call falls through here and polling
        // goes on until the line is idle.
        if (seen == Seen::Answered && wait.outcome == CallOutcome::Answered) {
            out() << "porta " << wait.port << ": atendida\n";
            out().flush();
            return Success;
        }
        // Tested after the state, so a wait of 0 seconds still asks once, and an outcome seen in
        // the last poll wins over the deadline.
        if (deadline.hasExpired()) {
            err() << where << "porta " << wait.port << ": prazo de " << wait.seconds << " s esgotado, a chamada "
                  << (seen == Seen::Answered ? "segue atendida" : "segue sem atendimento") << '\n';
            return Failure;
        }
        // A wait of 1 s makes about ten polls and can overrun by roughly one pause and one reply.
        QThread::msleep(WaitPollMs);
    }
}

// Sends one command and prints its payload; `where` prefixes an error.
ExitCode run(BoardConnection &connection, const QString &command, const QString &where)
{
    const QString problem = commandProblem(command);
    if (!problem.isEmpty()) {
        err() << where << problem << '\n';
        return Failure;
    }
    // `wait` is run here; any other command, even one that does not parse,
    // goes to the board, whose reason is the one shown.
    const TarvikBoard::Result<TarvikSim::Command> parsed = TarvikSim::parseCommand(command.toUtf8());
    if (parsed) {
        if (const auto *wait = std::get_if<TarvikSim::Commands::Wait>(&*parsed))
            return runWait(connection, *wait, where);
    }
    const std::optional<BoardConnection::Reply> reply = connection.send(command);
    if (!reply) {
        err() << where << connection.errorString() << '\n';
        return NoBoard;
    }
    if (!reply->ok) {
        err() << where << reply->lines.join(QLatin1Char(' ')) << '\n';
        return Failure;
    }
    // Flushed after each command, so a script's output shows up before a following sleep or wait.
    for (const QString &line : reply->lines)
        out() << line << '\n';
    out().flush();
    return Success;
}

ExitCode runScript(BoardConnection &connection, const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        err() << "tarvik-sim: não foi possível ler o script " << fileName << ": " << file.errorString() << '\n';
        return Failure;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        // Trimming also drops the line end, which commandProblem() would refuse.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QString where = QStringLiteral("%1:%2: ").arg(fileName).arg(lineNumber);
        // Splitting serves only to recognise sleep, so "sleep   500" still gives two words; other
        // commands go on as the trimmed line.
        const QStringList words = line.simplified().split(QLatin1Char(' '));
        if (words.first() == QStringLiteral("sleep")) {
            bool valid = false;
            // With a missing or extra argument toInt() is not called, `valid` stays false and the
            // line is refused.
            const int delayMs = words.size() == 2 ? words[1].toInt(&valid) : 0;
            if (!valid || delayMs < 0 || delayMs > MaxSleepMs) {
                err() << where << "sleep espera um número de milissegundos de 0 a " << MaxSleepMs << '\n';
                return Failure;
            }
            QThread::msleep(ulong(delayMs));
            continue;
        }
        const ExitCode code = run(connection, line, where);
        if (code != Success)
            return code;
    }
    return Success;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    // Handled before any connection, so help works without a running console.
    if (!args.isEmpty() && (args.first() == QStringLiteral("--help") || args.first() == QStringLiteral("-h"))) {
        printHelp();
        return Success;
    }
    QString socketPath;
    // Recognised only as the first argument; anywhere later it is part of the command.
    if (!args.isEmpty() && args.first() == QStringLiteral("--socket")) {
        if (args.size() < 2) {
            err() << "tarvik-sim: --socket espera um caminho; veja tarvik-sim --help\n";
            return Failure;
        }
        socketPath = args[1];
        // "--socket /tmp/a state" leaves just "state".
        args = args.mid(2);
    }
    if (args.isEmpty()) {
        err() << "tarvik-sim: falta o comando; veja tarvik-sim --help\n";
        return Failure;
    }
    const bool script = args.first() == QStringLiteral("script");
    if (script && args.size() != 2) {
        err() << "tarvik-sim: uso: tarvik-sim script ARQUIVO\n";
        return Failure;
    }

    const Target target = resolveTarget(socketPath);
    if (!target.problem.isEmpty()) {
        err() << "tarvik-sim: " << target.problem << '\n';
        return Failure;
    }
    BoardConnection connection;
    // One connection serves the whole run, including every line of a script.
    if (const ExitCode code = connect(connection, target.socketPath); code != Success)
        return code;
    return script ? runScript(connection, args[1]) : run(connection, args.join(QLatin1Char(' ')), "tarvik-sim: ");
}
