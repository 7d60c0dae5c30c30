// The manual page the build wrote (packaging/) against the tables the parser
// reads: its entries of tarvik.conf's keys are exactly the tables' keys, each
// with the values the table gives, and no key is listed twice.
#include "ConfigKey.h"
#include "SipConfigKeys.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>

using TarvikBoard::ConfigKey;

namespace {

// roff's escapes of the page, undone, as the page's reader sees the text.
QString unescaped(QString text)
{
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.replace(QStringLiteral("\\(dq"), QStringLiteral("\""));
    text.replace(QStringLiteral("\\e"), QStringLiteral("\\"));
    return text;
}

// Each key entry of the page (a .TP, then .BI "KEY = " "VALUES"), by key:
// its values.
std::multimap<QString, QString> pageEntries(const QString &page)
{
    const QStringList lines = page.split(u'\n');
    std::multimap<QString, QString> entries;
    const QString head = QStringLiteral(".BI \"");
    const QString between = QStringLiteral(" = \" \"");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (lines[i - 1] != QLatin1String(".TP") || !line.startsWith(head) || !line.endsWith(u'"'))
            continue;
        const qsizetype split = line.indexOf(between);
        if (split < 0)
            continue;
        entries.emplace(unescaped(line.sliced(head.size(), split - head.size())),
                        unescaped(line.sliced(split + between.size()).chopped(1)));
    }
    return entries;
}

TEST(ConfigKeysPage, ListsExactlyTheKeysTheParserReads)
{
    QFile file(QStringLiteral(CONFERENCIA_MAN_PAGE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << CONFERENCIA_MAN_PAGE;
    const std::multimap<QString, QString> entries = pageEntries(QString::fromUtf8(file.readAll()));
    std::multimap<QString, QString> expected;
    for (const auto *table : {&TarvikBoard::boardConfigKeys(), &TarvikSip::sipConfigKeys()}) {
        for (const ConfigKey &key : *table)
            expected.emplace(QString::fromUtf8(key.key), key.values);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(entries, expected);
}

} // namespace
