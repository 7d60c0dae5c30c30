// The control socket's language: what parses into which command, what every
// kind of bad input answers, and what the commands do on a board.
#include "Board.h"
#include "BoardDispatch.h"
#include "SimCommands.h"
#include "SimProtocol.h"
#include "SimStorm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace TarvikSim;
using TarvikLib::DispId;

namespace {

// An event as the console would read it: its id and its integer arguments.
struct RaisedEvent
{
    DispId id;
    // Widened to int from whatever integer type the event carried, so expected values can be
    // written as plain numbers or as characters such as '1'.
    std::vector<int> args;
    // Compares the id and then the arguments in order; comparing whole lists of events depends on
    // it.
    bool operator==(const RaisedEvent &) const = default;
};

// A line and the one command it must become, arguments and defaults included.
struct GoodLine
{
    QByteArray line;
    Command expected;
};

class GoodCommandTest : public testing::TestWithParam<GoodLine>
{
};

TEST_P(GoodCommandTest, ParsesIntoTheCommand)
{
    const TarvikBoard::Result<Command> parsed = parseCommand(GetParam().line);
    ASSERT_TRUE(parsed.ok()) << parsed.reason().toStdString();
    EXPECT_TRUE(*parsed == GetParam().expected);
}

// "digits 1 " takes 9 bytes, so the rest fills the line to exactly MaxCommandBytes, the longest
// one allowed. The refusal table adds one more digit to go over the limit.
const QByteArray LongestDigits = "digits 1 " + QByteArray(MaxCommandBytes - 9, '5');

// The parser checks form and 16-bit range, not whether a port exists, so "ring -32768" is a valid
// command. Tone letters are raised to upper case, and fail and refuse apply to one call when no
// count is given. raise takes up to 16 arguments after the id and accepts ids that have no name.
// The storm rows touch the limit of 1000000 events: 100000 for 10 seconds reaches it exactly, and
// 277 for 3600 gives 997200.
INSTANTIATE_TEST_SUITE_P(
    Commands, GoodCommandTest,
    testing::Values(GoodLine{"ring 3", Commands::Ring{3}}, GoodLine{"  ring\t 3  ", Commands::Ring{3}},
                    GoodLine{"ring 3\r", Commands::Ring{3}}, GoodLine{"ring 007", Commands::Ring{7}},
                    GoodLine{"ring -32768", Commands::Ring{-32768}}, GoodLine{"hangup 32767", Commands::HangUp{32767}},
                    GoodLine{"digits 5 12*#ABCD", Commands::Digits{5, QStringLiteral("12*#ABCD")}},
                    GoodLine{"digits 5 abcd", Commands::Digits{5, QStringLiteral("ABCD")}},
                    GoodLine{LongestDigits, Commands::Digits{1, QString(MaxCommandBytes - 9, QLatin1Char('5'))}},
                    GoodLine{"e1state 2 4116", Commands::E1State{2, 4116}},
                    GoodLine{"alarm 1 2 -3 1", Commands::Alarm{1, 2, -3, 1}},
                    GoodLine{"raise 904 3", Commands::Raise{DispId::OnRingDetected, {3}}},
                    GoodLine{"raise 950", Commands::Raise{DispId(950), {}}},
                    GoodLine{"raise OnE1Alarm 1 2 3 4", Commands::Raise{DispId::OnE1Alarm, {1, 2, 3, 4}}},
                    GoodLine{"raise -1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
                             Commands::Raise{DispId(-1), std::vector<std::int16_t>(16, 1)}},
                    GoodLine{"fail ConferenceAddPort 1302", Commands::Fail{DispId::ConferenceAddPort, 1302, 1}},
                    GoodLine{"fail StartDriver -1 3", Commands::Fail{DispId::StartDriver, -1, 3}},
                    GoodLine{"refuse PickUp", Commands::Refuse{DispId::PickUp, 1}},
                    GoodLine{"refuse DriverEnabled 100000", Commands::Refuse{DispId::DriverEnabled, 100000}},
                    GoodLine{"clear", Commands::ClearPending{}}, GoodLine{"state", Commands::State{}},
                    GoodLine{"calls", Commands::Calls{}}, GoodLine{"calls clear", Commands::ClearCalls{}},
                    GoodLine{"storm 1000 10", Commands::Storm{1000, 10, std::nullopt}},
                    GoodLine{"storm 100000 10 5 5", Commands::Storm{100000, 10, std::make_pair(5, 5)}},
                    GoodLine{"storm 277 3600", Commands::Storm{277, 3600, std::nullopt}},
                    GoodLine{"storm stop", Commands::StopStorm{}}, GoodLine{"help", Commands::Help{}}));

struct BadLine
{
    // The group the row belongs to, used for the test's name. Several rows share one, so it cannot
    // be the name by itself.
    const char *kind;
    QByteArray line;
    // A piece of the reason that says what is expected.
    const char *reasonPart;
};

class BadInputTest : public testing::TestWithParam<BadLine>
{
};

TEST_P(BadInputTest, IsRefusedWithAReasonOnOneLine)
{
    const TarvikBoard::Result<Command> parsed = parseCommand(GetParam().line);
    EXPECT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.reason().contains(QString::fromUtf8(GetParam().reasonPart))) << parsed.reason().toStdString();
    // Replies are read line by line, so a line break inside a reason would look like the start of
    // another line.
    EXPECT_FALSE(parsed.reason().contains(QLatin1Char('\n')));
}

// Adds the row's position in the whole table, since names must be unique: the first three rows
// become Unknown0 to Unknown2 and the next is Count3.
std::string badLineName(const testing::TestParamInfo<BadLine> &info)
{
    return info.param.kind + std::to_string(info.index);
}

// Many rows sit one step past a limit: 1025 bytes, 32768, 3601 seconds, 17 arguments after raise's
// id, or 278 events for 3600 seconds, which makes 1000800. Five thousand blanks are too long and
// not empty, so the length is judged first. The digit in bytes d9 a3 is a Unicode digit but not an
// ASCII one. Bytes ed a0 80 encode a surrogate, which UTF-8 forbids, while c2 85 is valid UTF-8
// for a control character. The row ending in a zero byte states its length to keep that byte.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    testing::Values(
        BadLine{"Unknown", "transfer 3", "comando desconhecido: 'transfer'"},
        BadLine{"Unknown", "RING 3", "comando desconhecido"}, BadLine{"Unknown", QByteArray(300, 'x'), "..."},
        BadLine{"Count", "ring", "ring espera 1 argumento, recebeu 0; uso: ring PORTA"},
        BadLine{"Count", "ring 1 2", "recebeu 2"}, BadLine{"Count", "digits 1", "digits espera 2 argumentos"},
        BadLine{"Count", "alarm 1 2 3", "alarm PLACA E1 CODIGO DADO"},
        BadLine{"Count", "raise", "raise espera de 1 a 17 argumentos"},
        BadLine{"Count", "raise 904 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1", "recebeu 18"},
        BadLine{"Count", "fail PickUp", "fail OPERACAO STATUS [N]"},
        BadLine{"Count", "refuse", "refuse espera de 1 a 2 argumentos"},
        BadLine{"Count", "clear now", "clear espera 0 argumentos"},
        BadLine{"Count", "state 1", "state espera 0 argumentos"}, BadLine{"Count", "calls 1 2", "calls | calls clear"},
        BadLine{"Count", "calls all", "calls aceita apenas clear"},
        BadLine{"Count", "storm 10", "storm espera 2 ou 4 argumentos, recebeu 1"},
        BadLine{"Count", "storm 10 1 3", "recebeu 3"}, BadLine{"Count", "help me", "help espera 0 argumentos"},
        BadLine{"NotANumber", "ring abc", "PORTA deve ser um número decimal, não 'abc'"},
        BadLine{"NotANumber", "ring 3x", "'3x'"}, BadLine{"NotANumber", "ring -", "número decimal"},
        BadLine{"NotANumber", "ring +3", "número decimal"}, BadLine{"NotANumber", "ring 0x10", "número decimal"},
        BadLine{"NotANumber", "ring 3.0", "número decimal"}, BadLine{"NotANumber", "ring \xd9\xa3", "número decimal"},
        BadLine{"NotANumber", "e1state 1 high", "ESTADO deve ser um número decimal"},
        BadLine{"NotANumber", "fail PickUp 1 many", "N deve ser um número decimal"},
        BadLine{"NotANumber", "raise Nothing", "DISPID deve ser um número ou o nome de um evento"},
        BadLine{"OutOf16Bits", "ring 32768", "PORTA deve caber em 16 bits (de -32768 a 32767), não '32768'"},
        BadLine{"OutOf16Bits", "hangup -32769", "16 bits"},
        BadLine{"OutOf16Bits", "ring 99999999999999999999999999", "16 bits"},
        BadLine{"OutOf16Bits", "alarm 1 1 1 65536", "DADO deve caber em 16 bits"},
        BadLine{"OutOf16Bits", "raise 904 40000", "ARG deve caber em 16 bits"},
        BadLine{"OutOf16Bits", "fail StartDriver 32768", "STATUS deve caber em 16 bits"},
        BadLine{"OutOfRange", "raise 2147483648", "DISPID deve estar entre -2147483648 e 2147483647"},
        BadLine{"OutOfRange", "fail PickUp 1 0", "N deve estar entre 1 e 100000"},
        BadLine{"OutOfRange", "refuse PickUp 100001", "N deve estar entre 1 e 100000"},
        BadLine{"OutOfRange", "storm 0 1", "TAXA deve estar entre 1 e 100000"},
        BadLine{"OutOfRange", "storm 100001 1", "TAXA deve estar entre 1 e 100000"},
        BadLine{"OutOfRange", "storm 10 0", "SEGUNDOS deve estar entre 1 e 3600"},
        BadLine{"OutOfRange", "storm 10 3601", "SEGUNDOS deve estar entre 1 e 3600"},
        BadLine{"OutOfRange", "storm 10 1 0 5", "PRIMEIRA deve estar entre 1 e 32767"},
        BadLine{"OutOfRange", "storm 10 1 6 5", "PRIMEIRA (6) não pode passar de ULTIMA (5)"},
        BadLine{"TooManyEvents", "storm 100000 3600",
                "TAXA × SEGUNDOS dá 360000000 eventos, mais que o máximo de 1000000 por tempestade"},
        BadLine{"TooManyEvents", "storm 100000 11", "dá 1100000 eventos"},
        BadLine{"TooManyEvents", "storm 278 3600 1 1", "dá 1000800 eventos"},
        BadLine{"BadDigits", "digits 1 12x", "TEXTO só pode ter 0-9, *, # e A-D; 'x'"},
        BadLine{"TooLong", LongestDigits + "5", "linha longa demais: 1025 bytes, o máximo é 1024"},
        BadLine{"TooLong", QByteArray(5000, ' '), "longa demais"},
        BadLine{"Binary", "\xff\xfe\xfd", "não é texto UTF-8"}, BadLine{"Binary", "ring \xc3\x28", "texto UTF-8"},
        BadLine{"Binary", "ring 3\xed\xa0\x80", "não é texto UTF-8"},
        BadLine{"Binary", QByteArray("ring 3\0", 7), "caractere de controle (código 0)"},
        BadLine{"Binary", "ring\x01 3", "caractere de controle (código 1)"},
        BadLine{"Binary", "ring 3\nring 4", "caractere de controle (código 10)"},
        BadLine{"Binary", "ring 3\x7f", "caractere de controle"},
        BadLine{"Binary", "ring 3\xc2\x85", "caractere de controle"}, BadLine{"Empty", "", "linha vazia"},
        BadLine{"Empty", " \t ", "linha vazia"}, BadLine{"Empty", "\r", "linha vazia"},
        BadLine{"UnknownOperation", "fail AddPort 1", "operação desconhecida: 'AddPort'; use o nome de uma"},
        BadLine{"UnknownOperation", "refuse conferenceaddport", "operação desconhecida"},
        BadLine{"UnknownOperation", "fail OnRingDetected 1", "operação desconhecida"},
        BadLine{"UnknownOperation", "refuse 60", "operação desconhecida"},
        BadLine{"UnknownOperation", "fail DriverEnabled 1", "DriverEnabled é uma propriedade"}),
    badLineName);

// Whatever bytes arrive, the parser answers a command or a reason of one line.
TEST(ParserRobustnessTest, AnswersEveryRandomLine)
{
    // The seed is fixed, so a failing line comes up again on the next run.
    std::mt19937 generator(7);
    const QByteArray alphabet("ring hangup digits raise fail storm calls 0123456789-*#ABCD \t\r\n\xff\xc3");
    // Goes beyond the 1024 bytes a command may have, so some lines are refused for length alone.
    std::uniform_int_distribution<int> length(0, 1200);
    std::uniform_int_distribution<int> byteValue(0, 255);
    std::uniform_int_distribution<int> fromAlphabet(0, int(alphabet.size()) - 1);
    for (int round = 0; round < 5000; ++round) {
        // Even rounds use any byte values, which are mostly not UTF-8. Odd rounds draw from
        // letters, digits and blanks of real commands, so that more lines get as far as the words
        // and numbers.
        QByteArray line(length(generator), '\0');
        for (char &byte : line)
            byte = round % 2 == 0 ? char(byteValue(generator)) : alphabet[fromAlphabet(generator)];
        const TarvikBoard::Result<Command> parsed = parseCommand(line);
        // Exactly one of the two must hold: a command with an empty reason, or no command and a
        // reason. The line is printed in hex because its bytes may not be printable.
        ASSERT_NE(parsed.ok(), !parsed.reason().isEmpty()) << line.toHex().toStdString();
        ASSERT_FALSE(parsed.reason().contains(QLatin1Char('\n')));
    }
}

// The commands on a real board; events and scheduled pickups are collected
// instead of crossing threads.
class ProtocolTest : public testing::Test
{
protected:
    // The board's second callback runs a scheduled action at once and ignores the delay, so its
    // events are in the list before the call returns. The storm gets a callback that does nothing,
    // which keeps its events out of the list.
    ProtocolTest()
        : board(
              [this](DispId id, const TarvikLib::VariantList &args) {
                  RaisedEvent event{id, {}};
                  // toInt32 accepts the integer types an event may carry and leaves them
                  // comparable as int.
                  for (const TarvikLib::Variant &arg : args)
                      event.args.push_back(TarvikLib::toInt32(arg));
                  events.push_back(event);
              },
              [](int, std::function<void()> action) { action(); })
        , dispatch(board)
        , storm([](DispId, const TarvikLib::VariantList &) {})
        , protocol(board, dispatch, storm)
    { }

    QByteArray reply(const QByteArray &line) { return protocol.reply(line); }

    // Goes through the dispatcher, as the console does, and so appears in the list of calls; the
    // test of that list counts on it. The function returns void because ASSERT_EQ needs that.
    void startDriver() { ASSERT_EQ(TarvikLib::toInt16(dispatch.invoke(DispId::StartDriver, {})), 0); }

    // The order of the members is the order of construction. The board's callback writes to
    // events, the dispatcher takes the board, and the protocol takes the three objects before it,
    // so protocol comes last and is destroyed first.
    std::vector<RaisedEvent> events;
    TarvikBoard::Board board;
    TarvikBoard::BoardDispatch dispatch;
    SimStorm storm;
    SimProtocol protocol;
};

TEST_F(ProtocolTest, BadLineAnswersAnErrorLine)
{
    // Compares the whole reply: the parser's reason between "error: " and a single line break.
    EXPECT_EQ(reply("ring"), "error: ring espera 1 argumento, recebeu 0; uso: ring PORTA\n");
}

TEST_F(ProtocolTest, LineSideRefusalIsAnErrorWithTheBoardsReason)
{
    // The line is well formed, but the driver was not started, so the refusal comes from the board
    // and not from the parser. No event may have been raised on the way.
    const QByteArray answer = reply("ring 3");
    EXPECT_TRUE(answer.startsWith("error: ") && answer.endsWith('\n') && answer.count('\n') == 1) << answer.data();
    EXPECT_TRUE(events.empty());
}

TEST_F(ProtocolTest, LineSideCommandsRaiseTheirEvents)
{
    startDriver();
    EXPECT_EQ(reply("ring 3"), "ok\n");
    EXPECT_EQ(reply("digits 3 1#"), "ok\n");
    EXPECT_EQ(reply("e1state 3 4107"), "ok\n");
    EXPECT_EQ(reply("alarm 1 1 2 1"), "ok\n");
    EXPECT_EQ(reply("hangup 3"), "ok\n");
    // The digits "1#" become two events, one for each character, carrying the character's code.
    // The hang-up is reported as a change of state to 4116, not as an event of its own.
    const std::vector<RaisedEvent> expected = {
        {DispId::OnRingDetected, {3}},        {DispId::OnDigitDetected, {3, '1'}}, {DispId::OnDigitDetected, {3, '#'}},
        {DispId::OnE1StateChange, {3, 4107}}, {DispId::OnE1Alarm, {1, 1, 2, 1}},   {DispId::OnE1StateChange, {3, 4116}},
    };
    EXPECT_EQ(events, expected);
}

TEST_F(ProtocolTest, RaiseSendsAnyEventWhetherOrNotTheDriverRuns)
{
    // The driver is not started here and 977 is given as a bare number: raise passes id and
    // arguments on unchanged.
    EXPECT_EQ(reply("raise 977 -1 2"), "ok\n");
    EXPECT_EQ(events, (std::vector<RaisedEvent>{{DispId(977), {-1, 2}}}));
}

TEST_F(ProtocolTest, FailAndRefuseScriptTheNextCallsUntilCleared)
{
    // Two failures are ordered and one is used up by the next call. The clear drops the other one,
    // which is why the last StartDriver succeeds with 0 instead of returning 7 again.
    EXPECT_EQ(reply("fail StartDriver 7 2"), "ok\n");
    EXPECT_EQ(TarvikLib::toInt16(dispatch.invoke(DispId::StartDriver, {})), 7);
    EXPECT_EQ(reply("refuse GetCardCount"), "ok\n");
    // A refusal reaches the caller as an exception, whereas fail makes the call return the chosen
    // status.
    EXPECT_THROW(dispatch.invoke(DispId::GetCardCount, {}), TarvikLib::ControlCallError);
    EXPECT_EQ(reply("clear"), "ok\n");
    EXPECT_EQ(TarvikLib::toInt16(dispatch.invoke(DispId::StartDriver, {})), 0);
}

TEST_F(ProtocolTest, CallsListsTheConsolesCallsAsLinesUntilCleared)
{
    startDriver();
    // Reading a property counts as a call and is listed without parentheses, unlike a method.
    dispatch.getProperty(DispId::DriverEnabled);
    const QByteArray listed = reply("calls");
    const QList<QByteArray> lines = listed.split('\n');
    // The count line, two calls and the empty piece after the last line break make four. The
    // number after "ok" tells the reader how many lines follow.
    ASSERT_EQ(lines.size(), 4) << listed.data();
    EXPECT_EQ(lines[0], "ok 2");
    EXPECT_EQ(lines[1], "StartDriver() = 0");
    EXPECT_EQ(lines[2], "DriverEnabled = true");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(reply("calls clear"), "ok\n");
    // The commands sent through the socket are not in the list, so asking for it twice does not
    // make it grow.
    EXPECT_EQ(reply("calls"), "ok 0\n");
}

TEST_F(ProtocolTest, StateIsOneLineOfJson)
{
    startDriver();
    const QByteArray answer = reply("state");
    // Two line breaks in total, one after "ok 1" and one after the object, so the JSON itself must
    // contain none. A client that reads the announced single line gets all of it.
    EXPECT_TRUE(answer.startsWith("ok 1\n{") && answer.endsWith("}\n") && answer.count('\n') == 2) << answer.data();
}

TEST_F(ProtocolTest, HelpListsEveryCommand)
{
    const QList<QByteArray> lines = reply("help").split('\n');
    const auto commandCount = commandTable().size();
    // One line for each command in the table, plus the "ok" line in front and the empty piece
    // after the last line break.
    ASSERT_EQ(std::size_t(lines.size()), commandCount + 2);
    EXPECT_EQ(lines[0], "ok " + QByteArray::number(qsizetype(commandCount)));
    EXPECT_TRUE(lines[1].startsWith("ring PORTA - "));
}

// The help is written out by hand; the limits it states must be the ones the parser applies.
TEST_F(ProtocolTest, HelpStatesTheStormsLimits)
{
    const QList<QByteArray> lines = reply("help").split('\n');
    const auto stormLine = std::find_if(lines.begin(), lines.end(),
                                        [](const QByteArray &line) { return line.startsWith("storm TAXA"); });
    // Without this stop, a help text with no storm line would lead to reading past the end of the
    // list.
    ASSERT_NE(stormLine, lines.end());
    const QString line = QString::fromUtf8(*stormLine);
    // Filled twice, for the rate and for the seconds. With limits of 1 and 3600 the text to find
    // is "(1 a 3600)".
    const QString range = QStringLiteral("(%1 a %2)");
    for (const QString &limit : {range.arg(SimStorm::MinRate).arg(SimStorm::MaxRate),
                                 range.arg(SimStorm::MinSeconds).arg(SimStorm::MaxSeconds),
                                 QStringLiteral("até %1 eventos").arg(SimStorm::MaxEvents)})
        EXPECT_TRUE(line.contains(limit)) << limit.toStdString() << " in " << line.toStdString();
}

// Whether the ports exist is settled here and not in the parser, because it depends on the board.
// No configuration is set, so the board has its built-in 60 ports: 61 is one too many and 59 to 60
// are the last two.
TEST_F(ProtocolTest, StormRunsOnConfiguredPortsOnly)
{
    EXPECT_EQ(reply("storm 10 1 1 61"), "error: ULTIMA (61) passa das 60 portas configuradas\n");
    // A refused command must leave no storm behind, not even a shortened one.
    EXPECT_FALSE(storm.isRunning());
    EXPECT_EQ(reply("storm 10 1 59 60"), "ok\n");
    // The storm is meant to last one second, so it is still going right after the reply. Stopping
    // it explicitly spares the test that wait.
    EXPECT_TRUE(storm.isRunning());
    EXPECT_EQ(reply("storm stop"), "ok\n");
    EXPECT_FALSE(storm.isRunning());
}

} // namespace
