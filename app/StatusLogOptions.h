// Where the status log is kept and how much of it the window holds.
#pragma once

#include <QString>

struct StatusLogOptions
{
    static constexpr int DefaultKeptDays = 90;
    static constexpr int DefaultWindowLines = 10000;

    // The folder of the daily files; empty keeps no file (the tests' windows).
    QString folder;
    int keptDays = DefaultKeptDays;
    int windowLines = DefaultWindowLines;
};
