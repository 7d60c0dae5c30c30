// The console's command line: one table of options feeds the parser and
// --help. It is read before QApplication, so that a bad argument ends the
// program without a display; Qt's own options are passed over and left to it.
#pragma once

#include "StatusLogOptions.h"

#include <QProcessEnvironment>
#include <QStringList>

struct CommandLine
{
    StatusLogOptions log;
    // --config's path for "Caminho do arquivo de configuração"; null when not given.
    QString configPath;
    // What is wrong with the arguments; the program says it and ends.
    QString error;

    // arguments without the program's name, Qt's options included; environment gives
    // XDG_STATE_HOME and HOME, the default folder's.
    static CommandLine parse(const QStringList &arguments, const QProcessEnvironment &environment);
    // --help's, which the program prints before it needs a display.
    static QString helpText();
};
