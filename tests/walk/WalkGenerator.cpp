/*
 * Produces a walk one line at a time by weighted random choice. Each call to next first empties
 * the queue of follow-up actions; otherwise it counts down the mood, builds the weighted choices
 * for the given state and lets pick run one of them. All draws come from a single random engine,
 * so adding, removing or reordering a draw changes the rest of the walk that a seed gives. The
 * lines must keep to the forms WalkAction::parse accepts.
 */
#include "WalkGenerator.h"

#include "PortSpinner.h"

WalkGenerator::WalkGenerator(unsigned seed)
    : random(seed)
{ }

QString WalkGenerator::next(const WalkState &state)
{
    // Queued lines go out without a fresh look at the state and don't count towards the mood's
    // length.
    if (!queued.isEmpty())
        return queued.takeFirst();
    // The counter starts at 0, so the first call picks a mood. A mood set to 40 then covers
    // exactly 40 picks: its own call, and 39 more until the counter reaches 0.
    if (--moodLeft <= 0)
        changeMood();
    return pick(choices(state));
}

void WalkGenerator::changeMood()
{
    moodLeft = uniform(40, 120);
    // Out of 100 rolls, 40 give Balanced, 15 Rooms, 20 Members, 15 Lines and 10 Trouble. The same
    // mood may come up twice running.
    const int roll = uniform(0, 99);
    mood = roll < 40 ? Mood::Balanced
        : roll < 55  ? Mood::Rooms
        : roll < 75  ? Mood::Members
        : roll < 90  ? Mood::Lines
                     : Mood::Trouble;
}

// Pairs each possible action with a weight for the current state. The makers run only when picked,
// so those passed over neither draw random numbers nor queue anything. Several hold a reference to
// state, so the list must not outlive it. A weight of 0 rules a choice out, which keeps the entry
// clicks from drawing a row out of an empty list.
std::vector<WalkGenerator::Choice> WalkGenerator::choices(const WalkState &state)
{
    const bool started = state.stopEnabled;
    const bool running = state.boardRunning;
    const int rooms = int(state.rooms.size());
    const int entries = int(state.shownPorts.size());
    const double members = favour(Mood::Members, 2.5);
    // In the mood for lines, ring weighs 3 * 4 = 12 on a running board but only 1.2 on a stopped
    // one, so line events still reach a stopped board now and then.
    const double lines = favour(Mood::Lines, 4) * (running ? 1.0 : 0.1);
    const double trouble = favour(Mood::Trouble, 5);
    // Fewer rooms are made the more there are, except in the mood for rooms, which fills them all.
    const double creating = mood == Mood::Rooms ? 12.0 : 0.5 + 4.0 * (1.0 - rooms / 30.0);
    return {
        {started ? 0.2 : 5.0, [] { return QStringLiteral("click cmdInicializa"); }},
        // A stop that failed leaves the window idle on a running board, which answers every start with
        // "already started": a start scripted to succeed lets the walk stop the board again.
        {!started && running ? 1.0 : 0.0,
         [this] {
             // Queued so that it follows the board command returned below; the next call to next
             // hands it out.
             queued.append(QStringLiteral("click cmdInicializa"));
             return QStringLiteral("board: fail StartDriver 0");
         }},
        {started ? 1.2 : 0.2, [] { return QStringLiteral("click cmdFinaliza"); }},
        {0.4, [this] { return configChoice(); }},
        {creating, [] { return QStringLiteral("click cmdCriaConf"); }},
        {1.0 + rooms / 10.0, [] { return QStringLiteral("click cmdDeleteConf"); }},
        {(rooms > 1 ? 4.0 : 0.3) * favour(Mood::Rooms, 2), [this] { return roomKey(); }},
        {4.0 * members, [this, &state] { return spin(state); }},
        {(rooms > 0 ? 6.0 : 0.5) * members, [] { return QStringLiteral("click cmdInserir"); }},
        {entries > 0 ? 5.0 * members : 0.0,
         [this, entries] { return QStringLiteral("click lstPortas %1").arg(uniform(0, entries - 1)); }},
        {entries > 0 ? 1.0 : 0.0,
         [this, entries] { return QStringLiteral("ctrl-click lstPortas %1").arg(uniform(0, entries - 1)); }},
        {3.0 * members, [this, &state] { return onEntry(state, QStringLiteral("click cmdRemover")); }},
        {3.0 * members, [this, &state] { return onEntry(state, QStringLiteral("click cmdHab")); }},
        {3.0 * members, [this, &state] { return onEntry(state, QStringLiteral("click cmdDesab")); }},
        {0.1, [] { return QStringLiteral("click cmdLimpaLog"); }},
        {3.0 * lines, [this, &state] { return board(QStringLiteral("ring %1").arg(ringPort(state))); }},
        {1.5 * lines, [this, &state] { return board(QStringLiteral("hangup %1").arg(hangUpPort(state))); }},
        {1.2 * lines, [this, &state] { return board(digits(state)); }},
        {1.2 * lines, [this, &state] { return board(e1State(state)); }},
        {1.2 * lines, [this, &state] { return board(alarm(state)); }},
        {1.0 * favour(Mood::Lines, 3), [this, &state] { return board(raise(state)); }},
        {1.2 * trouble, [this] { return board(fail()); }},
        {0.8 * trouble, [this] { return board(refuse()); }},
        {0.15, [] { return QStringLiteral("board: clear"); }},
    };
}

// Walks down the weights, taking each off the roll until the rest falls inside one. With leading
// weights 5.0, 0.0 and 0.2, a roll of 5.1 leaves 0.1, passes the zero and lands on the third.
QString WalkGenerator::pick(const std::vector<Choice> &all)
{
    double total = 0;
    for (const Choice &choice : all)
        total += choice.weight;
    double roll = std::uniform_real_distribution<double>(0, total)(random);
    for (const Choice &choice : all) {
        if (roll < choice.weight)
            return choice.make();
        roll -= choice.weight;
    }
    // Reached only if rounding leaves the roll at or past the end of the last weight.
    return all.front().make();
}

QString WalkGenerator::onEntry(const WalkState &state, const QString &click)
{
    const int entries = int(state.shownPorts.size());
    // Clicks directly when there is nothing to select, when an entry is already selected, or in 3
    // of 10 remaining cases. Otherwise the entry click goes out now and the button click waits in
    // the queue.
    if (entries == 0 || state.selectedEntry >= 0 || uniform(0, 9) < 3)
        return click;
    queued.append(click);
    return QStringLiteral("click lstPortas %1").arg(uniform(0, entries - 1));
}

QString WalkGenerator::configChoice()
{
    const int roll = uniform(0, 99);
    // These names must match those WalkConfigs lists, as parse takes any word after config.
    const char *name = roll < 60 ? "main" : roll < 80 ? "small" : roll < 92 ? "broken" : "missing";
    return QStringLiteral("config %1").arg(QLatin1String(name));
}

QString WalkGenerator::roomKey()
{
    const int roll = uniform(0, 9);
    const char *key = roll < 4 ? "Down" : roll < 8 ? "Up" : roll < 9 ? "Home" : "End";
    return QStringLiteral("key %1 cboRes").arg(QLatin1String(key));
}

QString WalkGenerator::spin(const WalkState &state)
{
    // Aims at a port drawn from the whole range, so up grows less likely as the shown port rises,
    // and at lastPort the step is down.
    const bool up = uniform(PortSpinner::firstPort, PortSpinner::lastPort) > state.portText.toInt();
    const bool byKey = uniform(0, 1) == 1;
    const QString step = byKey ? QStringLiteral("key %1 txtPorta").arg(up ? u"Up" : u"Down")
                               : QStringLiteral("spin %1").arg(up ? u"up" : u"down");
    // Two times in ten, 1 to 12 copies of the same step are queued, making a run of up to 13 in
    // one direction.
    for (int extra = uniform(0, 9) < 8 ? 0 : uniform(1, 12); extra > 0; --extra)
        queued.append(step);
    return step;
}

int WalkGenerator::ringPort(const WalkState &state)
{
    return linePort(state, [](const QString &line) { return line != u"off-hook"; });
}

int WalkGenerator::hangUpPort(const WalkState &state)
{
    return linePort(state, [](const QString &line) { return line != u"idle"; });
}

// One time in ten the port lies just outside the board: with 8 ports, 0 or 9. Otherwise it is
// mostly one whose line text passes fits, and now and then any port, whatever its line.
int WalkGenerator::linePort(const WalkState &state, const std::function<bool(const QString &)> &fits)
{
    const int count = int(state.portLines.size());
    if (uniform(0, 9) == 0)
        return uniform(0, 1) == 0 ? 0 : count + 1;
    std::vector<int> fitting;
    for (int port = 1; port <= count; ++port) {
        // Ports count from 1, the list from 0.
        if (fits(state.portLines[port - 1]))
            fitting.push_back(port);
    }
    // With no ports at all the range becomes 1 to 1, since uniform needs least to be no greater
    // than most.
    if (fitting.empty() || uniform(0, 9) == 0)
        return uniform(1, std::max(count, 1));
    return fitting[std::size_t(uniform(0, int(fitting.size()) - 1))];
}

int WalkGenerator::anyPort(const WalkState &state)
{
    const int count = int(state.portLines.size());
    return uniform(0, 19) == 0 ? oneOf({0, -1, count + 1}) : uniform(1, count);
}

QString WalkGenerator::digits(const WalkState &state)
{
    static const QString tones = QStringLiteral("0123456789*#ABCD");
    QString text;
    for (int length = uniform(1, 4); length > 0; --length)
        text.append(tones[uniform(0, int(tones.size()) - 1)]);
    return QStringLiteral("digits %1 %2").arg(anyPort(state)).arg(text);
}

QString WalkGenerator::e1State(const WalkState &state)
{
    // Nine times in ten the value stays within 4105 to 4121, both included; otherwise it is any
    // signed 16-bit number.
    const int lineState = uniform(0, 9) == 0 ? uniform(-32768, 32767) : uniform(4105, 4121);
    return QStringLiteral("e1state %1 %2").arg(anyPort(state)).arg(lineState);
}

// The card is mostly one of the board's, and one time in twenty 0 or one past the last. The 1
// listed twice among the final values is drawn two times in five.
QString WalkGenerator::alarm(const WalkState &state)
{
    const int cards = state.cardCount;
    const int card = uniform(0, 19) == 0 ? oneOf({0, cards + 1}) : uniform(1, cards);
    return QStringLiteral("alarm %1 %2 %3 %4")
        .arg(card)
        .arg(uniform(0, 3))
        .arg(oneOf({0, 1, 2, 3, 4, 6, 8, 16, 32, 64, 128, 256, -1}))
        .arg(oneOf({0, 1, 1, 2, -1}));
}

QString WalkGenerator::raise(const WalkState &state)
{
    const int port = uniform(0, 4) == 0 ? oneOf({0, -1, -32768, 32767}) : anyPort(state);
    switch (uniform(0, 9)) {
    case 0:
    case 1:
        return QStringLiteral("raise OnRingDetected %1").arg(port);
    case 2:
        return QStringLiteral("raise OnAfterPickup %1").arg(port);
    // 266 is 256 + 10 and -246 is -256 + 10, so both share their low byte with 10.
    case 3:
    case 4:
        // The line breaks show as their symbols.
        return QStringLiteral("raise OnDigitDetected %1 %2")
            .arg(port)
            .arg(uniform(0, 3) == 0 ? oneOf({10, 13, 266, -246}) : uniform(-32768, 32767));
    case 5:
        return QStringLiteral("raise OnE1StateChange %1 %2").arg(port).arg(uniform(4100, 4125));
    case 6:
        return QStringLiteral("raise OnE1Alarm %1 %2 %3 %4")
            .arg(oneOf({1, 2, -1, 0}))
            .arg(uniform(0, 3))
            .arg(oneOf({1, 2, 4, 8, 16, 32, 64, 128, 0, 6}))
            .arg(oneOf({0, 1, 2, -1}));
    // One argument fewer than the digit event above; the alarm in the next case is likewise one
    // short. Both still parse, since raise needs only an event name.
    case 7:
        return QStringLiteral("raise OnDigitDetected %1").arg(port);
    case 8:
        return QStringLiteral("raise OnE1Alarm 1 2 4");
    // A number stands where the event's name would be.
    default:
        return QStringLiteral("raise %1 %2").arg(oneOf({902, 905, 950, 0, -1})).arg(port);
    }
}

// The table is built on the first call and lives until the program ends, so references into it
// stay valid. Each list of statuses must hold at least one value, because fail draws an index into
// it.
const std::vector<WalkGenerator::Scripting> &WalkGenerator::scriptable() const
{
    static const std::vector<int> statuses = {0, -1, 1, 1104, 1110, 1280, 1282, 1283, 1301, 1303, 32767, -32768};
    static const std::vector<Scripting> all = {
        {"ConferenceAddPort", 3, statuses},
        {"ConferenceRemovePort", 2, statuses},
        {"ConferenceEnablePort", 2, statuses},
        {"ConferenceDisablePort", 2, statuses},
        {"CreateConference", 2, {0, -1, -1308, 2, 7, 32767}},
        {"DeleteConference", 1, statuses},
        {"PickUp", 2, statuses},
        {"HangUp", 1, statuses},
        {"StartDriver", 1, {0, -1, 7, 1101, 1102, 1104}},
        {"StopDriver", 1, statuses},
        {"CreateE1Thread", 1, statuses},
        {"DestroyE1Thread", 1, statuses},
        {"GetPortCount", 1, {0, -1, 2, 3, 61}},
        {"GetCardCount", 0.5, {0, -1, 1, 3}},
        {"SetCardOptionA", 0.3, statuses},
        {"SetChannelParameter", 0.3, statuses},
        {"SetChannelNumber", 0.3, statuses},
    };
    return all;
}

// Draws by weight in the same way as pick. The weights add up to 21.4, so ConferenceAddPort, at 3,
// comes up about one time in seven.
const WalkGenerator::Scripting &WalkGenerator::scriptedOperation()
{
    const std::vector<Scripting> &all = scriptable();
    double total = 0;
    for (const Scripting &each : all)
        total += each.weight;
    double roll = std::uniform_real_distribution<double>(0, total)(random);
    for (const Scripting &each : all) {
        if (roll < each.weight)
            return each;
        roll -= each.weight;
    }
    return all.front();
}

QString WalkGenerator::fail()
{
    const Scripting &operation = scriptedOperation();
    // The status may be 0, so a fail command can also script a success, as the one in choices does
    // for StartDriver.
    const int status = operation.statuses[std::size_t(uniform(0, int(operation.statuses.size()) - 1))];
    const int count = scriptedCount();
    const QString command = QStringLiteral("fail %1 %2").arg(QLatin1String(operation.operation)).arg(status);
    // A count of 1 is left out, so the command has three words or four, the two lengths
    // isBoardCommand accepts.
    return count == 1 ? command : command + QStringLiteral(" %1").arg(count);
}

QString WalkGenerator::refuse()
{
    // Besides the operations, the two calls that only a start makes without a status of their own.
    const int roll = uniform(0, 9);
    // Each of the two extra calls gets one roll in ten; the other eight draw from the weighted
    // table.
    const QString operation = roll == 0 ? QStringLiteral("ConfigPath")
        : roll == 1                     ? QStringLiteral("GetErrorMessage")
                                        : QLatin1String(scriptedOperation().operation);
    const int count = scriptedCount();
    const QString command = QStringLiteral("refuse %1").arg(operation);
    return count == 1 ? command : command + QStringLiteral(" %1").arg(count);
}
