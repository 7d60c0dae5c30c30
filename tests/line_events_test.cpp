// The five control events the window handles: the ring answered at once,
// the pickup, the digit as one Windows-1252 character, and the E1 state and
// alarm tables, each event raised by the control and delivered on the window's thread.
#include "ConsoleTest.h"

#include <ostream>
#include <string>

using TarvikLib::DispId;

namespace {

// Gives the variants the 16-bit type the events carry. The cast wraps silently outside -32768 to
// 32767, so the case tables must stay within that range.
TarvikLib::VariantList shorts(std::initializer_list<int> values)
{
    TarvikLib::VariantList args;
    for (int value : values)
        args.emplace_back(std::int16_t(value));
    return args;
}

class LineEventTest : public ConsoleTest
{
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        createForm();
        // Drops what building the form called and logged, so the tests can compare whole lists
        // instead of searching them.
        forgetCallsAndLog();
    }

    // Delivers at once, so each call is one complete event. A test that needs several events
    // waiting together has to use control->raise and call processEvents itself.
    void raise(DispId event, std::initializer_list<int> args)
    {
        control->raise(event, shorts(args));
        processEvents();
    }
};

struct RingCase
{
    int port;
    // Zero means the call was answered; any other value, positive or negative, gives the error
    // line.
    short pickUpStatus;
    QStringList lines;
};

class RingTest : public LineEventTest, public ::testing::WithParamInterface<RingCase>
{
};

TEST_P(RingTest, RingIsLoggedAndAnsweredAtOnceAndAFailedPickupIsReported)
{
    const RingCase &ring = GetParam();
    // Must be queued before the raise, because the handler calls PickUp while raise is still
    // processing events.
    control->queue(DispId::PickUp, {status(ring.pickUpStatus)});
    raise(DispId::OnRingDetected, {ring.port});

    // The second argument is 100 for every port, and PickUp is called even for ports 0 and -2,
    // whose log lines carry no port.
    EXPECT_EQ(callTrace(), QStringList({QStringLiteral("PickUp(%1, 100)").arg(ring.port)}));
    EXPECT_EQ(newLogMessages(), ring.lines);
    // A failing status is only logged. A box appears when the control refuses the call, as in the
    // refusal test below.
    EXPECT_TRUE(boxes.empty());
}

// Ports below 1 lose the "(Porta n) - " part: port 0 with status 5 gives "Ring" and then "Erro ao
// atender".
INSTANTIATE_TEST_SUITE_P(Pickups, RingTest,
                         ::testing::Values(RingCase{3, 0, {"(Porta 3) - Ring"}},
                                           RingCase{3, 1, {"(Porta 3) - Ring", "(Porta 3) - Erro ao atender"}},
                                           RingCase{3, -1, {"(Porta 3) - Ring", "(Porta 3) - Erro ao atender"}},
                                           RingCase{3, 1104, {"(Porta 3) - Ring", "(Porta 3) - Erro ao atender"}},
                                           RingCase{60, 0, {"(Porta 60) - Ring"}}, RingCase{0, 0, {"Ring"}},
                                           RingCase{0, 5, {"Ring", "Erro ao atender"}}, RingCase{-2, 0, {"Ring"}}),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique, so the numbers, some of them negative,
                             // go through caseName.
                             return "port" + caseName(info.param.port) + "status" + caseName(info.param.pickUpStatus);
                         });

TEST_F(LineEventTest, RefusedPickupEndsTheRingHandlerWithTheErrorBoxAndTheNextEventIsHandled)
{
    control->refuse(DispId::PickUp);
    // Both rings are queued before any is handled, so the second is already waiting when the first
    // handler fails.
    control->raise(DispId::OnRingDetected, shorts({3}));
    control->raise(DispId::OnRingDetected, shorts({4}));
    processEvents();

    EXPECT_TRUE(oneErrorBox(boxes, QStringLiteral("PickUp")));
    // Port 3 has no "Erro ao atender" line: the refusal leaves the handler before the status is
    // looked at. Port 4 has none either, since a PickUp with nothing queued counts as answered.
    EXPECT_EQ(newLogMessages(), QStringList({"(Porta 3) - Ring", "(Porta 4) - Ring"}));
    // The refused call is in the trace too, as the control records it before refusing.
    EXPECT_EQ(callTrace(), QStringList({"PickUp(3, 100)", "PickUp(4, 100)"}));
}

TEST_F(LineEventTest, EveryRingMakesItsOwnPickup)
{
    // Statuses are used up in order: the first ring gets 1 and logs the error, the second gets 0.
    // The failed pickup is not retried, and the same port ringing again is not skipped.
    control->queue(DispId::PickUp, {status(1), status(0)});
    raise(DispId::OnRingDetected, {7});
    raise(DispId::OnRingDetected, {7});

    EXPECT_EQ(callTrace(), QStringList({"PickUp(7, 100)", "PickUp(7, 100)"}));
    EXPECT_EQ(newLogMessages(), QStringList({"(Porta 7) - Ring", "(Porta 7) - Erro ao atender", "(Porta 7) - Ring"}));
}

class AfterPickupTest : public LineEventTest, public ::testing::WithParamInterface<std::pair<int, const char *>>
{
};

TEST_P(AfterPickupTest, PickupIsLoggedWithItsPortAndAsksNothing)
{
    raise(DispId::OnAfterPickup, {GetParam().first});

    EXPECT_EQ(newLogMessages(), QStringList({QString::fromUtf8(GetParam().second)}));
    // The event reports a pickup that has already happened, so the handler must not call the
    // control again.
    EXPECT_TRUE(callTrace().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ports, AfterPickupTest,
                         ::testing::Values(std::pair{3, "(Porta 3) - Atendeu"}, std::pair{1, "(Porta 1) - Atendeu"},
                                           std::pair{0, "Atendeu"}),
                         [](const auto &info) { return "port" + caseName(info.param.first); });

struct DigitCase
{
    int digit;
    const char *character; // UTF-8
};

class DigitTest : public LineEventTest, public ::testing::WithParamInterface<DigitCase>
{
};

TEST_P(DigitTest, DigitIsLoggedAsTheWindows1252CharacterOfItsLowByte)
{
    // The port comes first and the digit code second.
    raise(DispId::OnDigitDetected, {5, GetParam().digit});

    EXPECT_EQ(newLogMessages(), QStringList({"(Porta 5) - Digito " + QString::fromUtf8(GetParam().character)}));
    EXPECT_TRUE(callTrace().isEmpty());
}

// Only the low byte counts: 305 is 0x131 and gives 0x31, "1"; 0x1F2A gives 0x2A, "*"; -128 is
// 0xFF80 in 16 bits and gives 0x80, "€". Codes from 0x80 to 0x9F tell Windows-1252 from Latin-1,
// where they are control characters.
INSTANTIATE_TEST_SUITE_P(Digits, DigitTest,
                         ::testing::Values(DigitCase{53, "5"}, DigitCase{35, "#"}, DigitCase{49, "1"},
                                           DigitCase{42, "*"}, DigitCase{305, "1"}, DigitCase{65, "A"},
                                           DigitCase{0x80, "€"}, DigitCase{0x8A, "Š"}, DigitCase{0x99, "™"},
                                           DigitCase{0xE7, "ç"}, DigitCase{9, "\t"}, DigitCase{-128, "€"},
                                           DigitCase{0x1F2A, "*"}),
                         [](const auto &info) { return caseName(info.param.digit); });

class ControlCharacterDigitTest : public LineEventTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ControlCharacterDigitTest, DigitWithALineBreakCodeStillWritesOneLine)
{
    raise(DispId::OnDigitDetected, {5, GetParam()});

    const QString prefix = QStringLiteral("(Porta 5) - Digito ");
    const QStringList lines = newLogMessages();
    // Stops here when the break split the line or nothing was logged, since the checks below read
    // lines[0].
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(prefix)) << lines[0].toStdString();
    // Exactly one character must follow the prefix, so the digit is neither dropped nor widened;
    // which character stands for the break is left open.
    EXPECT_EQ(lines[0].size(), prefix.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(LineBreaks, ControlCharacterDigitTest, ::testing::Values(10, 13));

struct StateCase
{
    int state;
    const char *message; // nullptr: not logged
};

class E1StateTest : public LineEventTest, public ::testing::WithParamInterface<StateCase>
{
};

TEST_P(E1StateTest, KnownStatesAreLoggedWithThePortAndTheOthersAreSilent)
{
    const StateCase &change = GetParam();
    raise(DispId::OnE1StateChange, {9, change.state});

    const QStringList expected = change.message == nullptr
        ? QStringList()
        : QStringList({QStringLiteral("(Porta 9) - ") + QString::fromUtf8(change.message)});
    EXPECT_EQ(newLogMessages(), expected);
    EXPECT_TRUE(callTrace().isEmpty());
}

// Every code from 4106 to 4120 is here, seven logged and eight silent, so a lookup that took the
// whole range would fail. -4107 shows that the sign counts.
INSTANTIATE_TEST_SUITE_P(States, E1StateTest,
                         ::testing::Values(StateCase{4107, "E1 Ocupação"}, StateCase{4109, "E1 Número Recebido"},
                                           StateCase{4113, "E1 Não disponível"}, StateCase{4115, "E1 Congestionamento"},
                                           StateCase{4116, "E1 Fim da Chamada"}, StateCase{4117, "E1 Não completada"},
                                           StateCase{4119, "E1 Categoria"}, StateCase{4106, nullptr},
                                           StateCase{4108, nullptr}, StateCase{4110, nullptr}, StateCase{4111, nullptr},
                                           StateCase{4112, nullptr}, StateCase{4114, nullptr}, StateCase{4118, nullptr},
                                           StateCase{4120, nullptr}, StateCase{0, nullptr}, StateCase{-1, nullptr},
                                           StateCase{-4107, nullptr}),
                         [](const auto &info) { return caseName(info.param.state); });

TEST_F(LineEventTest, StateLineCarriesThePortOnlyWhenItIsOneOrMore)
{
    // Ports 0 and 1 lie on either side of the limit for the port part.
    raise(DispId::OnE1StateChange, {0, 4116});
    raise(DispId::OnE1StateChange, {1, 4116});

    EXPECT_EQ(newLogMessages(), QStringList({"E1 Fim da Chamada", "(Porta 1) - E1 Fim da Chamada"}));
}

struct AlarmCase
{
    int code;
    const char *onSuffix; // nullptr: no line when the alarm starts
    const char *offSuffix; // nullptr: no line when it ends
};

// Every alarm with each value of AlarmData; only exactly 1 means ON.
struct AlarmStateCase
{
    AlarmCase alarm;
    int data;
};

class E1AlarmTest : public LineEventTest, public ::testing::WithParamInterface<AlarmStateCase>
{
};

TEST_P(E1AlarmTest, KnownAlarmIsLoggedWithoutAPortAsOnOnlyForDataOne)
{
    const AlarmStateCase &raised = GetParam();
    // Argument order: card, E1 id, alarm code, alarm data.
    raise(DispId::OnE1Alarm, {2, 0, raised.alarm.code, raised.data});

    // Values 0, 2 and -1 all take the OFF text: alarm 16 with data 2 gives "Placa 2 ->Perda de
    // sinal OFF". Alarm 1 has no OFF text, so it logs only for data 1.
    const char *suffix = raised.data == 1 ? raised.alarm.onSuffix : raised.alarm.offSuffix;
    const QStringList expected = suffix == nullptr
        ? QStringList()
        : QStringList({QStringLiteral("Placa 2") + QString::fromUtf8(suffix)});
    EXPECT_EQ(newLogMessages(), expected);
    EXPECT_TRUE(callTrace().isEmpty());
}

// Each suffix starts with its own blank because it is joined straight to the card number. The
// codes are single bits but are compared as whole numbers: 3 is 1 + 2 and logs neither alarm, and
// -128 stays silent although its low byte is 128.
const AlarmCase alarms[] = {
    {1, " ->Escorregamento (problema de sincronismo) - 1", nullptr},
    {2, " ->Alarme remoto ON", " ->Alarme remoto OFF"},
    {4, " ->Indicação de alarme ON", " ->Indicação de alarme OFF"},
    {8, " ->Indicação de alarme canal 16 ON", " ->Indicação de alarme canal 16 OFF"},
    {16, " ->Perda de sinal ON", " ->Perda de sinal OFF"},
    {32, " ->Reservado ON", " ->Reservado OFF"},
    {64, " ->Sincronismo de multiquadro ON", " ->Sincronismo de multiquadro OFF"},
    {128, " ->Sincronismo de quadro ON", " ->Sincronismo de quadro OFF"},
    // Not one code exactly: a sum of two, no code, beyond the table, negative.
    {0, nullptr, nullptr},
    {3, nullptr, nullptr},
    {6, nullptr, nullptr},
    {256, nullptr, nullptr},
    {-1, nullptr, nullptr},
    {-128, nullptr, nullptr},
};

// Crosses the 14 codes with 4 data values, 56 cases, so a new row in the table is tested with all
// of them.
std::vector<AlarmStateCase> everyAlarmWithEachData()
{
    std::vector<AlarmStateCase> cases;
    for (const AlarmCase &alarm : alarms) {
        for (int data : {1, 0, 2, -1})
            cases.push_back({alarm, data});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Alarms, E1AlarmTest, ::testing::ValuesIn(everyAlarmWithEachData()), [](const auto &info) {
    return "code" + caseName(info.param.alarm.code) + "data" + caseName(info.param.data);
});

TEST_F(LineEventTest, AlarmLineWritesTheCardAsGivenAndIgnoresTheE1Id)
{
    // The ids run up to 32767, the largest 16-bit value, and must leave no mark on the line.
    for (int e1Id : {0, 1, 7, -1, 32767})
        raise(DispId::OnE1Alarm, {-1, e1Id, 16, 1});

    // One identical line for each of the five ids. A card of -1 is written out, unlike a port
    // below 1, which is left off.
    EXPECT_EQ(newLogMessages(), QStringList(5, QStringLiteral("Placa -1 ->Perda de sinal ON")));
}

} // namespace
