// The console's command line: one table of options feeds the parser and
// --help.
#pragma once

#include "StatusLogOptions.h"

#include <QProcessEnvironment>
#include <QStringList>

struct CommandLine
{
    StatusLogOptions log;
    // What is wrong with the arguments; the program says it and ends.
    QString error;

    // arguments without the program's name; environment gives
    // XDG_STATE_HOME and HOME, the default folder's.
    static CommandLine parse(const QStringList &arguments, const QProcessEnvironment &environment);
    // --help's, which the program prints before it needs a display.
    static QString helpText();
};
