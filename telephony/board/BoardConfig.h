// The board's configuration: how many cards, of which kind, with how many
// ports, how long a pickup takes, and the settings of the lines that carry
// real calls. Read from ConfigPath at StartDriver; without a file the built-in
// board (2 E1 cards of 30 ports) stands.
#pragma once

#include "Result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

namespace TarvikBoard {

// A SIP card's ports are lines that real callers reach.
enum class CardType { E1, Fxo, Sip };

// The lowercase name the file uses: "e1", "fxo", "sip".
QString cardTypeName(CardType type);

// A setting kept as written, for the call lines that read it.
struct SettingLine
{
    QByteArray value;
    qsizetype line = 0;
};

struct BoardConfig
{
    static constexpr int MaxCards = 16;
    static constexpr int MaxPortsPerCard = 30;
    static constexpr int MaxPickupDelayMs = 10000;

    int cards = 2;
    int portsPerCard = 30;
    // One entry per card, card 1 first.
    std::vector<CardType> cardTypes{CardType::E1, CardType::E1};
    int pickupDelayMs = 50;

    // The call lines' keys (those with their prefix, such as sip.listen, and
    // card.N keys other than card.N.type), by key, as written: the call lines
    // read them and refuse the ones they do not know.
    std::map<QByteArray, SettingLine> lineSettings;

    // Where it came from: the file read, or why the built-in board stands.
    QString sourceFile;
    QString builtInReason;

    int portCount() const { return cards * portsPerCard; }
    bool hasPort(int port) const { return port >= 1 && port <= portCount(); }
    bool hasCard(int card) const { return card >= 1 && card <= cards; }
    // The card a valid port belongs to, counted from 1.
    int cardOfPort(int port) const { return (port - 1) / portsPerCard + 1; }
    CardType typeOfCard(int card) const { return cardTypes.at(static_cast<std::size_t>(card - 1)); }
    CardType typeOfPort(int port) const { return typeOfCard(cardOfPort(port)); }
    // A port of a SIP card: a line that real callers reach.
    bool carriesRealCalls(int port) const { return hasPort(port) && typeOfPort(port) == CardType::Sip; }
    // "Configuração inválida em "FILE", linha N: WHAT." for a line of this file.
    QString lineError(qsizetype line, const QString &what) const;
};

// The keys a reason offers, as a sentence: "a, b ou c".
QString keyChoices(const QStringList &keys);

// Parses the text of a configuration file; fileName only names it in errors.
// Keys that begin with linePrefix (the call lines', such as "sip.") are kept
// in lineSettings; without one, every key the core does not know is refused.
// Any bytes are accepted as input: the worst outcome is an error.
Result<BoardConfig> parseConfig(const QByteArray &bytes, const QString &fileName,
                                const QByteArray &linePrefix = QByteArray());

// Reads the configuration that a ConfigPath names: a file, or tarvik.conf in a
// folder; an empty path, a missing one or a folder without tarvik.conf give the
// built-in board.
Result<BoardConfig> loadConfig(const QString &configPath, const QByteArray &linePrefix = QByteArray());

BoardConfig builtInConfig(const QString &reason);

} // namespace TarvikBoard
