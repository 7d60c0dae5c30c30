// A storm: the board itself raises a mix of line events (rings, digits, E1
// state changes and now and then an alarm) at a steady rate, for load tests
// of the console. It raises them on the thread it lives on, the board's,
// straight to the console and whether or not the driver is started, since
// benchmarks start storms as soon as the window opens.
#pragma once

#include "TarvikContract.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <random>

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

    explicit SimStorm(EventRaiser raise, QObject *parent = nullptr);

    // Raises rate * seconds events on ports first..last, spread over the
    // given seconds; replaces a storm that is still running.
    void start(int rate, int seconds, int firstPort, int lastPort);
    void stop();
    bool isRunning() const;

signals:
    void finished();

private:
    void raiseDue();
    void raiseOne();

    EventRaiser raise;
    QTimer pacer;
    QElapsedTimer clock;
    std::minstd_rand generator;
    std::uniform_int_distribution<int> portPick;
    qint64 rate = 0;
    qint64 total = 0;
    qint64 raised = 0;
};

} // namespace TarvikSim
