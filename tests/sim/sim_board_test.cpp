// The simulated board's model driven directly: statuses, lines, rooms,
// scripted outcomes, the call trace and the state report.
#include "Board.h"
#include "BoardDispatch.h"
#include "BoardStatus.h"
#include "BoardText.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using TarvikBoard::Board;
using TarvikLib::DispId;
using TarvikLib::TextBuffer;
using TarvikLib::Variant;
using TarvikLib::VariantList;
namespace Status = TarvikBoard::Status;

namespace {

// Two cards of four ports: ports 1-4 on an E1 card, 5-8 on an FXO card.
const QByteArray LabBoard = "cards = 2\nports_per_card = 4\ncard.2.type = fxo\npickup_delay_ms = 20\n";

// Events as "Name(arg, arg)"; raised arguments are all 16-bit.
using Event = QString;

// Expected events go through the same formatter as the fixture's event callback, so both sides
// compare as plain strings. A ring on port 3 becomes the name and "(3)". The text carries no
// integer width; the callback checks that separately.
Event event(DispId id, std::vector<std::int16_t> args)
{
    // The iterator range turns each std::int16_t into a Variant of that same type, so expected
    // arguments are 16-bit by construction. Character arguments such as '0' arrive here as their
    // code, 48.
    return TarvikBoard::formatCall(id, VariantList(args.begin(), args.end()));
}

// Needed because formatting hides the type: a 32-bit 100 and a 16-bit 100 both print as "100". An
// empty list passes, so an event without arguments counts as 16-bit.
bool all16Bit(const VariantList &args)
{
    return std::all_of(args.begin(), args.end(),
                       [](const Variant &arg) { return std::holds_alternative<std::int16_t>(arg); });
}

// Tests act from two sides: `dispatch` is the way the console calls in, while `board` is driven
// directly for what happens on the line. Raised events land in `events` and delayed work in
// `scheduled`, so nothing depends on a real clock or an event loop.
class BoardTest : public ::testing::Test
{
protected:
    // Delayed work the board asked for, held until a test runs it. The delay is kept so that tests
    // can check it, but nothing waits for it.
    struct Scheduled
    {
        int delayMs;
        std::function<void()> action;
    };

    // Starts the driver on a configuration file with this text.
    void start(const QByteArray &text = LabBoard)
    {
        // ConfigPath gets the file itself here. The bad configuration test passes the directory
        // instead and expects the driver to find a file of this name in it, so the name must stay
        // the same in both.
        const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
        QFile file(path);
        // A test may start twice with a shorter second text, and truncation keeps the tail of the
        // first out of it. A failed ASSERT leaves this helper but not the test that called it,
        // which goes on with a stopped driver.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing flushes the buffered text. StartDriver reads the file by its path, so it has to
        // be on disk before the call below.
        file.close();
        dispatch.setProperty(DispId::ConfigPath, path);
        ASSERT_EQ(status(DispId::StartDriver), 0);
    }

    // Brings whatever integer type the call answered to a plain int. A test that cares about the
    // exact type has to look at the Variant from `invoke` itself.
    int status(DispId id, const VariantList &args = {}) { return TarvikLib::toInt32(dispatch.invoke(id, args)); }

    // Builds 16-bit arguments from plain ints, which would otherwise need a cast apiece. Despite
    // the name, it also serves calls whose arguments are a card and an option value.
    static VariantList ports(std::initializer_list<int> values)
    {
        VariantList args;
        for (const int value : values)
            args.push_back(std::int16_t(value));
        return args;
    }

    // Asks for the text the way the console does, through a caller's buffer. Reading it as Latin-1
    // is enough for Portuguese accents, because Windows-1252 has the same characters from 0xA0 up;
    // a euro sign or curly quote at 0x80-0x9F would come out wrong.
    QString errorText(int code)
    {
        TextBuffer buffer{};
        // std::ref makes the Variant refer to this local buffer instead of a copy, so the text
        // written by the call is visible here afterwards. The call's own result is not used.
        dispatch.invoke(DispId::GetErrorMessage, {std::int16_t(code), std::ref(buffer)});
        return QString::fromLatin1(TarvikLib::bufferText(buffer));
    }

    // Runs what is pending in the order it was scheduled, whatever the delays were.
    void runScheduled()
    {
        std::vector<Scheduled> due;
        // The list is emptied before anything runs. An action that schedules more work then adds
        // to the fresh list, which waits for the next call, and cannot invalidate the loop below.
        due.swap(scheduled);
        for (Scheduled &entry : due)
            entry.action();
    }

    // Takes a fresh snapshot of the board's JSON report on each call. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value; a report that does not parse fails
    // the test and yields an empty object.
    QJsonObject state() const
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(board.stateJson(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        return document.object();
    }

    // Ports are numbered from 1 and the report lists them in order, so port 3 is element 2.
    QJsonObject port(int number) const { return state()[QStringLiteral("ports")].toArray()[number - 1].toObject(); }

    QTemporaryDir scratch;
    // Declared before `board`, as is `scheduled`, because the board's callbacks write to both.
    // Members are destroyed in reverse order, so the lists outlive the board, and actions still
    // pending are dropped without being run.
    std::vector<Event> events;
    std::vector<Scheduled> scheduled;
    Board board{[this](DispId id, const VariantList &args) {
                    // An event with an argument of another width is recorded as a text that no
                    // expected event can equal, so the comparison in the test fails and the
                    // message shows why.
                    events.push_back(all16Bit(args) ? TarvikBoard::formatCall(id, args) : QStringLiteral("not 16-bit"));
                },
                [this](int delayMs, std::function<void()> action) {
                    scheduled.push_back({delayMs, std::move(action)});
                }};
    // Refers to `board`, so it has to be declared after it and is destroyed first.
    TarvikBoard::BoardDispatch dispatch{board};
};

// One operation's status in a given situation.
struct StatusCase
{
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char *name;
    bool started;
    // Calls made to reach the situation, in order. Their answers are not checked, so a mistake
    // here shows up only as a wrong final status.
    std::vector<std::pair<DispId, VariantList>> before;
    DispId id;
    VariantList args;
    // CreateConference answers a room handle when it succeeds, so its failures come back negated
    // to stay distinct from handles. The expected value is -Status::NotStarted there and
    // Status::NotStarted for the other operations.
    int expected;
};

// Joins the fixture with a parameter. BoardTest itself stays without one, so that plain TEST_F
// tests can use it too.
class BoardStatus : public BoardTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(BoardStatus, Answers)
{
    const StatusCase &c = GetParam();
    if (c.started)
        start();
    // These calls go through the dispatch like the one under test, so argument checks and the call
    // trace apply to them as well.
    for (const auto &[id, args] : c.before)
        dispatch.invoke(id, args);
    EXPECT_EQ(status(c.id, c.args), c.expected);
}

const VariantList NoArgs;

// With the lab configuration, ports 4 and 5 lie on either side of the border between the E1 and
// the FXO card, and 8 and 9 at the end of the range. Wrong arguments are answered before the
// driver's state is considered: StartDriver with an argument gives BadArguments, not a start. A
// port may be 16 or 32 bits wide, but a bool or an empty value is refused. DestroyOnFxo shows that
// the card type is reported ahead of the missing thread.
INSTANTIATE_TEST_SUITE_P(
    Operations, BoardStatus,
    ::testing::Values(
        StatusCase{"StartTwice", true, {}, DispId::StartDriver, NoArgs, Status::AlreadyStarted},
        StatusCase{"StopWhileStopped", false, {}, DispId::StopDriver, NoArgs, Status::NotStarted},
        StatusCase{"Stop", true, {}, DispId::StopDriver, NoArgs, 0},
        StatusCase{"PortCountStopped", false, {}, DispId::GetPortCount, NoArgs, 0},
        StatusCase{"CardCountStopped", false, {}, DispId::GetCardCount, NoArgs, 0},
        StatusCase{"PortCount", true, {}, DispId::GetPortCount, NoArgs, 8},
        StatusCase{"CardCount", true, {}, DispId::GetCardCount, NoArgs, 2},
        StatusCase{"PortCountAfterStop", true, {{DispId::StopDriver, {}}}, DispId::GetPortCount, NoArgs, 0},
        StatusCase{
            "PickUpStopped", false, {}, DispId::PickUp, {std::int16_t(1), std::int32_t(100)}, Status::NotStarted},
        StatusCase{"HangUpStopped", false, {}, DispId::HangUp, {std::int16_t(1)}, Status::NotStarted},
        StatusCase{"ThreadStopped", false, {}, DispId::CreateE1Thread, {std::int16_t(1)}, Status::NotStarted},
        StatusCase{"DestroyStopped", false, {}, DispId::DestroyE1Thread, {std::int16_t(1)}, Status::NotStarted},
        StatusCase{"NumberStopped",
                   false,
                   {},
                   DispId::SetChannelNumber,
                   {std::int16_t(1), QStringLiteral("1")},
                   Status::NotStarted},
        StatusCase{"ParameterStopped",
                   false,
                   {},
                   DispId::SetChannelParameter,
                   {std::int16_t(1), std::int16_t(10), std::int32_t(1)},
                   Status::NotStarted},
        StatusCase{"OptionAStopped",
                   false,
                   {},
                   DispId::SetCardOptionA,
                   {std::int16_t(1), std::int16_t(1)},
                   Status::NotStarted},
        StatusCase{"OptionBStopped",
                   false,
                   {},
                   DispId::SetCardOptionB,
                   {std::int16_t(1), std::int16_t(2)},
                   Status::NotStarted},
        StatusCase{"CreateRoomStopped",
                   false,
                   {},
                   DispId::CreateConference,
                   {std::int16_t(1), std::int16_t(8)},
                   -Status::NotStarted},
        StatusCase{"DeleteRoomStopped",
                   false,
                   {},
                   DispId::DeleteConference,
                   {std::int16_t(1), std::int32_t(1)},
                   Status::NotStarted},
        StatusCase{
            "AddStopped", false, {}, DispId::ConferenceAddPort, {std::int32_t(1), std::int16_t(1)}, Status::NotStarted},
        StatusCase{"ThreadOnE1", true, {}, DispId::CreateE1Thread, {std::int16_t(4)}, 0},
        StatusCase{"ThreadOnFxo", true, {}, DispId::CreateE1Thread, {std::int16_t(5)}, Status::FxoCard},
        StatusCase{"DestroyOnFxo", true, {}, DispId::DestroyE1Thread, {std::int16_t(8)}, Status::FxoCard},
        StatusCase{"SecondThread",
                   true,
                   {{DispId::CreateE1Thread, {std::int16_t(1)}}},
                   DispId::CreateE1Thread,
                   {std::int16_t(1)},
                   Status::ThreadAlreadyCreated},
        StatusCase{"DestroyThread",
                   true,
                   {{DispId::CreateE1Thread, {std::int16_t(2)}}},
                   DispId::DestroyE1Thread,
                   {std::int16_t(2)},
                   0},
        StatusCase{"DestroyWithoutThread", true, {}, DispId::DestroyE1Thread, {std::int16_t(2)}, Status::NoThread},
        StatusCase{"ThreadsGoneAfterRestart",
                   true,
                   {{DispId::CreateE1Thread, {std::int16_t(1)}}, {DispId::StopDriver, {}}, {DispId::StartDriver, {}}},
                   DispId::CreateE1Thread,
                   {std::int16_t(1)},
                   0},
        StatusCase{"ThreadPortZero", true, {}, DispId::CreateE1Thread, {std::int16_t(0)}, Status::PortOutOfRange},
        StatusCase{"ThreadPortBeyond", true, {}, DispId::CreateE1Thread, {std::int16_t(9)}, Status::PortOutOfRange},
        StatusCase{"HangUpIdle", true, {}, DispId::HangUp, {std::int16_t(3)}, 0},
        StatusCase{"HangUpBeyond", true, {}, DispId::HangUp, {std::int16_t(-1)}, Status::PortOutOfRange},
        StatusCase{
            "PickUpIdle", true, {}, DispId::PickUp, {std::int16_t(3), std::int32_t(100)}, Status::PortNotRinging},
        StatusCase{
            "PickUpBeyond", true, {}, DispId::PickUp, {std::int16_t(61), std::int32_t(100)}, Status::PortOutOfRange},
        StatusCase{"NumberOnFxo", true, {}, DispId::SetChannelNumber, {std::int16_t(5), QStringLiteral("1")}, 0},
        StatusCase{"ParameterBeyond",
                   true,
                   {},
                   DispId::SetChannelParameter,
                   {std::int16_t(9), std::int16_t(10), std::int32_t(1)},
                   Status::PortOutOfRange},
        StatusCase{"OptionCardZero",
                   true,
                   {},
                   DispId::SetCardOptionA,
                   {std::int16_t(0), std::int16_t(1)},
                   Status::CardOutOfRange},
        StatusCase{"OptionCardBeyond",
                   true,
                   {},
                   DispId::SetCardOptionB,
                   {std::int16_t(3), std::int16_t(2)},
                   Status::CardOutOfRange},
        StatusCase{"Port32Bit", true, {}, DispId::HangUp, {std::int32_t(8)}, 0},
        StatusCase{"ArgumentsToStart", false, {}, DispId::StartDriver, {std::int16_t(1)}, Status::BadArguments},
        StatusCase{"TooFewArguments", true, {}, DispId::PickUp, {std::int16_t(1)}, Status::BadArguments},
        StatusCase{
            "TooManyArguments", true, {}, DispId::HangUp, {std::int16_t(1), std::int16_t(1)}, Status::BadArguments},
        StatusCase{"BoolForPort", true, {}, DispId::HangUp, {true}, Status::BadArguments},
        StatusCase{"EmptyForPort", true, {}, DispId::HangUp, {Variant()}, Status::BadArguments},
        StatusCase{"NumberNotText",
                   true,
                   {},
                   DispId::SetChannelNumber,
                   {std::int16_t(1), std::int16_t(5)},
                   Status::BadArguments},
        StatusCase{"TextForRoomSize",
                   true,
                   {},
                   DispId::CreateConference,
                   {std::int16_t(1), QStringLiteral("8")},
                   -Status::BadArguments},
        StatusCase{"VersionWithoutBuffer",
                   false,
                   {},
                   DispId::GetVersion,
                   {std::int32_t(0), std::int16_t(0)},
                   Status::BadArguments},
        StatusCase{"ErrorTextWithoutBuffer",
                   false,
                   {},
                   DispId::GetErrorMessage,
                   {std::int16_t(0), std::int32_t(0)},
                   Status::BadArguments}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, VersionsSayTheBoardIsSimulated)
{
    for (const std::int16_t selector : {0, 1}) {
        TextBuffer buffer;
        // Filling the buffer leaves no zero byte in it. A text shorter than the buffer's 256 bytes
        // therefore proves that the call wrote the terminator itself.
        buffer.fill('x');
        EXPECT_EQ(status(DispId::GetVersion, {std::ref(buffer), selector}), 0);
        const QByteArray text = TarvikLib::bufferText(buffer);
        EXPECT_LT(text.size(), 256);
        EXPECT_TRUE(text.contains("simulada")) << text.toStdString();
        // In Windows-1252 the accented letter is the single byte 0xED; in UTF-8 it would be the
        // pair 0xC3 0xAD, and this search would fail.
        EXPECT_TRUE(text.contains("f\xEDsica")) << "Windows-1252, not UTF-8";
    }
    TextBuffer buffer{};
    // Selectors 0 and 1 are valid, so 2 is the first one past the end. It has a status of its own
    // rather than BadArguments, since the argument's type is right.
    EXPECT_EQ(status(DispId::GetVersion, {std::ref(buffer), std::int16_t(2)}), Status::VersionSelector);
}

// Runs without starting the driver: error texts have to be available exactly when a start has
// failed.
TEST_F(BoardTest, EveryStatusHasItsText)
{
    // Kept by hand, so a new status needs a line here before this test covers it.
    const std::int16_t statuses[] = {
        0,
        Status::AlreadyStarted,
        Status::BadConfiguration,
        Status::BadArguments,
        Status::NotStarted,
        Status::PortOutOfRange,
        Status::CardOutOfRange,
        Status::PortNotRinging,
        Status::FxoCard,
        Status::ThreadAlreadyCreated,
        Status::NoThread,
        Status::UnknownRoom,
        Status::AlreadyMember,
        Status::NotMember,
        Status::BadEnableMode,
        Status::BadConferenceType,
        Status::RoomFull,
        Status::BadRoomSize,
        Status::NoMoreRooms,
        Status::VersionSelector,
    };
    QStringList texts;
    for (const std::int16_t code : statuses) {
        const QString text = errorText(code);
        EXPECT_FALSE(text.isEmpty()) << code;
        // This word and colon mark the fallback text for codes the board does not know. A status
        // that falls through to it counts as having no text of its own.
        EXPECT_FALSE(text.contains(QStringLiteral("desconhecido:"))) << code;
        texts.append(text);
    }
    texts.removeDuplicates();
    // If two statuses shared a text, removing duplicates would leave fewer than the 20 entries of
    // the list. Distinct texts let a reader of the message tell the statuses apart.
    EXPECT_EQ(static_cast<std::size_t>(texts.size()), std::size(statuses));
    EXPECT_EQ(errorText(Status::NotStarted), QStringLiteral("O driver não foi iniciado"));
    EXPECT_EQ(errorText(Status::FxoCard), QStringLiteral("Comando enviado para uma placa FXO e não E1"));
    EXPECT_EQ(errorText(4242), QStringLiteral("Código de erro desconhecido: 4242"));
    // The number is shown with its sign, so a negated status from CreateConference has to be made
    // positive before its text is looked up.
    EXPECT_EQ(errorText(-7), QStringLiteral("Código de erro desconhecido: -7"));
}

// The limits in the texts are worked out from the loaded configuration: two cards of four ports
// give "1 a 8" for ports and "1 a 2" for cards.
TEST_F(BoardTest, RangeTextsFollowTheConfiguration)
{
    start();
    EXPECT_TRUE(errorText(Status::PortOutOfRange).contains(QStringLiteral("1 a 8")));
    EXPECT_TRUE(errorText(Status::CardOutOfRange).contains(QStringLiteral("1 a 2")));
}

TEST_F(BoardTest, BadConfigurationKeepsTheDriverStoppedAndExplains)
{
    const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("cards = 1\nports_per_card = 99\n");
    file.close();
    // The directory is given instead of the file, so this also covers finding tarvik.conf inside
    // it. The error text must still name the full path of the file.
    dispatch.setProperty(DispId::ConfigPath, scratch.path());

    EXPECT_EQ(status(DispId::StartDriver), Status::BadConfiguration);

    EXPECT_FALSE(std::get<bool>(dispatch.getProperty(DispId::DriverEnabled)));
    EXPECT_EQ(status(DispId::GetPortCount), 0);
    // The rejected file leaves no partial effect. Its `cards = 1` was valid, yet the board still
    // has the 60 ports it had before any start.
    EXPECT_EQ(board.configuredPortCount(), 60);
    const QString text = errorText(Status::BadConfiguration);
    EXPECT_TRUE(text.contains(path)) << text.toStdString();
    // The rejected setting is on the second line of the text written above, so the message must
    // count lines from 1.
    EXPECT_TRUE(text.contains(QStringLiteral("linha 2"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("ports_per_card"))) << text.toStdString();
    EXPECT_TRUE(state().contains(QStringLiteral("startError")));
}

// The property follows the driver's real state through a full cycle. The port count becomes 8 once
// the file is loaded, in place of the built-in 60.
TEST_F(BoardTest, DriverEnabledExactlyWhileRunning)
{
    EXPECT_FALSE(std::get<bool>(dispatch.getProperty(DispId::DriverEnabled)));
    start();
    EXPECT_TRUE(std::get<bool>(dispatch.getProperty(DispId::DriverEnabled)));
    EXPECT_EQ(board.configuredPortCount(), 8);
    status(DispId::StopDriver);
    EXPECT_FALSE(std::get<bool>(dispatch.getProperty(DispId::DriverEnabled)));
}

// These mistakes have no status to answer with, so they throw. In turn: an event's id used as an
// operation, an id that nobody has, an operation read as a property, a read-only property written,
// and a property given a value of the wrong type.
TEST_F(BoardTest, UnknownOperationsAndPropertiesFailAsCalls)
{
    EXPECT_THROW(dispatch.invoke(DispId::OnRingDetected, {}), TarvikLib::ControlCallError);
    EXPECT_THROW(dispatch.invoke(DispId(999), {}), TarvikLib::ControlCallError);
    EXPECT_THROW(dispatch.getProperty(DispId::StartDriver), TarvikLib::ControlCallError);
    EXPECT_THROW(dispatch.setProperty(DispId::DriverEnabled, true), TarvikLib::ControlCallError);
    EXPECT_THROW(dispatch.setProperty(DispId::ConfigPath, std::int16_t(1)), TarvikLib::ControlCallError);
    EXPECT_EQ(dispatch.calls().last(), QStringLiteral("ConfigPath := 1 raised"));
    // Refused calls are traced too, and an id without a name is shown by its number after "#".
    // Index 1 is the second call above.
    EXPECT_EQ(dispatch.calls().at(1), QStringLiteral("#999() raised"));
}

TEST_F(BoardTest, RingPickUpAndPickupEvent)
{
    start();
    // The ring comes from the line, so it goes straight to the board and not through the console's
    // dispatch.
    EXPECT_TRUE(board.ring(3).ok());
    EXPECT_EQ(events, (std::vector<Event>{event(DispId::OnRingDetected, {3})}));
    EXPECT_EQ(port(3)[QStringLiteral("line")].toString(), QStringLiteral("ringing"));

    EXPECT_EQ(status(DispId::PickUp, {std::int16_t(3), std::int32_t(100)}), 0);
    EXPECT_EQ(port(3)[QStringLiteral("line")].toString(), QStringLiteral("off-hook"));
    ASSERT_EQ(scheduled.size(), 1u);
    // The wait is the configured pickup_delay_ms. The 100 passed to PickUp does not set it.
    EXPECT_EQ(scheduled.front().delayMs, 20);
    EXPECT_EQ(events.size(), 1u) << "the pickup event waits for the delay";

    runScheduled();
    EXPECT_EQ(events.back(), event(DispId::OnAfterPickup, {3}));
    // The line is now off-hook. Only a ringing line can be picked up, so a second attempt is
    // refused rather than quietly accepted.
    EXPECT_EQ(status(DispId::PickUp, {std::int16_t(3), std::int32_t(100)}), Status::PortNotRinging);

    EXPECT_EQ(status(DispId::HangUp, {std::int16_t(3)}), 0);
    EXPECT_EQ(port(3)[QStringLiteral("line")].toString(), QStringLiteral("idle"));
}

// A real line rings many times for one call. The port stays ringing, and the second ring is
// neither refused nor merged with the first.
TEST_F(BoardTest, RepeatedRingsRaiseEachTime)
{
    start();
    ASSERT_TRUE(board.ring(2).ok());
    ASSERT_TRUE(board.ring(2).ok());
    EXPECT_EQ(events, (std::vector<Event>{event(DispId::OnRingDetected, {2}), event(DispId::OnRingDetected, {2})}));
}

// The call a pickup answered may be gone before the pickup completes.
struct LostCallCase
{
    const char *name;
    // What ends the call between PickUp and its delayed completion.
    std::function<void(Board &)> interrupt;
    // What must have been raised since the first ring. OnAfterPickup is in none of the lists.
    std::vector<Event> eventsAfterRing;
};

class LostCall : public BoardTest, public ::testing::WithParamInterface<LostCallCase>
{
};

TEST_P(LostCall, ReportsNoPickup)
{
    start();
    ASSERT_TRUE(board.ring(4).ok());
    ASSERT_EQ(status(DispId::PickUp, {std::int16_t(4), std::int32_t(100)}), 0);
    GetParam().interrupt(board);
    // The action scheduled by PickUp is still pending and runs now. It has to notice by itself
    // that the call it belonged to is gone.
    runScheduled();
    // Skips the ring raised during the setup. This relies on that ring being recorded; with an
    // empty list the iterator arithmetic would be invalid.
    const std::vector<Event> after(events.begin() + 1, events.end());
    EXPECT_EQ(after, GetParam().eventsAfterRing);
}

// A hang-up by the console or a driver stop raises nothing, while one from the line raises a state
// change. The last case is the subtle one: the port has a call again when the delay ends, but a
// new one, and it must not be reported as picked up because of the old PickUp.
INSTANTIATE_TEST_SUITE_P(Interruptions, LostCall,
                         ::testing::Values(LostCallCase{"ConsoleHangsUp", [](Board &b) { (void)b.hangUp(4); }, {}},
                                           LostCallCase{"LineHangsUp",
                                                        [](Board &b) { (void)b.hangUpFromLine(4); },
                                                        {event(DispId::OnE1StateChange, {4, 4116})}},
                                           LostCallCase{"DriverStops", [](Board &b) { b.stopDriver(); }, {}},
                                           LostCallCase{"HangUpAndRingAgain",
                                                        [](Board &b) {
                                                            (void)b.hangUp(4);
                                                            (void)b.ring(4);
                                                        },
                                                        {event(DispId::OnRingDetected, {4})}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The console did not ask for this hang-up, so it has to be told: the line goes idle and a state
// change with 4116 is raised.
TEST_F(BoardTest, HangUpFromTheLineEndsTheCall)
{
    start();
    ASSERT_TRUE(board.ring(1).ok());
    EXPECT_TRUE(board.hangUpFromLine(1).ok());
    EXPECT_EQ(events.back(), event(DispId::OnE1StateChange, {1, 4116}));
    EXPECT_EQ(port(1)[QStringLiteral("line")].toString(), QStringLiteral("idle"));
}

// A digit travels as its character code, so '0' on port 2 gives the arguments 2 and 48. Order is
// kept, since the console puts the number together from successive events.
TEST_F(BoardTest, DigitsRaiseOneEventEach)
{
    start();
    EXPECT_TRUE(board.digits(2, QStringLiteral("09*#AD")).ok());
    EXPECT_EQ(events,
              (std::vector<Event>{event(DispId::OnDigitDetected, {2, '0'}), event(DispId::OnDigitDetected, {2, '9'}),
                                  event(DispId::OnDigitDetected, {2, '*'}), event(DispId::OnDigitDetected, {2, '#'}),
                                  event(DispId::OnDigitDetected, {2, 'A'}), event(DispId::OnDigitDetected, {2, 'D'})}));
}

// Port 8 and card 2 belong to the FXO card and are accepted all the same: the line side checks
// that they exist, not their type. The first alarm argument is a card; the values after it are
// passed on unchanged, negative ones included.
TEST_F(BoardTest, EventsOfTheLineSide)
{
    start();
    EXPECT_TRUE(board.e1State(8, 4107).ok());
    EXPECT_TRUE(board.alarm(2, 1, 16, 1).ok());
    EXPECT_TRUE(board.alarm(1, -1, -2, 0).ok());
    EXPECT_EQ(events,
              (std::vector<Event>{event(DispId::OnE1StateChange, {8, 4107}), event(DispId::OnE1Alarm, {2, 1, 16, 1}),
                                  event(DispId::OnE1Alarm, {1, -1, -2, 0})}));
}

// A refused line-side action changes nothing and raises nothing.
struct LineRefusal
{
    const char *name;
    bool started;
    std::function<TarvikBoard::Outcome(Board &)> act;
    // A fragment of the expected reason, so the rest of the sentence can change freely. It is held
    // as UTF-8 and converted for the comparison.
    const char *reason;
};

class LineSideRefuses : public BoardTest, public ::testing::WithParamInterface<LineRefusal>
{
};

TEST_P(LineSideRefuses, WithAReason)
{
    if (GetParam().started)
        start();
    // The whole report is compared before and after, byte for byte. Any trace of the refused
    // action in it fails the test, so the report must come out identical when nothing has changed.
    const QByteArray before = board.stateJson();
    const QString reason = GetParam().act(board).reason();
    EXPECT_TRUE(reason.contains(QString::fromUtf8(GetParam().reason))) << reason.toStdString();
    // Matters most for "12x": the digits are checked as a whole before the first event, so the
    // valid 1 and 2 are not raised either.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(board.stateJson(), before);
}

// Event arguments are signed 16-bit, so 40000 is refused although it would fit an unsigned value;
// the limit is 32767. Reasons repeat the offending value or the configured range, as in "portas 1
// a 8", so they depend on the lab configuration.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LineSideRefuses,
    ::testing::Values(
        LineRefusal{"RingStopped", false, [](Board &b) { return b.ring(1); }, "driver não foi iniciado"},
        LineRefusal{"HangUpStopped", false, [](Board &b) { return b.hangUpFromLine(1); }, "driver não foi iniciado"},
        LineRefusal{"DigitsStopped", false, [](Board &b) { return b.digits(1, QStringLiteral("1")); },
                    "driver não foi iniciado"},
        LineRefusal{"StateStopped", false, [](Board &b) { return b.e1State(1, 4116); }, "driver não foi iniciado"},
        LineRefusal{"AlarmStopped", false, [](Board &b) { return b.alarm(1, 1, 2, 1); }, "driver não foi iniciado"},
        LineRefusal{"RingPortZero", true, [](Board &b) { return b.ring(0); }, "a porta 0 não existe"},
        LineRefusal{"RingBeyond", true, [](Board &b) { return b.ring(9); }, "portas 1 a 8"},
        LineRefusal{"HangUpIdle", true, [](Board &b) { return b.hangUpFromLine(1); }, "não tem chamada"},
        LineRefusal{"DigitsBeyond", true, [](Board &b) { return b.digits(9, QStringLiteral("1")); },
                    "a porta 9 não existe"},
        LineRefusal{"NoDigits", true, [](Board &b) { return b.digits(1, QString()); }, "nenhum dígito"},
        LineRefusal{"BadDigitLater", true, [](Board &b) { return b.digits(1, QStringLiteral("12x")); },
                    "\"x\" não é um dígito"},
        LineRefusal{"LowerCaseDigit", true, [](Board &b) { return b.digits(1, QStringLiteral("a")); },
                    "use 0-9, *, # e A-D"},
        LineRefusal{"StateBeyond16Bits", true, [](Board &b) { return b.e1State(1, 70000); }, "16 bits"},
        LineRefusal{"StateBeyondPorts", true, [](Board &b) { return b.e1State(0, 4116); }, "não existe"},
        LineRefusal{"AlarmCardBeyond", true, [](Board &b) { return b.alarm(3, 1, 2, 1); }, "placas 1 a 2"},
        LineRefusal{"AlarmBeyond16Bits", true, [](Board &b) { return b.alarm(1, 1, 40000, 1); }, "16 bits"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, AnAnsweredLineDoesNotRing)
{
    start();
    ASSERT_TRUE(board.ring(1).ok());
    // The line counts as answered from PickUp onwards. The delayed part is deliberately left
    // pending here, and the new ring is refused already.
    status(DispId::PickUp, {std::int16_t(1), std::int32_t(100)});
    EXPECT_TRUE(board.ring(1).reason().contains(QStringLiteral("já está atendida")));
    EXPECT_EQ(events, (std::vector<Event>{event(DispId::OnRingDetected, {1})}));
    EXPECT_EQ(port(1)[QStringLiteral("line")].toString(), QStringLiteral("off-hook"));
}

// Works on a stopped driver and checks neither the id nor the number of arguments: 950 has no name
// here, and the alarm has one argument instead of four. This lets a test send the console events
// it does not expect.
TEST_F(BoardTest, RaiseEventRaisesAnythingAnytime)
{
    board.raiseEvent(DispId(950), {std::int16_t(1), std::int16_t(-2)});
    board.raiseEvent(DispId::OnE1Alarm, {std::int16_t(1)});
    EXPECT_EQ(events, (std::vector<Event>{event(DispId(950), {1, -2}), event(DispId::OnE1Alarm, {1})}));
}

TEST_F(BoardTest, StopHangsUpAndDropsThreadsStartBeginsAfresh)
{
    start();
    status(DispId::CreateE1Thread, ports({1}));
    status(DispId::SetChannelNumber, {std::int16_t(1), QStringLiteral("1133334444")});
    ASSERT_TRUE(board.ring(2).ok());

    status(DispId::StopDriver);
    EXPECT_EQ(port(1)[QStringLiteral("e1Thread")].toBool(), false);
    // Stopping ends calls and threads but leaves the channel number in the report. It is the next
    // start that clears it.
    EXPECT_EQ(port(1)[QStringLiteral("channelNumber")].toString(), QStringLiteral("1133334444"));
    EXPECT_EQ(port(2)[QStringLiteral("line")].toString(), QStringLiteral("idle"));

    // A start reads the configuration again and builds the ports anew, so the board shrinks from 8
    // ports to 3 and nothing set on the old ports survives.
    start("cards = 1\nports_per_card = 3\n");
    EXPECT_EQ(state()[QStringLiteral("ports")].toArray().size(), 3);
    EXPECT_TRUE(port(1)[QStringLiteral("channelNumber")].isNull());
    EXPECT_EQ(status(DispId::PickUp, {std::int16_t(2), std::int32_t(100)}), Status::PortNotRinging);
}

// Works with the driver already running. The helpers hide the argument widths: handles are 32-bit,
// while ports, sizes and modes are 16-bit.
class RoomTest : public BoardTest
{
protected:
    void SetUp() override { start(); }

    // Gives a positive handle, or a negated status on failure. The first argument is the
    // conference type; these tests use 1, and 2 is refused.
    int create(int size = 8) { return status(DispId::CreateConference, {std::int16_t(1), std::int16_t(size)}); }
    int add(int handle, int port)
    {
        return status(DispId::ConferenceAddPort, {std::int32_t(handle), std::int16_t(port)});
    }
    int remove(int handle, int port)
    {
        return status(DispId::ConferenceRemovePort, {std::int32_t(handle), std::int16_t(port)});
    }
    // Modes 2 and 3 are accepted by these tests, 0 and 4 refused. The default serves tests where
    // the mode does not matter.
    int enable(int handle, int port, int mode = 2)
    {
        return status(DispId::ConferenceEnablePort, {std::int32_t(handle), std::int16_t(port), std::int16_t(mode)});
    }
    int disable(int handle, int port)
    {
        return status(DispId::ConferenceDisablePort, {std::int32_t(handle), std::int16_t(port)});
    }
    int destroy(int handle) { return status(DispId::DeleteConference, {std::int16_t(1), std::int32_t(handle)}); }

    // Looks the room up in a fresh report and gives an empty object when there is none, which is
    // how the deletion test recognises a room that is gone.
    QJsonObject room(int handle) const
    {
        // toArray returns the array by value and the loop keeps it alive, so it does not matter
        // that the report it came from is already destroyed.
        for (const QJsonValue &entry : state()[QStringLiteral("rooms")].toArray()) {
            if (entry[QStringLiteral("handle")].toInt() == handle)
                return entry.toObject();
        }
        return {};
    }
    // Builds the expected list. Arrays compare by position, so the order given here counts.
    static QJsonArray list(std::initializer_list<int> values)
    {
        QJsonArray array;
        for (const int value : values)
            array.append(value);
        return array;
    }
};

TEST_F(RoomTest, HandlesArePositiveAndNeverReused)
{
    const int first = create();
    const int second = create();
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    // The newest room is the one deleted, because a handle computed as the highest in use plus one
    // would now be given out again. A console still holding the old handle would then act on the
    // wrong room.
    EXPECT_EQ(destroy(second), 0);
    const int third = create();
    EXPECT_NE(third, second);
    EXPECT_NE(third, first);
    EXPECT_EQ(status(DispId::CreateConference, {std::int16_t(2), std::int16_t(8)}), -Status::BadConferenceType);
    EXPECT_EQ(create(0), -Status::BadRoomSize);
}

TEST_F(RoomTest, MembershipStatuses)
{
    const int handle = create();
    EXPECT_EQ(add(handle, 1), 0);
    EXPECT_EQ(add(handle, 1), Status::AlreadyMember);
    EXPECT_EQ(add(handle, 9), Status::PortOutOfRange);
    // A handle 100 above the only one given out so far cannot belong to a room.
    EXPECT_EQ(add(handle + 100, 2), Status::UnknownRoom);
    EXPECT_EQ(remove(handle, 2), Status::NotMember);
    EXPECT_EQ(enable(handle, 2), Status::NotMember);
    EXPECT_EQ(disable(handle, 2), Status::NotMember);
    // Port 1 is a member of the room, so the mode is the only thing wrong with this call and the
    // next.
    EXPECT_EQ(enable(handle, 1, 0), Status::BadEnableMode);
    EXPECT_EQ(enable(handle, 1, 4), Status::BadEnableMode);
    EXPECT_EQ(enable(handle + 100, 1), Status::UnknownRoom);
    EXPECT_EQ(disable(handle, 0), Status::PortOutOfRange);
    // The handle is valid; the conference type alone makes this fail, and the room is left in
    // place.
    EXPECT_EQ(status(DispId::DeleteConference, {std::int16_t(2), std::int32_t(handle)}), Status::BadConferenceType);
    EXPECT_EQ(destroy(handle + 100), Status::UnknownRoom);
}

TEST_F(RoomTest, MembersStartDisabledAndFollowEnableAndDisable)
{
    const int handle = create();
    add(handle, 3);
    add(handle, 1);
    add(handle, 2);
    // Members are listed in the order they were added, not by port number. Adding 3, 1, 2 makes
    // the difference visible.
    EXPECT_EQ(room(handle)[QStringLiteral("members")].toArray(), list({3, 1, 2}));
    EXPECT_EQ(room(handle)[QStringLiteral("enabled")].toArray(), list({}));

    EXPECT_EQ(enable(handle, 1, 2), 0);
    EXPECT_EQ(enable(handle, 2, 3), 0);
    EXPECT_EQ(room(handle)[QStringLiteral("enabled")].toArray(), list({1, 2}));
    // Modes are kept under the port number as text, so key "2" holds the mode 3 given to port 2.
    EXPECT_EQ(room(handle)[QStringLiteral("modes")].toObject()[QStringLiteral("2")].toInt(), 3);

    EXPECT_EQ(disable(handle, 1), 0);
    // Disabling a member that is already disabled succeeds, unlike disabling a port that is not in
    // the room, which gives NotMember.
    EXPECT_EQ(disable(handle, 1), 0);
    EXPECT_EQ(room(handle)[QStringLiteral("enabled")].toArray(), list({2}));
}

TEST_F(RoomTest, RemovingDisablesAndReaddingStartsDisabled)
{
    const int handle = create();
    add(handle, 5);
    enable(handle, 5);
    EXPECT_EQ(remove(handle, 5), 0);
    EXPECT_EQ(remove(handle, 5), Status::NotMember);
    EXPECT_EQ(add(handle, 5), 0);
    // Leaving the room forgets that the port was enabled, so the console has to enable it again
    // after adding it back.
    EXPECT_EQ(room(handle)[QStringLiteral("enabled")].toArray(), list({}));
}

// Enabling belongs to the pair of room and port. Port 7 is in both rooms but is enabled in the
// second alone.
TEST_F(RoomTest, APortMayBelongToSeveralRooms)
{
    const int first = create();
    const int second = create();
    EXPECT_EQ(add(first, 7), 0);
    EXPECT_EQ(add(second, 7), 0);
    enable(second, 7);
    EXPECT_EQ(room(first)[QStringLiteral("enabled")].toArray(), list({}));
    EXPECT_EQ(room(second)[QStringLiteral("enabled")].toArray(), list({7}));
}

TEST_F(RoomTest, ARoomHoldsTheSizeItWasCreatedWith)
{
    const int handle = create(2);
    EXPECT_EQ(add(handle, 1), 0);
    EXPECT_EQ(add(handle, 2), 0);
    // The limit is the size asked for at creation, here 2, and it counts members whether enabled
    // or not: neither of the first two was enabled.
    EXPECT_EQ(add(handle, 3), Status::RoomFull);
}

TEST_F(RoomTest, DeletingReleasesTheMembers)
{
    const int handle = create();
    add(handle, 1);
    EXPECT_EQ(destroy(handle), 0);
    EXPECT_TRUE(room(handle).isEmpty());
    EXPECT_EQ(add(handle, 1), Status::UnknownRoom);
    EXPECT_EQ(add(create(), 1), 0);
}

// Unlike ports, which are rebuilt at each start, rooms keep their members and enabled state over a
// stop. The console cannot touch them until the driver runs again.
TEST_F(RoomTest, RoomsOutliveAStopAndWaitForTheDriver)
{
    const int handle = create();
    add(handle, 1);
    enable(handle, 1);
    status(DispId::StopDriver);

    EXPECT_EQ(add(handle, 2), Status::NotStarted);
    EXPECT_EQ(remove(handle, 1), Status::NotStarted);
    EXPECT_EQ(enable(handle, 1), Status::NotStarted);
    // Mode 9 is invalid as well, but the stopped driver is reported first.
    EXPECT_EQ(enable(handle, 1, 9), Status::NotStarted);
    EXPECT_EQ(disable(handle, 1), Status::NotStarted);
    EXPECT_EQ(destroy(handle), Status::NotStarted);
    EXPECT_EQ(create(), -Status::NotStarted);
    EXPECT_EQ(room(handle)[QStringLiteral("members")].toArray(), list({1}));

    start();
    EXPECT_EQ(room(handle)[QStringLiteral("enabled")].toArray(), list({1}));
    // The handle counter goes on across a restart; starting it over could repeat the handle of a
    // room that still exists.
    EXPECT_GT(create(), handle);
}

TEST_F(BoardTest, FailReturnsItsStatusWithoutRunning)
{
    start();
    ASSERT_TRUE(board.ring(1).ok());
    // Scripts the next two PickUp calls to answer -1. The line must still be ringing afterwards,
    // which shows that the operation never ran, and the third call works normally.
    dispatch.failNext(DispId::PickUp, -1, 2);
    EXPECT_EQ(status(DispId::PickUp, {std::int16_t(1), std::int32_t(100)}), -1);
    EXPECT_EQ(status(DispId::PickUp, {std::int16_t(1), std::int32_t(100)}), -1);
    EXPECT_EQ(port(1)[QStringLiteral("line")].toString(), QStringLiteral("ringing"));
    EXPECT_EQ(status(DispId::PickUp, {std::int16_t(1), std::int32_t(100)}), 0);
}

TEST_F(BoardTest, FailedCreationMakesNoRoom)
{
    start();
    dispatch.failNext(DispId::CreateConference, 0, 1);
    const Variant handle = dispatch.invoke(DispId::CreateConference, {std::int16_t(1), std::int16_t(8)});
    // Read with std::get to check the type as well: a scripted answer must be the same 32-bit
    // integer that a real handle is, or the console would see a difference.
    EXPECT_EQ(std::get<std::int32_t>(handle), 0);
    EXPECT_TRUE(state()[QStringLiteral("rooms")].toArray().isEmpty());
}

TEST_F(BoardTest, RefuseThrowsAndIsTraced)
{
    start();
    dispatch.refuseNext(DispId::HangUp, 1);
    try {
        dispatch.invoke(DispId::HangUp, ports({3}));
        // Reached only if nothing was thrown. Without it, a call that returned normally would pass
        // unnoticed.
        FAIL() << "the refused call returned";
    } catch (const TarvikLib::ControlCallError &error) {
        EXPECT_TRUE(QString::fromStdString(error.what()).contains(QStringLiteral("HangUp"))) << error.what();
    }
    EXPECT_EQ(dispatch.calls().last(), QStringLiteral("HangUp(3) raised"));
    // The refusal was for one call, so the same call now goes through.
    EXPECT_EQ(status(DispId::HangUp, ports({3})), 0);
}

// Outcomes queue up per operation: StartDriver answers 7, then throws, then really starts. The 9
// meant for StopDriver does not disturb that order, and the entry with count 0 adds nothing, or
// the third start would answer 8.
TEST_F(BoardTest, ScriptedOutcomesComeInOrderPerOperation)
{
    dispatch.failNext(DispId::StartDriver, 7, 1);
    dispatch.refuseNext(DispId::StartDriver, 1);
    dispatch.failNext(DispId::StopDriver, 9, 1);
    dispatch.failNext(DispId::StartDriver, 8, 0);

    EXPECT_EQ(status(DispId::StartDriver), 7);
    EXPECT_THROW(dispatch.invoke(DispId::StartDriver, {}), TarvikLib::ControlCallError);
    EXPECT_EQ(status(DispId::StartDriver), 0);
    EXPECT_EQ(status(DispId::StopDriver), 9);
    // The scripted 9 did not stop the driver. This call does, and answers 0 instead of NotStarted.
    EXPECT_EQ(status(DispId::StopDriver), 0);
}

TEST_F(BoardTest, ClearDropsWhatIsPending)
{
    dispatch.refuseNext(DispId::StartDriver, 3);
    dispatch.failNext(DispId::DriverEnabled, 1, 1);
    dispatch.clearPending();
    // Three refusals were pending, so this start would throw if any of them had survived the
    // clearing.
    EXPECT_EQ(status(DispId::StartDriver), 0);
    EXPECT_TRUE(std::get<bool>(dispatch.getProperty(DispId::DriverEnabled)));
}

TEST_F(BoardTest, PropertiesCanBeScriptedToo)
{
    dispatch.refuseNext(DispId::DriverEnabled, 1);
    EXPECT_THROW(dispatch.getProperty(DispId::DriverEnabled), TarvikLib::ControlCallError);
    dispatch.failNext(DispId::DriverEnabled, 1, 1);
    // The driver is stopped, so true can only come from the scripted 1, converted to the bool this
    // property answers with.
    EXPECT_TRUE(std::get<bool>(dispatch.getProperty(DispId::DriverEnabled)));
    dispatch.refuseNext(DispId::ConfigPath, 1);
    EXPECT_THROW(dispatch.setProperty(DispId::ConfigPath, QStringLiteral("/x")), TarvikLib::ControlCallError);
    EXPECT_EQ(dispatch.calls(),
              QStringList({QStringLiteral("DriverEnabled raised"), QStringLiteral("DriverEnabled = true"),
                           QStringLiteral("ConfigPath := \"/x\" raised")}));
}

TEST_F(BoardTest, TraceShowsEveryCallAsTheConsoleMadeIt)
{
    TextBuffer buffer{};
    dispatch.setProperty(DispId::ConfigPath, QStringLiteral("c:\\Arquivos de programas\\Tarvik4"));
    dispatch.invoke(DispId::StartDriver, {});
    dispatch.getProperty(DispId::DriverEnabled);
    dispatch.invoke(DispId::GetVersion, {std::ref(buffer), std::int16_t(0)});
    dispatch.invoke(DispId::GetErrorMessage, {std::int16_t(0), std::ref(buffer)});
    // The quote and the line break are there to be escaped, so that a traced call stays on one
    // line and its text arguments remain readable.
    dispatch.invoke(DispId::SetChannelNumber, {std::int16_t(1), QStringLiteral("11\"33\n")});
    dispatch.invoke(DispId::CreateConference, {std::int16_t(1), std::int16_t(60)});
    dispatch.invoke(DispId::ConferenceAddPort, {std::int32_t(1), std::int16_t(5)});
    dispatch.invoke(DispId::PickUp, {std::int16_t(3), std::int32_t(100)});
    // A ring is not a call by the console, so the trace expected below has no line for it.
    ASSERT_TRUE(board.ring(4).ok());

    // Writing a property is shown with ":=", reading one with "=". A caller's buffer appears as
    // the word "buffer", and GetErrorMessage has no result to show. The 1107 is the status for a
    // port that is not ringing, as port 3 is not.
    EXPECT_EQ(dispatch.calls(),
              QStringList({
                  QStringLiteral("ConfigPath := \"c:\\\\Arquivos de programas\\\\Tarvik4\""),
                  QStringLiteral("StartDriver() = 0"),
                  QStringLiteral("DriverEnabled = true"),
                  QStringLiteral("GetVersion(buffer, 0) = 0"),
                  QStringLiteral("GetErrorMessage(0, buffer)"),
                  QStringLiteral("SetChannelNumber(1, \"11\\\"33\\n\") = 0"),
                  QStringLiteral("CreateConference(1, 60) = 1"),
                  QStringLiteral("ConferenceAddPort(1, 5) = 0"),
                  QStringLiteral("PickUp(3, 100) = 1107"),
              }));
    dispatch.clearCalls();
    EXPECT_TRUE(dispatch.calls().isEmpty());
}

TEST(CallTrace, KeepsOnlyTheLatestCalls)
{
    TarvikBoard::CallTrace trace;
    // Adds one line more than fits, "0" up to the capacity. The oldest, "0", is dropped, so the
    // first line left is "1".
    for (std::size_t i = 0; i <= TarvikBoard::CallTrace::Capacity; ++i)
        trace.add(QString::number(i));
    const QStringList lines = trace.lines();
    ASSERT_EQ(static_cast<std::size_t>(lines.size()), TarvikBoard::CallTrace::Capacity);
    EXPECT_EQ(lines.first(), QStringLiteral("1"));
    EXPECT_EQ(lines.last(), QString::number(TarvikBoard::CallTrace::Capacity));
}

TEST(BufferText, IsWindows1252AndAlwaysTerminated)
{
    TextBuffer buffer;
    // The euro sign and the curly quotes have bytes of their own below 0xA0, namely 0x80, 0x93 and
    // 0x94. The check mark has none and becomes a question mark.
    TarvikBoard::writeBufferText(buffer, QStringLiteral("não € “x” ✓"));
    EXPECT_EQ(TarvikLib::bufferText(buffer), QByteArray("n\xE3o \x80 \x93x\x94 ?"));

    buffer.fill('x');
    TarvikBoard::writeBufferText(buffer, QString(300, u'a'));
    // 300 characters are cut to 255, since the last of the 256 bytes is kept for the terminator.
    EXPECT_EQ(TarvikLib::bufferText(buffer), QByteArray(255, 'a'));

    // The buffer still holds the long text from before. The terminator right after "ok" is what
    // hides the rest of it.
    TarvikBoard::writeBufferText(buffer, QStringLiteral("ok"));
    EXPECT_EQ(TarvikLib::bufferText(buffer), QByteArray("ok"));
}

TEST_F(BoardTest, StateBeforeAnyStartIsTheBuiltInBoard)
{
    const QByteArray json = board.stateJson();
    // The report is a single line, so a reader that works line by line can take it whole.
    EXPECT_FALSE(json.contains('\n'));
    const QJsonObject report = state();
    EXPECT_EQ(report[QStringLiteral("driver")].toString(), QStringLiteral("off"));
    EXPECT_EQ(report[QStringLiteral("config")][QStringLiteral("source")].toString(), QStringLiteral("built-in"));
    // Before a configuration file is read, the report already describes a complete board of two
    // cards and 60 ports, with the driver off.
    EXPECT_EQ(report[QStringLiteral("ports")].toArray().size(), 60);
    EXPECT_EQ(report[QStringLiteral("cards")].toArray().size(), 2);
    EXPECT_TRUE(report[QStringLiteral("rooms")].toArray().isEmpty());
}

TEST_F(BoardTest, StateShowsWhatTheConsoleSetUp)
{
    start();
    status(DispId::CreateE1Thread, ports({1}));
    status(DispId::SetCardOptionA, ports({1, 1}));
    status(DispId::SetCardOptionB, ports({1, 2}));
    status(DispId::SetChannelParameter, {std::int16_t(2), std::int16_t(10), std::int32_t(1)});
    status(DispId::SetChannelParameter, {std::int16_t(2), std::int16_t(7), std::int32_t(4)});
    status(DispId::SetChannelNumber, {std::int16_t(2), QStringLiteral("1133334444")});
    ASSERT_TRUE(board.ring(3).ok());
    const int handle = status(DispId::CreateConference, {std::int16_t(1), std::int16_t(8)});
    // Port 2 joins before port 1 and only port 1 is enabled, so the report must show members 2, 1
    // and enabled 1.
    status(DispId::ConferenceAddPort, {std::int32_t(handle), std::int16_t(2)});
    status(DispId::ConferenceAddPort, {std::int32_t(handle), std::int16_t(1)});
    status(DispId::ConferenceEnablePort, {std::int32_t(handle), std::int16_t(1), std::int16_t(2)});

    const QJsonObject report = state();
    EXPECT_EQ(report[QStringLiteral("driver")].toString(), QStringLiteral("on"));
    EXPECT_EQ(report[QStringLiteral("config")][QStringLiteral("source")].toString(), QStringLiteral("file"));
    EXPECT_EQ(report[QStringLiteral("config")][QStringLiteral("file")].toString(),
              scratch.filePath(QStringLiteral("tarvik.conf")));
    EXPECT_EQ(report[QStringLiteral("pickupDelayMs")].toInt(), 20);

    const QJsonArray cards = report[QStringLiteral("cards")].toArray();
    ASSERT_EQ(cards.size(), 2);
    // Compares the whole object, so a key added to the card's report has to be added here too.
    EXPECT_EQ(cards[0].toObject(),
              (QJsonObject{{QStringLiteral("card"), 1},
                           {QStringLiteral("type"), QStringLiteral("e1")},
                           {QStringLiteral("optionA"), 1},
                           {QStringLiteral("optionB"), 2}}));
    EXPECT_EQ(cards[1][QStringLiteral("type")].toString(), QStringLiteral("fxo"));
    // Card 2 was given no options, and the report says null rather than a number the console never
    // set.
    EXPECT_TRUE(cards[1][QStringLiteral("optionA")].isNull());

    ASSERT_EQ(report[QStringLiteral("ports")].toArray().size(), 8);
    EXPECT_TRUE(port(1)[QStringLiteral("e1Thread")].toBool());
    EXPECT_FALSE(port(2)[QStringLiteral("e1Thread")].toBool());
    EXPECT_EQ(port(2)[QStringLiteral("channelNumber")].toString(), QStringLiteral("1133334444"));
    // Parameter numbers become text keys. Objects compare by key, so the order in which 10 and 7
    // were set does not matter.
    EXPECT_EQ(port(2)[QStringLiteral("parameters")].toObject(),
              (QJsonObject{{QStringLiteral("10"), 1}, {QStringLiteral("7"), 4}}));
    EXPECT_EQ(port(3)[QStringLiteral("line")].toString(), QStringLiteral("ringing"));
    // With four ports to a card, port 4 is the last on card 1 and port 5 the first on card 2.
    EXPECT_EQ(port(4)[QStringLiteral("card")].toInt(), 1);
    EXPECT_EQ(port(5)[QStringLiteral("card")].toInt(), 2);

    const QJsonArray rooms = report[QStringLiteral("rooms")].toArray();
    ASSERT_EQ(rooms.size(), 1);
    EXPECT_EQ(rooms[0][QStringLiteral("handle")].toInt(), handle);
    EXPECT_EQ(rooms[0][QStringLiteral("members")].toArray(), (QJsonArray{2, 1}));
    EXPECT_EQ(rooms[0][QStringLiteral("enabled")].toArray(), QJsonArray{1});
}

} // namespace
