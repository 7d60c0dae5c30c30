// The simulated board's configuration: how many cards, of which kind, with how
// many ports, and how long a pickup takes. Read from ConfigPath at StartDriver;
// without a file the built-in board (2 E1 cards of 30 ports) stands.
#pragma once

#include "Result.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace TarvikBoard {

enum class CardType { E1, Fxo };

struct BoardConfig
{
    static constexpr int maxCards = 16;
    static constexpr int maxPortsPerCard = 30;
    static constexpr int maxPickupDelayMs = 10000;

    int cards = 2;
    int portsPerCard = 30;
    // One entry per card, card 1 first.
    std::vector<CardType> cardTypes{CardType::E1, CardType::E1};
    int pickupDelayMs = 50;

    // Where it came from: the file read, or why the built-in board stands.
    QString sourceFile;
    QString builtInReason;

    int portCount() const { return cards * portsPerCard; }
    bool hasPort(int port) const { return port >= 1 && port <= portCount(); }
    bool hasCard(int card) const { return card >= 1 && card <= cards; }
    // The card a valid port belongs to, counted from 1.
    int cardOfPort(int port) const { return (port - 1) / portsPerCard + 1; }
    CardType typeOfCard(int card) const { return cardTypes.at(static_cast<std::size_t>(card - 1)); }
};

// Parses the text of a configuration file; fileName only names it in errors.
// Any bytes are accepted as input: the worst outcome is an error.
Result<BoardConfig> parseConfig(const QByteArray &bytes, const QString &fileName);

// Reads the configuration that a ConfigPath names: a file, or tarvik.conf in a
// folder; an empty path, a missing one or a folder without tarvik.conf give the
// built-in board.
Result<BoardConfig> loadConfig(const QString &configPath);

BoardConfig builtInConfig(const QString &reason);

} // namespace TarvikBoard
