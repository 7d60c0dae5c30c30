/*
 * Checks which path locateReadMe returns when Leiame.txt lies in the data directory, in both
 * places or nowhere, using real empty files under a temporary prefix that each test gets anew.
 */
#include "ReadMeLocation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A tree laid out like an installation: PREFIX/bin and PREFIX/share/conferencia.
class ReadMeLocationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prefix.isValid());
        ASSERT_TRUE(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
        ASSERT_TRUE(QDir(prefix.path()).mkpath(QStringLiteral("share/conferencia")));
    }

    QString path(const QString &relative) const { return prefix.filePath(relative); }

    static void create(const QString &file)
    {
        QFile readMe(file);
        ASSERT_TRUE(readMe.open(QIODevice::WriteOnly)) << file.toStdString();
    }

    // The data directory is given relative to bin, so a plain join would leave "bin/../share" in
    // the result and fail the first test's comparison.
    QString locate() const { return locateReadMe(path(QStringLiteral("bin")), QStringLiteral("../share/conferencia")); }

    QTemporaryDir prefix;
};

TEST_F(ReadMeLocationTest, InstalledTheDataDirectoryCopyIsFoundByItsCleanPath)
{
    create(path(QStringLiteral("share/conferencia/Leiame.txt")));
    EXPECT_EQ(locate(), path(QStringLiteral("share/conferencia/Leiame.txt")));
}

TEST_F(ReadMeLocationTest, InABuildTreeTheCopyBesideTheExecutableComesFirst)
{
    create(path(QStringLiteral("bin/Leiame.txt")));
    create(path(QStringLiteral("share/conferencia/Leiame.txt")));
    EXPECT_EQ(locate(), path(QStringLiteral("bin/Leiame.txt")));
}

// No file is created here, so the result is a path to a file that does not exist.
TEST_F(ReadMeLocationTest, WithNoCopyTheFileBesideTheExecutableIsNamed)
{
    EXPECT_EQ(locate(), path(QStringLiteral("bin/Leiame.txt")));
}

} // namespace
