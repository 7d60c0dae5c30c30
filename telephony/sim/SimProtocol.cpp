#include "SimProtocol.h"

#include "SimBoard.h"
#include "SimCommandList.h"
#include "SimStorm.h"

#include <QList>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <limits>

namespace TarvikSim {

namespace {

using TarvikLib::DispId;
using Words = QList<QStringView>;

// Raised by the parser's helpers; parseCommand turns it into the reason.
struct SyntaxError
{
    QString reason;
};

constexpr qint64 Int16Min = std::numeric_limits<std::int16_t>::min();
constexpr qint64 Int16Max = std::numeric_limits<std::int16_t>::max();
constexpr qint64 Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr qint64 Int32Max = std::numeric_limits<std::int32_t>::max();

constexpr DispId events[] = {DispId::OnAfterPickup, DispId::OnRingDetected, DispId::OnDigitDetected,
                             DispId::OnE1StateChange, DispId::OnE1Alarm};
constexpr DispId properties[] = {DispId::ConfigPath, DispId::DriverEnabled};

template <typename Table>
bool contains(const Table &table, DispId id)
{
    return std::find(std::begin(table), std::end(table), id) != std::end(table);
}

// A word as it may be echoed in a reason: quoted and short.
QString quoted(QStringView word)
{
    constexpr qsizetype MaxEcho = 40;
    const QString shown = word.size() > MaxEcho ? word.left(MaxEcho).toString() + QStringLiteral("...")
                                                : word.toString();
    return QLatin1Char('\'') + shown + QLatin1Char('\'');
}

// "ring PORTA", or every form of a command that has several.
QString usageOf(QStringView name)
{
    QStringList forms;
    for (const CommandHelp &help : commandHelp) {
        const QString usage = QString::fromUtf8(help.usage.data(), qsizetype(help.usage.size()));
        if (usage == name || usage.startsWith(name.toString() + QLatin1Char(' ')))
            forms.append(usage);
    }
    return forms.join(QStringLiteral(" | "));
}

QString argumentCount(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 argumento") : QStringLiteral("%1 argumentos").arg(count);
}

void expectCount(QStringView name, const Words &args, qsizetype least, qsizetype most)
{
    if (args.size() >= least && args.size() <= most)
        return;
    const QString expected = least == most ? argumentCount(least)
                                           : QStringLiteral("de %1 a %2").arg(least).arg(argumentCount(most));
    throw SyntaxError{QStringLiteral("%1 espera %2, recebeu %3; uso: %4")
                          .arg(name, expected, QString::number(args.size()), usageOf(name))};
}

qint64 number(QStringView word, const char *what, qint64 least, qint64 most)
{
    // Saturates long before overflow; anything this large is out of range anyway.
    constexpr qint64 Saturation = qint64(1) << 40;
    const bool negative = word.startsWith(u'-');
    const QStringView digits = negative ? word.mid(1) : word;
    const bool allDigits = !digits.isEmpty()
        && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!allDigits)
        throw SyntaxError{
            QStringLiteral("%1 deve ser um número decimal, não %2").arg(QLatin1String(what), quoted(word))};
    qint64 value = 0;
    for (const QChar c : digits)
        value = std::min(value * 10 + (c.unicode() - u'0'), Saturation);
    if (negative)
        value = -value;
    if (value >= least && value <= most)
        return value;
    if (least == Int16Min && most == Int16Max)
        throw SyntaxError{QStringLiteral("%1 deve caber em 16 bits (de -32768 a 32767), não %2")
                              .arg(QLatin1String(what), quoted(word))};
    throw SyntaxError{QStringLiteral("%1 deve estar entre %2 e %3, não %4")
                          .arg(QLatin1String(what), QString::number(least), QString::number(most), quoted(word))};
}

std::int16_t int16(QStringView word, const char *what)
{
    return static_cast<std::int16_t>(number(word, what, Int16Min, Int16Max));
}

DispId operation(QStringView word, bool propertiesToo)
{
    DispId id{};
    if (!TarvikLib::dispIdFromName(word.toString(), &id) || contains(events, id))
        throw SyntaxError{QStringLiteral("operação desconhecida: %1; use o nome de uma operação do controle, "
                                         "por exemplo ConferenceAddPort")
                              .arg(quoted(word))};
    if (!propertiesToo && contains(properties, id))
        throw SyntaxError{
            QStringLiteral("%1 é uma propriedade e não devolve status; use refuse %1 para que o acesso falhe")
                .arg(word)};
    return id;
}

DispId event(QStringView word)
{
    DispId id{};
    if (TarvikLib::dispIdFromName(word.toString(), &id) && contains(events, id))
        return id;
    const bool looksNumeric = !word.isEmpty()
        && (word.front() == u'-' || (word.front() >= u'0' && word.front() <= u'9'));
    if (!looksNumeric)
        throw SyntaxError{QStringLiteral("DISPID deve ser um número ou o nome de um evento (por exemplo "
                                         "OnRingDetected), não %1")
                              .arg(quoted(word))};
    return static_cast<DispId>(number(word, "DISPID", Int32Min, Int32Max));
}

int pendingCount(const Words &args, qsizetype index)
{
    return args.size() > index ? int(number(args[index], "N", 1, MaxPendingCount)) : 1;
}

QString digitText(QStringView word)
{
    static const QString allowed = QStringLiteral("0123456789*#ABCD");
    for (const QChar c : word) {
        if (!allowed.contains(c.toUpper()))
            throw SyntaxError{QStringLiteral("TEXTO só pode ter 0-9, *, # e A-D; %1 não é um dígito")
                                  .arg(quoted(QStringView(&c, 1)))};
    }
    return word.toString().toUpper();
}

Command ring(const Words &args)
{
    expectCount(u"ring", args, 1, 1);
    return Commands::Ring{int16(args[0], "PORTA")};
}

Command hangUp(const Words &args)
{
    expectCount(u"hangup", args, 1, 1);
    return Commands::HangUp{int16(args[0], "PORTA")};
}

Command digits(const Words &args)
{
    expectCount(u"digits", args, 2, 2);
    return Commands::Digits{int16(args[0], "PORTA"), digitText(args[1])};
}

Command e1State(const Words &args)
{
    expectCount(u"e1state", args, 2, 2);
    return Commands::E1State{int16(args[0], "PORTA"), int16(args[1], "ESTADO")};
}

Command alarm(const Words &args)
{
    expectCount(u"alarm", args, 4, 4);
    return Commands::Alarm{int16(args[0], "PLACA"), int16(args[1], "E1"), int16(args[2], "CODIGO"),
                           int16(args[3], "DADO")};
}

Command raise(const Words &args)
{
    expectCount(u"raise", args, 1, 1 + MaxRaiseArguments);
    Commands::Raise command{event(args[0]), {}};
    for (qsizetype index = 1; index < args.size(); ++index)
        command.args.push_back(int16(args[index], "ARG"));
    return command;
}

Command fail(const Words &args)
{
    expectCount(u"fail", args, 2, 3);
    return Commands::Fail{operation(args[0], false), int16(args[1], "STATUS"), pendingCount(args, 2)};
}

Command refuse(const Words &args)
{
    expectCount(u"refuse", args, 1, 2);
    return Commands::Refuse{operation(args[0], true), pendingCount(args, 1)};
}

Command clearPending(const Words &args)
{
    expectCount(u"clear", args, 0, 0);
    return Commands::ClearPending{};
}

Command state(const Words &args)
{
    expectCount(u"state", args, 0, 0);
    return Commands::State{};
}

Command calls(const Words &args)
{
    expectCount(u"calls", args, 0, 1);
    if (args.isEmpty())
        return Commands::Calls{};
    if (args[0] != u"clear")
        throw SyntaxError{
            QStringLiteral("calls aceita apenas clear, não %1; uso: %2").arg(quoted(args[0]), usageOf(u"calls"))};
    return Commands::ClearCalls{};
}

Command storm(const Words &args)
{
    if (args.size() == 1 && args[0] == u"stop")
        return Commands::StopStorm{};
    if (args.size() != 2 && args.size() != 4)
        throw SyntaxError{QStringLiteral("storm espera 2 ou 4 argumentos, recebeu %1; uso: %2")
                              .arg(QString::number(args.size()), usageOf(u"storm"))};
    Commands::Storm command{int(number(args[0], "TAXA", SimStorm::MinRate, SimStorm::MaxRate)),
                            int(number(args[1], "SEGUNDOS", SimStorm::MinSeconds, SimStorm::MaxSeconds)),
                            {}};
    const qint64 events = qint64(command.rate) * command.seconds;
    if (events > SimStorm::MaxEvents)
        throw SyntaxError{QStringLiteral("TAXA × SEGUNDOS dá %1 eventos, mais que o máximo de %2 por tempestade; "
                                         "reduza TAXA ou SEGUNDOS")
                              .arg(QString::number(events), QString::number(SimStorm::MaxEvents))};
    if (args.size() == 4) {
        const int first = int(number(args[2], "PRIMEIRA", 1, Int16Max));
        const int last = int(number(args[3], "ULTIMA", 1, Int16Max));
        if (first > last)
            throw SyntaxError{QStringLiteral("PRIMEIRA (%1) não pode passar de ULTIMA (%2)").arg(first).arg(last)};
        command.ports = std::make_pair(first, last);
    }
    return command;
}

Command help(const Words &args)
{
    expectCount(u"help", args, 0, 0);
    return Commands::Help{};
}

struct CommandParser
{
    QStringView name;
    Command (*parse)(const Words &args);
};

constexpr CommandParser parsers[] = {
    {u"ring", ring},   {u"hangup", hangUp}, {u"digits", digits}, {u"e1state", e1State},    {u"alarm", alarm},
    {u"raise", raise}, {u"fail", fail},     {u"refuse", refuse}, {u"clear", clearPending}, {u"state", state},
    {u"calls", calls}, {u"storm", storm},   {u"help", help},
};

// The line as text, or why it is not UTF-8 text of a single line.
QString lineText(QByteArrayView line)
{
    if (line.size() > MaxCommandBytes)
        throw SyntaxError{
            QStringLiteral("linha longa demais: %1 bytes, o máximo é %2").arg(line.size()).arg(MaxCommandBytes)};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(line);
    if (decoder.hasError())
        throw SyntaxError{QStringLiteral("a linha não é texto UTF-8; envie um comando em texto")};
    const auto control = std::find_if(text.begin(), text.end(),
                                      [](QChar c) { return c != u'\t' && c.category() == QChar::Other_Control; });
    if (control != text.end())
        throw SyntaxError{QStringLiteral("a linha tem um caractere de controle (código %1); "
                                         "envie só texto")
                              .arg(control->unicode())};
    return text;
}

Words splitWords(QStringView text)
{
    Words words;
    qsizetype start = -1;
    for (qsizetype index = 0; index <= text.size(); ++index) {
        const bool blank = index == text.size() || text[index] == u' ' || text[index] == u'\t';
        if (blank && start >= 0) {
            words.append(text.mid(start, index - start));
            start = -1;
        } else if (!blank && start < 0) {
            start = index;
        }
    }
    return words;
}

Command parse(QByteArrayView line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    const QString text = lineText(line);
    Words words = splitWords(text);
    if (words.isEmpty())
        throw SyntaxError{QStringLiteral("linha vazia; envie um comando (help lista todos)")};
    const QStringView name = words.takeFirst();
    const auto *found = std::find_if(std::begin(parsers), std::end(parsers),
                                     [name](const CommandParser &parser) { return parser.name == name; });
    if (found == std::end(parsers))
        throw SyntaxError{QStringLiteral("comando desconhecido: %1; help lista os comandos").arg(quoted(name))};
    return found->parse(words);
}

// Texts from the board go out as single lines, whatever they hold.
QByteArray singleLine(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('\r', ' ');
    bytes.replace('\n', ' ');
    return bytes;
}

QByteArray ok()
{
    return QByteArrayLiteral("ok\n");
}

QByteArray error(const QString &reason)
{
    return "error: " + singleLine(reason) + '\n';
}

// The line side answers an empty reason when it did what was asked.
QByteArray outcome(const QString &reason)
{
    return reason.isEmpty() ? ok() : error(reason);
}

QByteArray lines(const QStringList &list)
{
    QByteArray reply = "ok " + QByteArray::number(list.size()) + '\n';
    for (const QString &line : list)
        reply += singleLine(line) + '\n';
    return reply;
}

} // namespace

ParsedLine parseCommand(QByteArrayView line)
{
    try {
        return {parse(line), {}};
    } catch (const SyntaxError &syntaxError) {
        return {std::nullopt, syntaxError.reason};
    }
}

SimProtocol::SimProtocol(SimBoard &board, SimStorm &storm)
    : board(board)
    , storm(storm)
{
}

QByteArray SimProtocol::reply(QByteArrayView line)
{
    const ParsedLine parsed = parseCommand(line);
    if (!parsed.command)
        return error(parsed.error);
    return std::visit([this](const auto &command) { return run(command); }, *parsed.command);
}

QByteArray SimProtocol::run(const Commands::Ring &command)
{
    return outcome(board.ring(command.port));
}

QByteArray SimProtocol::run(const Commands::HangUp &command)
{
    return outcome(board.hangUpFromLine(command.port));
}

QByteArray SimProtocol::run(const Commands::Digits &command)
{
    return outcome(board.digits(command.port, command.digits));
}

QByteArray SimProtocol::run(const Commands::E1State &command)
{
    return outcome(board.e1State(command.port, command.state));
}

QByteArray SimProtocol::run(const Commands::Alarm &command)
{
    return outcome(board.alarm(command.card, command.e1Id, command.code, command.data));
}

QByteArray SimProtocol::run(const Commands::Raise &command)
{
    board.raiseEvent(command.event, TarvikLib::VariantList(command.args.begin(), command.args.end()));
    return ok();
}

QByteArray SimProtocol::run(const Commands::Fail &command)
{
    board.failNext(command.operation, command.status, command.count);
    return ok();
}

QByteArray SimProtocol::run(const Commands::Refuse &command)
{
    board.refuseNext(command.operation, command.count);
    return ok();
}

QByteArray SimProtocol::run(const Commands::ClearPending &)
{
    board.clearPending();
    return ok();
}

QByteArray SimProtocol::run(const Commands::State &)
{
    return "ok " + singleLine(QString::fromUtf8(board.stateJson())) + '\n';
}

QByteArray SimProtocol::run(const Commands::Calls &)
{
    return lines(board.calls());
}

QByteArray SimProtocol::run(const Commands::ClearCalls &)
{
    board.clearCalls();
    return ok();
}

QByteArray SimProtocol::run(const Commands::Storm &command)
{
    const int portCount = board.configuredPortCount();
    const auto [first, last] = command.ports.value_or(std::make_pair(1, portCount));
    if (last > portCount)
        return error(QStringLiteral("ULTIMA (%1) passa das %2 portas configuradas").arg(last).arg(portCount));
    storm.start(board, command.rate, command.seconds, first, last);
    return ok();
}

QByteArray SimProtocol::run(const Commands::StopStorm &)
{
    storm.stop();
    return ok();
}

QByteArray SimProtocol::run(const Commands::Help &)
{
    QStringList list;
    for (const CommandHelp &help : commandHelp)
        list.append(QString::fromUtf8(help.usage.data(), qsizetype(help.usage.size())) + QStringLiteral(" - ")
                    + QString::fromUtf8(help.description.data(), qsizetype(help.description.size())));
    return lines(list);
}

} // namespace TarvikSim
