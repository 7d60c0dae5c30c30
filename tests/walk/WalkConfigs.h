// The configuration files an operator may name in txtFirmware during a walk,
// written once to a private folder: a main one and a smaller board, a file
// the board refuses, and a path with no file, where the built-in board serves.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

class WalkConfigs
{
public:
    // The one a walk starts from, and most starts use: quick pickups keep walks fast.
    static inline const QString mainName = QStringLiteral("main");

    explicit WalkConfigs(const QString &folder);

    // Empty for a name not listed.
    QString pathOf(const QString &name) const;

private:
    struct Config
    {
        QString name;
        QString path;
    };

    void write(const QString &name, const QString &folder, const QByteArray &text);

    std::vector<Config> configs;
};
