/*
 * Holds the table of the board's own configuration keys and the lookup that matches a key from a
 * file to its row. The ranges and defaults shown come from BoardConfig, so changing a limit there
 * changes the table too. A numbered card key is first reduced to its card.N form, since one row
 * covers each card.
 */
#include "BoardConfig.h"
#include "ConfigKey.h"

#include "Decimal.h"

#include <algorithm>
#include <optional>

namespace TarvikBoard {

namespace {

QString range(int min, int max)
{
    return QStringLiteral("%1 a %2").arg(QString::number(min), QString::number(max));
}

// card.N.SUFFIX with N a plain number, as card.N.SUFFIX; other keys as they are.
QByteArray cardPattern(const QByteArray &key)
{
    if (!key.startsWith("card."))
        return key;
    // The search starts after "card.", so in card.12.type it finds the dot at index 7, the number
    // is "12", and the result is card.N.type.
    const qsizetype dot = key.indexOf('.', 5);
    if (dot < 0)
        return key;
    const QByteArray number = key.sliced(5, dot - 5);
    if (number.startsWith('-') || !TarvikLib::parseDecimal(number))
        return key;
    return "card.N" + key.sliced(dot);
}

} // namespace

const std::vector<ConfigKey> &boardConfigKeys()
{
    // A default-constructed configuration supplies the default values.
    static const BoardConfig BuiltIn;
    static const std::vector<ConfigKey> Keys{
        {"cards", range(1, BoardConfig::MaxCards), QString::number(BuiltIn.cards),
         QStringLiteral("Quantas placas há.")},
        {"ports_per_card", range(1, BoardConfig::MaxPortsPerCard), QString::number(BuiltIn.portsPerCard),
         QStringLiteral("Quantas portas cada placa tem; as portas se numeram de 1 em diante, placa após placa.")},
        {"card.N.type", QStringLiteral("e1, fxo ou sip"), cardTypeName(CardType::E1),
         QStringLiteral("O tipo da placa N (de 1 a cards); as portas de uma placa sip são linhas que chamadores "
                        "reais alcançam.")},
        {"pickup_delay_ms", range(0, BoardConfig::MaxPickupDelayMs), QString::number(BuiltIn.pickupDelayMs),
         QStringLiteral("Milissegundos do PickUp ao OnAfterPickup.")},
    };
    return Keys;
}

// The pointer refers into keys, so it is valid only while that vector lives unchanged.
const ConfigKey *findConfigKey(const std::vector<ConfigKey> &keys, const QByteArray &key)
{
    const QByteArray pattern = cardPattern(key);
    const auto found =
        std::find_if(keys.begin(), keys.end(), [&](const ConfigKey &known) { return known.key == pattern; });
    return found == keys.end() ? nullptr : &*found;
}

} // namespace TarvikBoard
