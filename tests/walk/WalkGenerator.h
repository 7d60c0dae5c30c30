// Chooses a walk's next operator action from its seed and from what the
// model says the window and the board are like: most actions do something,
// some probe what must do nothing. The walk passes through moods that favour
// rooms, members, line events or board trouble for a while, so that long
// stretches reach full rooms, high ports and strings of failures.
#pragma once

#include "ConsoleModel.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <random>
#include <vector>

class WalkGenerator
{
public:
    explicit WalkGenerator(unsigned seed)
        : random(seed)
    { }

    QString next(const ConsoleModel &console)
    {
        if (!queued.isEmpty())
            return queued.takeFirst();
        if (--moodLeft <= 0)
            changeMood();
        return pick(choices(console));
    }

private:
    enum class Mood { Balanced, Rooms, Members, Lines, Trouble };

    struct Choice
    {
        double weight;
        std::function<QString()> make;
    };

    struct Scripting
    {
        const char *operation;
        double weight;
        std::vector<int> statuses;
    };

    void changeMood()
    {
        moodLeft = uniform(40, 120);
        const int roll = uniform(0, 99);
        mood = roll < 40 ? Mood::Balanced
            : roll < 55  ? Mood::Rooms
            : roll < 75  ? Mood::Members
            : roll < 90  ? Mood::Lines
                         : Mood::Trouble;
    }

    double favour(Mood favoured, double factor) const { return mood == favoured ? factor : 1.0; }

    std::vector<Choice> choices(const ConsoleModel &console)
    {
        const bool started = console.driverStarted();
        const bool running = console.boardModel().isRunning();
        const int rooms = int(console.roomHandles().size());
        const int entries = int(console.shownPorts().size());
        const double members = favour(Mood::Members, 2.5);
        const double lines = favour(Mood::Lines, 4) * (running ? 1.0 : 0.1);
        const double trouble = favour(Mood::Trouble, 5);
        // Fewer rooms are made the more there are, except in the mood for rooms, which fills them all.
        const double creating = mood == Mood::Rooms ? 12.0 : 0.5 + 4.0 * (1.0 - rooms / 30.0);
        return {
            {started ? 0.2 : 5.0, [] { return QStringLiteral("click cmdInicializa"); }},
            // A stop scripted to succeed leaves the window idle on a running board, which answers every start
            // with "already started": a start scripted to succeed lets the walk stop the board again.
            {!started && running ? 1.0 : 0.0,
             [this] {
                 queued.append(QStringLiteral("click cmdInicializa"));
                 return QStringLiteral("board: fail StartDriver 0");
             }},
            {started ? 1.2 : 0.2, [] { return QStringLiteral("click cmdFinaliza"); }},
            {0.4, [this] { return configChoice(); }},
            {creating, [] { return QStringLiteral("click cmdCriaConf"); }},
            {1.0 + rooms / 10.0, [] { return QStringLiteral("click cmdDeleteConf"); }},
            {(rooms > 1 ? 4.0 : 0.3) * favour(Mood::Rooms, 2), [this] { return roomKey(); }},
            {4.0 * members, [this, &console] { return spin(console); }},
            {(rooms > 0 ? 6.0 : 0.5) * members, [] { return QStringLiteral("click cmdInserir"); }},
            {entries > 0 ? 5.0 * members : 0.0,
             [this, entries] { return QStringLiteral("click lstPortas %1").arg(uniform(0, entries - 1)); }},
            {entries > 0 ? 1.0 : 0.0,
             [this, entries] { return QStringLiteral("ctrl-click lstPortas %1").arg(uniform(0, entries - 1)); }},
            {3.0 * members, [this, &console] { return onEntry(console, QStringLiteral("click cmdRemover")); }},
            {3.0 * members, [this, &console] { return onEntry(console, QStringLiteral("click cmdHab")); }},
            {3.0 * members, [this, &console] { return onEntry(console, QStringLiteral("click cmdDesab")); }},
            {0.1, [] { return QStringLiteral("click cmdLimpaLog"); }},
            {3.0 * lines, [this, &console] { return board(QStringLiteral("ring %1").arg(ringPort(console))); }},
            {1.5 * lines, [this, &console] { return board(QStringLiteral("hangup %1").arg(hangUpPort(console))); }},
            {1.2 * lines, [this, &console] { return board(digits(console)); }},
            {1.2 * lines, [this, &console] { return board(e1State(console)); }},
            {1.2 * lines, [this, &console] { return board(alarm(console)); }},
            {1.0 * favour(Mood::Lines, 3), [this, &console] { return board(raise(console)); }},
            {1.2 * trouble, [this] { return board(fail()); }},
            {0.8 * trouble, [this] { return board(refuse()); }},
            {0.15, [] { return QStringLiteral("board: clear"); }},
        };
    }

    QString pick(const std::vector<Choice> &all)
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
        return all.front().make();
    }

    static QString board(const QString &command) { return QStringLiteral("board: ") + command; }

    // Mostly picks an entry first, as an operator does; now and then clicks with none picked.
    QString onEntry(const ConsoleModel &console, const QString &click)
    {
        const int entries = int(console.shownPorts().size());
        if (entries == 0 || console.selectedEntry() >= 0 || uniform(0, 9) < 3)
            return click;
        queued.append(click);
        return QStringLiteral("click lstPortas %1").arg(uniform(0, entries - 1));
    }

    QString configChoice()
    {
        const int roll = uniform(0, 99);
        const char *name = roll < 60 ? "main" : roll < 80 ? "small" : roll < 92 ? "broken" : "missing";
        return QStringLiteral("config %1").arg(QLatin1String(name));
    }

    QString roomKey()
    {
        const int roll = uniform(0, 9);
        const char *key = roll < 4 ? "Down" : roll < 8 ? "Up" : roll < 9 ? "Home" : "End";
        return QStringLiteral("key %1 cboRes").arg(QLatin1String(key));
    }

    // Steps towards a port picked at random, now and then in a burst, so that the port moves far.
    QString spin(const ConsoleModel &console)
    {
        const bool up = uniform(ConsoleModel::firstPort, ConsoleModel::lastPort) > console.portText().toInt();
        const bool byKey = uniform(0, 1) == 1;
        const QString step = byKey ? QStringLiteral("key %1 txtPorta").arg(up ? u"Up" : u"Down")
                                   : QStringLiteral("spin %1").arg(up ? u"up" : u"down");
        for (int extra = uniform(0, 9) < 8 ? 0 : uniform(1, 12); extra > 0; --extra)
            queued.append(step);
        return step;
    }

    // Mostly a port that can ring now; sometimes one the board must refuse.
    int ringPort(const ConsoleModel &console)
    {
        return linePort(console, [](BoardModel::Line line) { return line != BoardModel::Line::OffHook; });
    }

    int hangUpPort(const ConsoleModel &console)
    {
        return linePort(console, [](BoardModel::Line line) { return line != BoardModel::Line::Idle; });
    }

    int linePort(const ConsoleModel &console, const std::function<bool(BoardModel::Line)> &fits)
    {
        const std::vector<BoardModel::Port> &ports = console.boardModel().portList();
        const int count = int(ports.size());
        if (uniform(0, 9) == 0)
            return uniform(0, 1) == 0 ? 0 : count + 1;
        std::vector<int> fitting;
        for (int port = 1; port <= count; ++port) {
            if (fits(ports[std::size_t(port - 1)].line))
                fitting.push_back(port);
        }
        if (fitting.empty() || uniform(0, 9) == 0)
            return uniform(1, std::max(count, 1));
        return fitting[std::size_t(uniform(0, int(fitting.size()) - 1))];
    }

    int anyPort(const ConsoleModel &console)
    {
        const int count = console.boardModel().config().portCount();
        return uniform(0, 19) == 0 ? oneOf({0, -1, count + 1}) : uniform(1, count);
    }

    QString digits(const ConsoleModel &console)
    {
        static const QString tones = QStringLiteral("0123456789*#ABCD");
        QString text;
        for (int length = uniform(1, 4); length > 0; --length)
            text.append(tones[uniform(0, int(tones.size()) - 1)]);
        return QStringLiteral("digits %1 %2").arg(anyPort(console)).arg(text);
    }

    QString e1State(const ConsoleModel &console)
    {
        const int state = uniform(0, 9) == 0 ? uniform(-32768, 32767) : uniform(4105, 4121);
        return QStringLiteral("e1state %1 %2").arg(anyPort(console)).arg(state);
    }

    QString alarm(const ConsoleModel &console)
    {
        const int cards = console.boardModel().config().cards;
        const int card = uniform(0, 19) == 0 ? oneOf({0, cards + 1}) : uniform(1, cards);
        return QStringLiteral("alarm %1 %2 %3 %4")
            .arg(card)
            .arg(uniform(0, 3))
            .arg(oneOf({0, 1, 2, 3, 4, 6, 8, 16, 32, 64, 128, 256, -1}))
            .arg(oneOf({0, 1, 1, 2, -1}));
    }

    // Any event with any 16-bit arguments, also too few of them or one the console ignores.
    QString raise(const ConsoleModel &console)
    {
        const int port = uniform(0, 4) == 0 ? oneOf({0, -1, -32768, 32767}) : anyPort(console);
        switch (uniform(0, 9)) {
        case 0:
        case 1:
            return QStringLiteral("raise OnRingDetected %1").arg(port);
        case 2:
            return QStringLiteral("raise OnAfterPickup %1").arg(port);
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
        case 7:
            return QStringLiteral("raise OnDigitDetected %1").arg(port);
        case 8:
            return QStringLiteral("raise OnE1Alarm 1 2 4");
        default:
            return QStringLiteral("raise %1 %2").arg(oneOf({902, 905, 950, 0, -1})).arg(port);
        }
    }

    // Counts stay small: a huge one would make a single start call the board tens of thousands of times.
    const std::vector<Scripting> &scriptable() const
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

    const Scripting &scriptedOperation()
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

    int scriptedCount() { return uniform(0, 9) < 8 ? 1 : uniform(2, 3); }

    QString fail()
    {
        const Scripting &operation = scriptedOperation();
        const int status = operation.statuses[std::size_t(uniform(0, int(operation.statuses.size()) - 1))];
        const int count = scriptedCount();
        const QString command = QStringLiteral("fail %1 %2").arg(QLatin1String(operation.operation)).arg(status);
        return count == 1 ? command : command + QStringLiteral(" %1").arg(count);
    }

    QString refuse()
    {
        // Besides the operations, the two calls that only a start makes without a status of their own.
        const int roll = uniform(0, 9);
        const QString operation = roll == 0 ? QStringLiteral("ConfigPath")
            : roll == 1                     ? QStringLiteral("GetErrorMessage")
                                            : QLatin1String(scriptedOperation().operation);
        const int count = scriptedCount();
        const QString command = QStringLiteral("refuse %1").arg(operation);
        return count == 1 ? command : command + QStringLiteral(" %1").arg(count);
    }

    int uniform(int least, int most) { return std::uniform_int_distribution<int>(least, most)(random); }

    int oneOf(std::initializer_list<int> values) { return *(values.begin() + uniform(0, int(values.size()) - 1)); }

    std::mt19937 random;
    Mood mood = Mood::Balanced;
    int moodLeft = 0;
    QStringList queued;
};
