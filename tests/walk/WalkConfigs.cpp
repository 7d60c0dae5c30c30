/*
 * Fills a list of names and paths in the constructor and looks names up in it afterwards. An entry
 * made by write is added only after its file could be written.
 */
#include "WalkConfigs.h"

#include <QDir>
#include <QFile>

WalkConfigs::WalkConfigs(const QString &folder)
{
    write(mainName, folder, "cards = 2\nports_per_card = 30\npickup_delay_ms = 0\n");
    write(QStringLiteral("small"), folder, "cards = 2\nports_per_card = 4\ncard.2.type = fxo\npickup_delay_ms = 0\n");
    write(QStringLiteral("broken"), folder, "cards = 2\nports = 8\n");
    // Never written: the built-in board, with its slower pickups.
    configs.push_back({QStringLiteral("missing"), QDir(folder).filePath(QStringLiteral("missing.conf"))});
}

QString WalkConfigs::pathOf(const QString &name) const
{
    for (const Config &config : configs) {
        if (config.name == name)
            return config.path;
    }
    return {};
}

void WalkConfigs::write(const QString &name, const QString &folder, const QByteArray &text)
{
    const QString path = QDir(folder).filePath(name + QStringLiteral(".conf"));
    QFile file(path);
    // Opening does not create the folder, so it must exist already. A short write ends the program
    // just as a failed open does.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        qFatal("cannot write the walk's configuration file %s", qPrintable(path));
    configs.push_back({name, path});
}
