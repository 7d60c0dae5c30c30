// A storm: the board itself raises a mix of line events (rings, digits, E1
// state changes and now and then an alarm) at a steady rate, for load tests
// of the console, on the thread it lives on, the board's. While the driver
// runs, rings and ends of call go through the board's lines, so that the
// console's pickups succeed: a ring comes only to an idle line, a call ends
// only where there is one, and where a line would not have the event a digit
// takes its place. While the driver is stopped every event goes out as drawn,
// since benchmarks start storms as soon as the window opens.
#pragma once

#include "TarvikContract.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <random>

namespace TarvikBoard {
class Board;
} // namespace TarvikBoard

namespace TarvikSim {

class SimStorm : public QObject
{
    Q_OBJECT

public:
    using EventRaiser = std::function<void(TarvikLib::DispId, const TarvikLib::VariantList &)>;

    static constexpr int MinRate = 1;
    static constexpr int MaxRate = 100000;
    static constexpr int MinSeconds = 1;
    static constexpr int MaxSeconds = 3600;
    // The console queues and logs every event: a storm's total is bounded so
    // that its memory is.
    static constexpr qint64 MaxEvents = 1000000;

    explicit SimStorm(EventRaiser raise, QObject *parent = nullptr);

    // Raises rate * seconds events (at most MaxEvents) on the board's ports
    // first..last, spread over the given seconds; replaces a storm that is
    // still running. The board must outlive the storm.
    void start(TarvikBoard::Board &board, int rate, int seconds, int firstPort, int lastPort);
    void stop();
    bool isRunning() const;

signals:
    void finished();

private:
    void raiseDue();
    void raiseOne();
    void raiseDigit(std::int16_t port);

    EventRaiser raise;
    TarvikBoard::Board *board = nullptr;
    QTimer pacer;
    QElapsedTimer clock;
    std::minstd_rand generator;
    std::uniform_int_distribution<int> portPick;
    qint64 rate = 0;
    qint64 total = 0;
    qint64 raised = 0;
};

} // namespace TarvikSim
