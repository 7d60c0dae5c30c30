// One key of the board's configuration file, as the parser knows it and as
// the manual page shows it: both read the same tables, so that the page
// lists exactly the keys a file may set.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace TarvikBoard {

struct ConfigKey
{
    QByteArray key; // N stands for a card's number: card.N.type
    QString values; // what it takes
    QString defaultValue; // what stands without it
    QString description; // one sentence
};

// The board core's own keys: cards, ports_per_card, card.N.type, pickup_delay_ms.
const std::vector<ConfigKey> &boardConfigKeys();

// The key of the table that a file's key is: card.7.type is card.N.type.
// Null when none is.
const ConfigKey *findConfigKey(const std::vector<ConfigKey> &keys, const QByteArray &key);

} // namespace TarvikBoard
