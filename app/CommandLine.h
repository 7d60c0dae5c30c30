// The console's command line: one table of options feeds the parser and
// --help.
#pragma once

#include "StatusLogOptions.h"

#include <QProcessEnvironment>
#include <QStringList>

struct CommandLine
{
    StatusLogOptions log;
    // Set when the program should print it and end: the help, or what is
    // wrong with the arguments.
    QString help;
    QString error;

    // arguments without the program's name; environment gives
    // XDG_STATE_HOME and HOME, the default folder's.
    static CommandLine parse(const QStringList &arguments, const QProcessEnvironment &environment);
    static QString helpText();
};
