/*
 * Looks for the text file beside the executable first, then in the data directory, and falls back
 * to the first path when neither exists.
 */
#include "ReadMeLocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const QString ReadMeName = QStringLiteral("Leiame.txt");

} // namespace

QString locateReadMe(const QString &executableDir, const QString &dataDirFromExecutable)
{
    const QDir executable(executableDir);
    const QString beside = executable.filePath(ReadMeName);
    if (QFileInfo::exists(beside))
        return beside;
    // cleanPath folds the "..": /opt/bin with ../share/conferencia gives
    // /opt/share/conferencia/Leiame.txt.
    const QString installed = QDir::cleanPath(executable.filePath(dataDirFromExecutable + u'/' + ReadMeName));
    return QFileInfo::exists(installed) ? installed : beside;
}

QString readMePath()
{
    // Set by the build from the install layout (GNUInstallDirs), e.g. "../share/conferencia".
    return locateReadMe(QCoreApplication::applicationDirPath(), QStringLiteral(CONFERENCIA_DATA_DIR_FROM_BIN));
}
