// The tables of keys the manual page is written from, against the parser:
// each key of them is read (a wrong value is refused on its own line, never
// as an unknown key), and a key in neither is refused as unknown, its reason
// naming the table's keys.
#include "BoardConfig.h"
#include "ConfigKey.h"
#include "SipBoardConfig.h"
#include "SipConfigKeys.h"

#include <gtest/gtest.h>

#include <set>

using TarvikBoard::BoardConfig;
using TarvikBoard::ConfigKey;
using TarvikBoard::Result;

namespace {

const QString ConfName = QStringLiteral("/etc/tarvik/tarvik.conf");
const QString Unknown = QStringLiteral("chave desconhecida");

// Why the file is refused, by the board's parser or the SIP lines'; empty
// when it is taken.
QString refusal(const QByteArray &text)
{
    const Result<BoardConfig> config = TarvikBoard::parseConfig(text, ConfName, TarvikSip::SipKeyPrefix);
    if (!config)
        return config.reason();
    const Result<TarvikSip::SipSettings> settings = TarvikSip::sipSettings(*config);
    return settings ? QString() : settings.reason();
}

std::vector<ConfigKey> allKeys()
{
    std::vector<ConfigKey> keys = TarvikBoard::boardConfigKeys();
    const std::vector<ConfigKey> &sip = TarvikSip::sipConfigKeys();
    keys.insert(keys.end(), sip.begin(), sip.end());
    return keys;
}

TEST(ConfigKeys, EveryKeyOfTheTablesIsRead)
{
    const std::vector<ConfigKey> keys = allKeys();
    ASSERT_FALSE(keys.empty());
    for (const ConfigKey &key : keys) {
        QByteArray name = key.key;
        name.replace("card.N.", "card.1.");
        // Card 1 is a SIP card, on line 1, unless that is the key under test.
        const QByteArray first = name == "card.1.type" ? "# placa 1\n" : "card.1.type = sip\n";
        const QString why = refusal(first + name + " = @@@\n");
        EXPECT_TRUE(why.contains(QStringLiteral("linha 2"))) << name.toStdString() << ": " << why.toStdString();
        EXPECT_FALSE(why.contains(Unknown)) << name.toStdString() << ": " << why.toStdString();
    }
}

TEST(ConfigKeys, KeysInNeitherTableAreUnknown)
{
    for (const char *key : {"card", "port", "pickup_delay", "sip.", "sip.listen_address", "sip.LISTEN", "sip.cdr.path",
                            "card.1.types", "card.N.type", "card.1.registrar", "card.1.register.digest", "lines"}) {
        const QString why = refusal(QByteArray("card.1.type = sip\n") + key + " = 1\n");
        EXPECT_TRUE(why.contains(Unknown)) << key << ": " << why.toStdString();
        EXPECT_TRUE(why.contains(QStringLiteral("linha 2"))) << key << ": " << why.toStdString();
    }
}

// An unknown key's reason offers the keys of its table.
TEST(ConfigKeys, AnUnknownKeyOffersTheTablesKeys)
{
    const QString board = refusal("colour = blue\n");
    for (const ConfigKey &key : TarvikBoard::boardConfigKeys())
        EXPECT_TRUE(board.contains(QString::fromUtf8(key.key))) << key.key.toStdString() << ": " << board.toStdString();
    const QString sip = refusal("card.1.type = sip\nsip.colour = blue\n");
    for (const ConfigKey &key : TarvikSip::sipConfigKeys()) {
        if (key.key.startsWith(TarvikSip::SipKeyPrefix)) {
            EXPECT_TRUE(sip.contains(QString::fromUtf8(key.key))) << key.key.toStdString() << ": " << sip.toStdString();
        }
    }
}

TEST(ConfigKeys, EachKeyHasItsValuesDefaultAndDescription)
{
    std::set<QByteArray> seen;
    for (const ConfigKey &key : allKeys()) {
        EXPECT_TRUE(seen.insert(key.key).second) << key.key.toStdString() << " twice";
        EXPECT_FALSE(key.values.isEmpty()) << key.key.toStdString();
        EXPECT_FALSE(key.defaultValue.isEmpty()) << key.key.toStdString();
        EXPECT_TRUE(key.description.endsWith(u'.')) << key.key.toStdString();
    }
}

} // namespace
