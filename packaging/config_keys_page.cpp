// Writes the manual page of conferencia: the configured page, with its
// marker line replaced by the keys of tarvik.conf, from the tables the
// board's parser and the SIP lines read. A key the parser knows is on the
// page because it is in one of them.
//   config_keys_page CONFIGURED_PAGE PAGE
#include "ConfigKey.h"
#include "SipConfigKeys.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace {

using TarvikBoard::ConfigKey;

constexpr char Marker[] = ".\\\" KEYS OF tarvik.conf";

// Text as roff shows it: a backslash and a minus as themselves.
QString roff(const QString &text)
{
    QString shown = text;
    shown.replace(u'\\', QStringLiteral("\\e"));
    shown.replace(u'-', QStringLiteral("\\-"));
    shown.replace(u'"', QStringLiteral("\\(dq"));
    // A line that began with a dot or a quote would be read as a request.
    if (shown.startsWith(u'.') || shown.startsWith(u'\''))
        shown.prepend(QStringLiteral("\\&"));
    return shown;
}

QString entry(const ConfigKey &key)
{
    return QStringLiteral(".TP\n.BI \"%1 = \" \"%2\"\n%3\nPadrão: %4.\n")
        .arg(roff(QString::fromUtf8(key.key)), roff(key.values), roff(key.description), roff(key.defaultValue));
}

QString keysSection()
{
    QString section;
    for (const auto *table : {&TarvikBoard::boardConfigKeys(), &TarvikSip::sipConfigKeys()}) {
        for (const ConfigKey &key : *table)
            section += entry(key);
    }
    return section;
}

bool fail(const char *what, const char *path)
{
    std::fprintf(stderr, "config_keys_page: %s: %s\n", what, path);
    return false;
}

bool writePage(const char *configuredPath, const char *pagePath)
{
    QFile configured(QString::fromLocal8Bit(configuredPath));
    if (!configured.open(QIODevice::ReadOnly))
        return fail("cannot read", configuredPath);
    QStringList lines = QString::fromUtf8(configured.readAll()).split(u'\n');
    if (lines.count(QLatin1String(Marker)) != 1)
        return fail("the marker line must be there once", configuredPath);
    lines.replace(lines.indexOf(QLatin1String(Marker)), keysSection().chopped(1));
    QFile page(QString::fromLocal8Bit(pagePath));
    if (!page.open(QIODevice::WriteOnly | QIODevice::Truncate) || page.write(lines.join(u'\n').toUtf8()) < 0 ||
        !page.flush())
        return fail("cannot write", pagePath);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: config_keys_page CONFIGURED_PAGE PAGE\n");
        return 2;
    }
    return writePage(argv[1], argv[2]) ? 0 : 1;
}
