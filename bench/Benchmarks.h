// The console's benchmarks. Each measures the console and a baseline in the
// same run and reports their ratio.
#pragma once

#include <QString>

struct Measurement
{
    QString name;
    QString unit;
    double console = 0;
    double baseline = 0;
    // The ratio console / baseline must not exceed this (for responsiveness,
    // the console's own figure must stay under it, in its unit).
    double target = 0;
    bool absoluteTarget = false;

    double ratio() const { return baseline > 0 ? console / baseline : 0; }
    bool met() const { return absoluteTarget ? console < target : ratio() <= target; }
};

Measurement measureStormThroughput(const QString &socketPath, int events);
Measurement measureResponsiveness(const QString &socketPath, int rate, int seconds);
Measurement measureMemory(int lines);
Measurement measureMemoryLineByLine(int lines);
Measurement measureMemoryAtCap(int lines);
Measurement measureStartUp(const QString &program, int runs);

// The child side of the start-up benchmark: "console" or "bare".
int runStartUpChild(const QString &kind);
