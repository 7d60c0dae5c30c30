/*
 * Turns one line of the control socket's text into a typed Command, or into a Portuguese reason
 * why it is not one. Control runs from parseCommand to parse, which checks and decodes the bytes,
 * cuts them into words and looks up the first word in commandTable; the row found there supplies
 * the function that reads the remaining words. The helpers throw SyntaxError from any depth, and
 * parseCommand alone catches it. The same table also feeds the help lines and the usage quoted in
 * reasons, so accepted commands and their documentation stay together. Nothing here acts on a
 * board or keeps state between lines.
 */
#include "SimCommands.h"

#include "Decimal.h"
#include "ShownText.h"
#include "SimStorm.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <limits>

namespace TarvikSim {

namespace {

using TarvikLib::DispId;

QString text(std::string_view utf8)
{
    // A string_view carries no promise of a terminating zero, so its length is passed along with
    // the pointer.
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// Raised by the parser's helpers; parseCommand turns it into the reason.
struct SyntaxError
{
    QString reason;
};

// Held as qint64, the type parseDecimal yields, so that a range is tested before anything is
// narrowed.
constexpr qint64 Int16Min = std::numeric_limits<std::int16_t>::min();
constexpr qint64 Int16Max = std::numeric_limits<std::int16_t>::max();
constexpr qint64 Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr qint64 Int32Max = std::numeric_limits<std::int32_t>::max();

// Operations, properties and events share one enum, so these two lists are what tells them apart.
// An event left out of this one would be refused by name in raise and taken for an operation by
// fail and refuse.
constexpr DispId Events[] = {DispId::OnAfterPickup, DispId::OnRingDetected, DispId::OnDigitDetected,
                             DispId::OnE1StateChange, DispId::OnE1Alarm};
constexpr DispId Properties[] = {DispId::ConfigPath, DispId::DriverEnabled};

template<typename Table>
bool contains(const Table &table, DispId id)
{
    return std::find(std::begin(table), std::end(table), id) != std::end(table);
}

// A word as a reason echoes it: in single quotes, as the protocol always has.
QString quoted(QStringView word)
{
    // The shared helper also replaces unprintable characters and cuts the word after 40, so a
    // 900-character word adds 40 characters and "..." to the reason.
    return TarvikBoard::quoted(word, u'\'');
}

// "ring PORTA", or every form of a command that has several.
QString usageOf(QStringView name)
{
    QStringList forms;
    for (const CommandSpec &row : commandTable()) {
        const QString usage = text(row.usage);
        // The added space keeps a name from matching a longer one that merely begins with it. For
        // "calls" both "calls" and "calls clear" match, giving "calls | calls clear".
        if (usage == name || usage.startsWith(name.toString() + QLatin1Char(' ')))
            forms.append(usage);
    }
    return forms.join(QStringLiteral(" | "));
}

QString argumentCount(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 argumento") : QStringLiteral("%1 argumentos").arg(count);
}

// Each command's parser calls this, or makes its own size check, before it indexes args; without
// that, args[0] could read past the end of the list.
void expectCount(QStringView name, const Words &args, qsizetype least, qsizetype most)
{
    if (args.size() >= least && args.size() <= most)
        return;
    // Equal bounds give "2 argumentos"; for refuse, which takes 1 or 2, the text is "de 1 a 2
    // argumentos".
    const QString expected = least == most ? argumentCount(least)
                                           : QStringLiteral("de %1 a %2").arg(least).arg(argumentCount(most));
    // All values go into a single arg call, which substitutes them in one pass. Chained calls
    // would treat a "%1" inside an inserted value as a place to fill.
    throw SyntaxError{QStringLiteral("%1 espera %2, recebeu %3; uso: %4")
                          .arg(name, expected, QString::number(args.size()), usageOf(name))};
}

// Reads a word as a decimal within least and most, both included; what is the argument's name as
// the usage line spells it. Callers narrow the result with a plain cast, so the bounds they pass
// must fit the type they cast to.
qint64 number(QStringView word, const char *what, qint64 least, qint64 most)
{
    // An overlong number comes back saturated at 2^40, which lies beyond even the 32-bit range, so
    // it fails the test below instead of wrapping to a plausible value.
    const std::optional<qint64> parsed = TarvikLib::parseDecimal(word);
    if (!parsed)
        throw SyntaxError{
            QStringLiteral("%1 deve ser um número decimal, não %2").arg(QLatin1String(what), quoted(word))};
    const qint64 value = *parsed;
    if (value >= least && value <= most)
        return value;
    // The full 16-bit range gets its own wording: 70000 as PORTA is told it must fit in 16 bits,
    // while 0 as PRIMEIRA is told the range 1 to 32767.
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

// Resolves the target of fail and refuse, by name only. propertiesToo is true for refuse, since an
// access to a property can fail as a call, and false for fail, since a property has no status to
// return.
DispId operation(QStringView word, bool propertiesToo)
{
    DispId id{};
    if (!TarvikLib::dispIdFromName(word.toString(), &id) || contains(Events, id))
        throw SyntaxError{QStringLiteral("operação desconhecida: %1; use o nome de uma operação do controle, "
                                         "por exemplo ConferenceAddPort")
                              .arg(quoted(word))};
    if (!propertiesToo && contains(Properties, id))
        throw SyntaxError{
            // One arg call fills both %1 places, because it replaces every occurrence of the
            // lowest-numbered marker. The word has already matched a known name, so it is shown
            // without quotes.
            QStringLiteral("%1 é uma propriedade e não devolve status; use refuse %1 para que o acesso falhe")
                .arg(word)};
    return id;
}

// Accepts an event by name or any 32-bit number as an id. A known name that is not an event, such
// as PickUp, falls through to the refusal below.
DispId event(QStringView word)
{
    DispId id{};
    if (TarvikLib::dispIdFromName(word.toString(), &id) && contains(Events, id))
        return id;
    // Decides only which reason a bad word gets: "12x" goes on to number and is called a bad
    // decimal, while "Foo" is told that a number or an event name is expected.
    const bool looksNumeric = !word.isEmpty() &&
        (word.front() == u'-' || (word.front() >= u'0' && word.front() <= u'9'));
    if (!looksNumeric)
        throw SyntaxError{QStringLiteral("DISPID deve ser um número ou o nome de um evento (por exemplo "
                                         "OnRingDetected), não %1")
                              .arg(quoted(word))};
    return static_cast<DispId>(number(word, "DISPID", Int32Min, Int32Max));
}

// Reads the optional trailing N at the given index; when the word is absent the count is 1.
int pendingCount(const Words &args, qsizetype index)
{
    return args.size() > index ? int(number(args[index], "N", 1, MaxPendingCount)) : 1;
}

// Lower-case letters are accepted and returned in upper case, so "12a#" becomes "12A#". The first
// character that is no digit rejects the whole word, so no partial text is ever returned.
QString digitText(QStringView word)
{
    for (const QChar c : word) {
        if (!TarvikLib::isDtmfDigit(c.toUpper()))
            throw SyntaxError{QStringLiteral("TEXTO só pode ter 0-9, *, # e A-D; %1 não é um dígito")
                                  .arg(quoted(QStringView(&c, 1)))};
    }
    return word.toString().toUpper();
}

Command ring(const Words &args)
{
    expectCount(u"ring", args, 1, 1);
    // Braced initializers are evaluated left to right, so in the commands with several arguments
    // the reason names the first wrong one.
    return Commands::Ring{int16(args[0], "PORTA")};
}

Command hangUp(const Words &args)
{
    expectCount(u"hangup", args, 1, 1);
    return Commands::HangUp{int16(args[0], "PORTA")};
}

Command dial(const Words &args)
{
    expectCount(u"dial", args, 2, 2);
    // The destination is copied because the words are views into text that parse owns and drops on
    // return. Its form is not checked here.
    return Commands::Dial{int16(args[0], "PORTA"), args[1].toString()};
}

Command wait(const Words &args)
{
    expectCount(u"wait", args, 3, 3);
    const std::int16_t port = int16(args[0], "PORTA");
    if (args[1] != u"answered" && args[1] != u"ended")
        throw SyntaxError{QStringLiteral("wait espera answered ou ended, não %1; uso: %2")
                              .arg(quoted(args[1]), usageOf(u"wait"))};
    const auto outcome = args[1] == u"answered" ? Commands::CallOutcome::Answered : Commands::CallOutcome::Ended;
    return Commands::Wait{port, outcome, int(number(args[2], "SEGUNDOS", 1, MaxWaitSeconds))};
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
    // The id is resolved before the arguments, which are then appended in the order written:
    // "raise 901 5 -1" gives id 901 with 5 and -1.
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
    // Tested before the count check, which would otherwise refuse the single word. With more words
    // after it, "stop" is read as TAXA and refused as a number.
    if (args.size() == 1 && args[0] == u"stop")
        return Commands::StopStorm{};
    if (args.size() != 2 && args.size() != 4)
        throw SyntaxError{QStringLiteral("storm espera 2 ou 4 argumentos, recebeu %1; uso: %2")
                              .arg(QString::number(args.size()), usageOf(u"storm"))};
    Commands::Storm command{int(number(args[0], "TAXA", SimStorm::MinRate, SimStorm::MaxRate)),
                            int(number(args[1], "SEGUNDOS", SimStorm::MinSeconds, SimStorm::MaxSeconds)),
                            {}};
    // Each value can be within its own range while the product is too large: by the limits in the
    // usage text, 1000 for 3600 seconds makes 3600000 events and is refused, while 100000 for 10
    // seconds makes exactly 1000000 and passes.
    const qint64 events = qint64(command.rate) * command.seconds;
    if (events > SimStorm::MaxEvents)
        throw SyntaxError{QStringLiteral("TAXA × SEGUNDOS dá %1 eventos, mais que o máximo de %2 por tempestade; "
                                         "reduza TAXA ou SEGUNDOS")
                              .arg(QString::number(events), QString::number(SimStorm::MaxEvents))};
    // Without a port range, command.ports keeps its empty initial value. Equal bounds are accepted
    // and mean a single port; whether the ports exist is not checked here.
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

// The line as text, or why it is not UTF-8 text of a single line.
QString lineText(QByteArrayView line)
{
    // Checked before decoding, so an oversized line costs no conversion. The size is in bytes, so
    // accented letters count for more than one.
    if (line.size() > MaxCommandBytes)
        throw SyntaxError{
            QStringLiteral("linha longa demais: %1 bytes, o máximo é %2").arg(line.size()).arg(MaxCommandBytes)};
    // Stateless makes a sequence cut off at the end of the line an error, instead of being held
    // back for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode converts only when its result is turned into a QString, so the explicit type matters:
    // hasError below is meaningful only after that.
    const QString text = decoder.decode(line);
    if (decoder.hasError())
        throw SyntaxError{QStringLiteral("a linha não é texto UTF-8; envie um comando em texto")};
    // Tab is let through because splitWords treats it as a separator. A line feed or a carriage
    // return inside the line is refused here.
    const auto control = std::find_if(text.begin(), text.end(),
                                      [](QChar c) { return c != u'\t' && c.category() == QChar::Other_Control; });
    if (control != text.end())
        throw SyntaxError{QStringLiteral("a linha tem um caractere de controle (código %1); "
                                         "envie só texto")
                              .arg(control->unicode())};
    return text;
}

// Splits at runs of spaces and tabs and never yields an empty word. The words are views into text,
// which must outlive them. In " ring  2", start is set at 1 and closed at 5, then set at 7 and
// closed at the end.
Words splitWords(QStringView text)
{
    Words words;
    qsizetype start = -1;
    for (qsizetype index = 0; index <= text.size(); ++index) {
        // The position just past the end counts as blank, which closes a last word with no blank
        // after it. That test comes first so that text[index] is never read there.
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
    // Removes one carriage return, for clients that end lines with CR LF. It happens before the
    // size check, so the line end does not count towards the limit; a second one is refused as a
    // control character.
    if (line.endsWith('\r'))
        line.chop(1);
    // Must stay a named local: the words, and the arguments handed to the row's parser, point into
    // it until this function returns.
    const QString lineString = lineText(line);
    Words words = splitWords(lineString);
    if (words.isEmpty())
        throw SyntaxError{QStringLiteral("linha vazia; envie um comando (help lista todos)")};
    // Taking the name off the list leaves the arguments numbered from 0, as the command parsers
    // expect.
    const QStringView name = words.takeFirst();
    const std::span<const CommandSpec> table = commandTable();
    // The match is exact, case included, and the first row wins. Names with two rows, calls and
    // storm, must therefore give the same parser in both.
    const auto found = std::find_if(table.begin(), table.end(),
                                    [name](const CommandSpec &row) { return name == text(row.name); });
    if (found == table.end())
        throw SyntaxError{QStringLiteral("comando desconhecido: %1; help lista os comandos").arg(quoted(name))};
    return found->parse(words);
}

} // namespace

std::span<const CommandSpec> commandTable()
{
    // Static storage keeps the returned span valid after the call. Each usage must be the name
    // alone or the name and a space, or usageOf will not find it; the row order is the order help
    // prints.
    static constexpr CommandSpec Table[] = {
        {"ring", "ring PORTA", "a linha toca na PORTA; o console recebe OnRingDetected", ring},
        {"hangup", "hangup PORTA",
         "o outro lado desliga; a PORTA volta ao repouso e o console recebe OnE1StateChange 4116; numa porta SIP, "
         "encerra a chamada real dela (feita ou atendida) como o desligar do console",
         hangUp},
        {"dial", "dial PORTA DESTINO",
         "a porta SIP liga para DESTINO: um número (dígitos, * e #, com + opcional no início), enviado pelo registro "
         "da placa, ou uma URI sip:/sips:; ok assim que o INVITE parte",
         dial},
        {"wait", "wait PORTA answered|ended SEGUNDOS",
         "só no tarvik-sim: espera até SEGUNDOS (1 a 3600) que a chamada da PORTA seja atendida (answered) ou "
         "termine (ended); saída 1 se o prazo acabar",
         wait},
        {"digits", "digits PORTA TEXTO", "um OnDigitDetected por caractere de TEXTO (0-9, *, #, A-D)", digits},
        {"e1state", "e1state PORTA ESTADO", "OnE1StateChange com o ESTADO dado", e1State},
        {"alarm", "alarm PLACA E1 CODIGO DADO", "OnE1Alarm com esses valores", alarm},
        {"raise", "raise DISPID [ARG ...]",
         "qualquer evento pelo número (ou nome) de despacho, com até 16 argumentos de 16 bits", raise},
        {"fail", "fail OPERACAO STATUS [N]",
         "as próximas N chamadas (1 por omissão) da OPERACAO devolvem STATUS sem executar", fail},
        {"refuse", "refuse OPERACAO [N]", "as próximas N chamadas da OPERACAO (ou propriedade) falham como chamada",
         refuse},
        {"clear", "clear", "descarta os fail e refuse pendentes", clearPending},
        {"state", "state", "o estado da placa em uma linha de JSON", state},
        {"calls", "calls", "as chamadas do console desde o último calls clear (as últimas 10000), uma por linha", calls},
        {"calls", "calls clear", "esquece as chamadas registradas", calls},
        {"storm", "storm TAXA SEGUNDOS [PRIMEIRA ULTIMA]",
         "a placa gera TAXA eventos por segundo (1 a 100000) durante SEGUNDOS (1 a 3600), até 1000000 eventos ao "
         "todo (TAXA × SEGUNDOS), nas portas PRIMEIRA a ULTIMA (todas por omissão); com o driver iniciado, toques e "
         "desligamentos seguem o estado das linhas; com ele parado, os eventos saem como sorteados",
         storm},
        {"storm", "storm stop", "interrompe a tempestade em curso", storm},
        {"help", "help", "esta lista", help},
    };
    return Table;
}

QStringList commandHelpLines()
{
    QStringList lines;
    // A command with two forms has two rows and so gives two lines.
    for (const CommandSpec &row : commandTable())
        lines.append(text(row.usage) + QStringLiteral(" - ") + text(row.description));
    return lines;
}

TarvikBoard::Result<Command> parseCommand(QByteArrayView line)
{
    // Only SyntaxError becomes a reason; any other exception, such as a failed allocation, passes
    // to the caller.
    try {
        return parse(line);
    } catch (const SyntaxError &syntaxError) {
        return TarvikBoard::fail(syntaxError.reason);
    }
}

} // namespace TarvikSim
