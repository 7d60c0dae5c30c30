#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The title of the program's own boxes. Not set as the display name, which
    // the window system would append to the window's caption.
    QApplication::setApplicationName(QStringLiteral("Conferência"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
