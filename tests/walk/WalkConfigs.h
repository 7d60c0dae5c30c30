// The configuration files an operator may name in txtFirmware during a walk,
// written once to a private folder, and the board each must make at start.
#pragma once

#include "BoardConfig.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct WalkBoardSetup
{
    QString name;
    QString path;
    // The board a start builds from it; none when the file is refused.
    std::optional<TarvikBoard::BoardConfig> config;
    // Why the board refuses it, in the board's words.
    QString error;
};

class WalkConfigs
{
public:
    // The one a walk starts from, and most starts use: quick pickups keep walks fast.
    static inline const QString mainName = QStringLiteral("main");

    explicit WalkConfigs(const QString &folder)
    {
        add(QStringLiteral("main"), folder, "cards = 2\nports_per_card = 30\npickup_delay_ms = 0\n", board(2, 30, 0));
        TarvikBoard::BoardConfig small = board(2, 4, 0);
        small.cardTypes = {TarvikBoard::CardType::E1, TarvikBoard::CardType::Fxo};
        add(QStringLiteral("small"), folder, "cards = 2\nports_per_card = 4\ncard.2.type = fxo\npickup_delay_ms = 0\n",
            small);
        add(QStringLiteral("broken"), folder, "cards = 2\nports = 8\n", std::nullopt);
        setups.back().error = QStringLiteral("Configuração inválida em \"%1\", linha 2: chave desconhecida \"ports\" "
                                             "(use cards, ports_per_card, card.N.type ou pickup_delay_ms).")
                                  .arg(setups.back().path);
        // No file there: the built-in board, with its slower pickups.
        setups.push_back({QStringLiteral("missing"),
                          QDir(folder).filePath(QStringLiteral("missing.conf")),
                          TarvikBoard::builtInConfig(QStringLiteral("missing")),
                          {}});
    }

    const WalkBoardSetup *byName(const QString &name) const
    {
        for (const WalkBoardSetup &setup : setups) {
            if (setup.name == name)
                return &setup;
        }
        return nullptr;
    }

    const WalkBoardSetup *byPath(const QString &path) const
    {
        for (const WalkBoardSetup &setup : setups) {
            if (setup.path == path)
                return &setup;
        }
        return nullptr;
    }

    QStringList names() const
    {
        QStringList all;
        for (const WalkBoardSetup &setup : setups)
            all.append(setup.name);
        return all;
    }

private:
    static TarvikBoard::BoardConfig board(int cards, int portsPerCard, int pickupDelayMs)
    {
        TarvikBoard::BoardConfig config;
        config.cards = cards;
        config.portsPerCard = portsPerCard;
        config.cardTypes.assign(static_cast<std::size_t>(cards), TarvikBoard::CardType::E1);
        config.pickupDelayMs = pickupDelayMs;
        return config;
    }

    void add(const QString &name, const QString &folder, const QByteArray &text,
             std::optional<TarvikBoard::BoardConfig> config)
    {
        const QString path = QDir(folder).filePath(name + QStringLiteral(".conf"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write the walk's configuration file %s", qPrintable(path));
        setups.push_back({name, path, std::move(config), {}});
    }

    std::vector<WalkBoardSetup> setups;
};
