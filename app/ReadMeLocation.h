// Where the operator's procedures (Leiame.txt) are: beside the executable in a
// build tree, in the data directory of an installed tree.
#pragma once

#include <QString>

// The first of EXE_DIR/Leiame.txt and EXE_DIR/DATA_DIR/Leiame.txt that exists,
// where DATA_DIR is the data directory relative to the executable's directory.
// When neither exists, EXE_DIR/Leiame.txt: opening it then names the file the
// build tree expects.
QString locateReadMe(const QString &executableDir, const QString &dataDirFromExecutable);

// locateReadMe for this program, with the data directory it is installed with.
QString readMePath();
