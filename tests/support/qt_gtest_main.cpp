#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char *argv[])
{
    // Each test program's simulated boards listen in a directory of its own;
    // a short one, since a socket's path must fit in 108 bytes.
    QTemporaryDir socketDir(QDir::tempPath() + QStringLiteral("/tarvik-test-XXXXXX"));
    if (!socketDir.isValid())
        qFatal("Cannot create a directory for the board's socket: %s", qPrintable(socketDir.errorString()));
    qputenv("TARVIK_SIM_SOCKET", QFile::encodeName(socketDir.filePath(QStringLiteral("board.sock"))));

    QApplication app(argc, argv);
    // The title of the program's own boxes. Not set as the display name, which
    // the window system would append to the window's caption.
    QApplication::setApplicationName(QStringLiteral("Conferência"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
