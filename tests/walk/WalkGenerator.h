// Chooses a walk's next operator action from its seed and from what the
// window and the board show: most actions do something, some probe what must
// do nothing. The walk passes through moods that favour rooms, members, line
// events or board trouble for a while, so that long stretches reach full
// rooms, high ports and strings of failures.
#pragma once

#include "WalkState.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <random>
#include <vector>

class WalkGenerator
{
public:
    explicit WalkGenerator(unsigned seed);

    QString next(const WalkState &state);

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

    void changeMood();
    double favour(Mood favoured, double factor) const { return mood == favoured ? factor : 1.0; }
    std::vector<Choice> choices(const WalkState &state);
    QString pick(const std::vector<Choice> &all);
    static QString board(const QString &command) { return QStringLiteral("board: ") + command; }

    // Mostly picks an entry first, as an operator does; now and then clicks with none picked.
    QString onEntry(const WalkState &state, const QString &click);
    QString configChoice();
    QString roomKey();

    // Steps towards a port picked at random, now and then in a burst, so that the port moves far.
    QString spin(const WalkState &state);

    // Mostly a port that can ring now; sometimes one the board must refuse.
    int ringPort(const WalkState &state);
    int hangUpPort(const WalkState &state);
    int linePort(const WalkState &state, const std::function<bool(const QString &)> &fits);
    int anyPort(const WalkState &state);
    QString digits(const WalkState &state);
    QString e1State(const WalkState &state);
    QString alarm(const WalkState &state);

    // Any event with any 16-bit arguments, also too few of them or one the console ignores.
    QString raise(const WalkState &state);

    // Counts stay small: a huge one would make a single start call the board tens of thousands of times.
    const std::vector<Scripting> &scriptable() const;
    const Scripting &scriptedOperation();
    int scriptedCount() { return uniform(0, 9) < 8 ? 1 : uniform(2, 3); }
    QString fail();
    QString refuse();

    int uniform(int least, int most) { return std::uniform_int_distribution<int>(least, most)(random); }
    int oneOf(std::initializer_list<int> values) { return *(values.begin() + uniform(0, int(values.size()) - 1)); }

    std::mt19937 random;
    Mood mood = Mood::Balanced;
    int moodLeft = 0;
    QStringList queued;
};
