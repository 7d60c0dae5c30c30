#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("conferencia"));
    QApplication::setApplicationDisplayName(QStringLiteral("Conferência"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
