// Where the simulated board's control socket lives; the board and the
// tarvik-sim client resolve it the same way.
#pragma once

#include <QString>

namespace TarvikSim::SocketPath {

struct Location
{
    QString socketPath;
    // The directory the board keeps for itself under the temporary root;
    // empty when the path came from the environment.
    QString privateDirectory;
};

// $TARVIK_SIM_SOCKET, else $XDG_RUNTIME_DIR/tarvik-sim.sock, else
// control.sock inside tarvik-sim-UID under tempRoot.
Location resolve(const QString &tempRoot = QStringLiteral("/tmp"));

// Empty when the directory is ours alone: a real directory (a symbolic link
// is not followed), owned by this user, that nobody else may write to.
// Otherwise why not, in Portuguese.
QString checkPrivateDirectory(const QString &directory);

// Creates the directory with mode 0700 when it is missing, then checks it.
QString preparePrivateDirectory(const QString &directory);

} // namespace TarvikSim::SocketPath
