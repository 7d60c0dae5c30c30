/*
 * Reads the board's configuration from a text file of "key = value" lines, or falls back to
 * built-in values when there is no file to read. loadConfig picks the source, readConfigFile
 * fetches the bytes within a size limit, and ConfigParser goes through them line by line, stopping
 * at the first error with a message that names the file and line. Keys meant for the call lines
 * are kept unjudged together with their line numbers. A file that exists but is unreadable or
 * wrong is a failure, never a reason for the built-in values.
 */
#include "BoardConfig.h"

#include "ConfigKey.h"
#include "Decimal.h"
#include "ShownText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <optional>

namespace TarvikBoard {

namespace {

// A configuration is a handful of lines; anything bigger is not one.
constexpr qint64 MaxFileBytes = 1024 * 1024;
// Counts the ellipsis as well: a path of 150 characters is shown as "…" and its last 99.
constexpr qsizetype MaxShownPathChars = 100;

// Error texts end up in a 256-byte buffer: long paths keep their end, where
// the file name is.
QString shownPath(const QString &path)
{
    if (path.size() <= MaxShownPathChars)
        return path;
    return QStringLiteral("…") + path.right(MaxShownPathChars - 1);
}

QString lineError(const QString &fileName, qsizetype line, const QString &what)
{
    // All three texts go into one arg call, so a "%2" inside a file name or message is not taken
    // for a placeholder.
    return QStringLiteral("Configuração inválida em \"%1\", linha %2: %3.")
        .arg(shownPath(fileName), QString::number(line), what);
}

// Keeps the line beside the card number, because the check against cards comes only after the
// whole file is read and must still name the right line.
struct CardTypeLine
{
    qint64 card;
    qsizetype line;
};

// Good for one parse: the line number, the keys seen and the configuration build up in the object.
class ConfigParser
{
public:
    ConfigParser(const QString &fileName, const QByteArray &linePrefix)
        : fileName(fileName)
        , linePrefix(linePrefix)
    { }

    Result<BoardConfig> parse(const QByteArray &bytes);

private:
    // Each returns an empty string, or what is wrong with the line.
    QString parseLine(const QByteArray &line);
    QString parseNumber(const QByteArray &key, const QByteArray &value, int min, int max, int *target);
    QString parseCardType(const QByteArray &key, const QByteArray &value);
    QString keepLineSetting(const QByteArray &key, const QByteArray &value);
    QString unknownKey(const QByteArray &key) const;
    QString noteKey(const QByteArray &key);
    // card.N.type may come before cards: checked against it at the end.
    QString checkCardTypes();

    QString fileName;
    QByteArray linePrefix;
    qsizetype lineNumber = 0;
    BoardConfig config;
    std::map<QByteArray, qsizetype> seenKeys;
    std::vector<std::pair<CardTypeLine, CardType>> cardTypes;
};

Result<BoardConfig> ConfigParser::parse(const QByteArray &bytes)
{
    qsizetype start = 0;
    while (start < bytes.size()) {
        // The last line may lack its newline, and a final newline adds no extra line: "a\nb" and
        // "a\nb\n" both count two. A carriage return left at the end is trimmed in parseLine.
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        ++lineNumber;
        const QString what = parseLine(bytes.sliced(start, end - start));
        if (!what.isEmpty())
            return fail(lineError(fileName, lineNumber, what));
        start = end + 1;
    }
    // This text already names file and line, so it is passed on as it is, unlike the bare text
    // parseLine gives.
    const QString cardError = checkCardTypes();
    if (!cardError.isEmpty())
        return fail(cardError);
    config.sourceFile = fileName;
    return config;
}

QString ConfigParser::parseLine(const QByteArray &rawLine)
{
    // Everything from the first "#" is dropped, even in the middle of a value, so a value cannot
    // contain one.
    const qsizetype hash = rawLine.indexOf('#');
    const QByteArray line = (hash < 0 ? rawLine : rawLine.first(hash)).trimmed();
    if (line.isEmpty())
        return QString();
    const qsizetype equals = line.indexOf('=');
    // Only the first word is shown: the rest may be a value that must not
    // be, such as a URI with a password in it.
    if (equals < 0)
        return QStringLiteral("falta o \"=\" depois de %1 (escreva chave = valor)")
            .arg(quoted(line.first(std::min(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' '),
                                             line.indexOf('\t') < 0 ? line.size() : line.indexOf('\t')))));
    // Only the first "=" separates: "k = a=b" gives the key "k" and the value "a=b".
    const QByteArray key = line.first(equals).trimmed();
    const QByteArray value = line.sliced(equals + 1).trimmed();
    if (key.isEmpty())
        return QStringLiteral("falta a chave antes do \"=\"");
    if (value.isEmpty())
        return QStringLiteral("falta o valor de %1").arg(shownText(key));
    if (key == "cards")
        return parseNumber(key, value, 1, BoardConfig::MaxCards, &config.cards);
    if (key == "ports_per_card")
        return parseNumber(key, value, 1, BoardConfig::MaxPortsPerCard, &config.portsPerCard);
    if (key == "pickup_delay_ms")
        return parseNumber(key, value, 0, BoardConfig::MaxPickupDelayMs, &config.pickupDelayMs);
    // "card." and ".type" take 10 characters, so a longer key has at least one between them. The
    // size also rules out "card.type", where both tests match on the same dot.
    if (key.startsWith("card.") && key.endsWith(".type") && key.size() > 10)
        return parseCardType(key, value);
    // card.N.register and the like belong to the call lines' cards.
    if (!linePrefix.isEmpty() && (key.startsWith(linePrefix) || key.startsWith("card.")))
        return keepLineSetting(key, value);
    // Without a line prefix, card keys other than card.N.type end up here too, as there are no
    // call lines to take them.
    return unknownKey(key);
}

QString ConfigParser::unknownKey(const QByteArray &key) const
{
    QStringList keys;
    for (const ConfigKey &known : boardConfigKeys())
        keys.append(QString::fromUtf8(known.key));
    // The prefix stands for a whole family of keys, so it is listed with a "*" after it.
    if (!linePrefix.isEmpty())
        keys.append(QString::fromUtf8(linePrefix) + u'*');
    return QStringLiteral("chave desconhecida %1 (use %2)").arg(quoted(key), keyChoices(keys));
}

QString ConfigParser::parseNumber(const QByteArray &key, const QByteArray &value, int min, int max, int *target)
{
    // The key is noted before its value is read, so a repeated key is reported as such even when
    // the second value is wrong as well.
    const QString repeated = noteKey(key);
    if (!repeated.isEmpty())
        return repeated;
    const std::optional<qint64> number = TarvikLib::parseDecimal(value);
    if (!number)
        return QStringLiteral("o valor %1 de %2 não é um número inteiro").arg(quoted(value), shownText(key));
    // Both limits are allowed values: cards = 1 passes, cards = 0 does not. The test runs on 64
    // bits, before the value is narrowed to int, and a refused value leaves the target untouched.
    if (*number < min || *number > max)
        return QStringLiteral("%1 = %2 está fora do intervalo de %3 a %4")
            .arg(shownText(key), shownText(value), QString::number(min), QString::number(max));
    *target = static_cast<int>(*number);
    return QString();
}

QString ConfigParser::parseCardType(const QByteArray &key, const QByteArray &value)
{
    // Cuts out N: "card.12.type" has 12 characters, so 2 are taken from position 5, giving "12".
    const QByteArray cardText = key.sliced(5, key.size() - 10);
    const std::optional<qint64> card = TarvikLib::parseDecimal(cardText);
    // The caller's size test guarantees a first character. A minus sign makes the key unknown
    // instead of a card out of range.
    if (!card || cardText.front() == '-')
        return QStringLiteral("chave desconhecida %1 (N em card.N.type é o número da placa)").arg(quoted(key));
    if (*card < 1 || *card > BoardConfig::MaxCards)
        return QStringLiteral("%1: a placa %2 está fora do intervalo de 1 a %3")
            .arg(shownText(key), shownText(cardText), QString::number(BoardConfig::MaxCards));
    // Noted under the number, not the text as written, so different spellings of one card number
    // count as the same key.
    const QString repeated = noteKey("card." + QByteArray::number(*card) + ".type");
    if (!repeated.isEmpty())
        return repeated;
    // The type may be written in any case, "FXO" as well as "fxo"; the keys may not.
    const QString type = QString::fromUtf8(value.toLower());
    for (const CardType known : {CardType::E1, CardType::Fxo, CardType::Sip}) {
        if (type == cardTypeName(known)) {
            cardTypes.push_back({{*card, lineNumber}, known});
            return QString();
        }
    }
    return QStringLiteral("o tipo de placa %1 em %2 é desconhecido (use e1, fxo ou sip)")
        .arg(quoted(value), shownText(key));
}

// Kept as written: the call lines judge the key and its value when the
// driver starts.
QString ConfigParser::keepLineSetting(const QByteArray &key, const QByteArray &value)
{
    const QString repeated = noteKey(key);
    if (!repeated.isEmpty())
        return repeated;
    // The line number goes along so that a later complaint about the value can still point at it
    // through BoardConfig::lineError. noteKey has made sure no earlier value is overwritten.
    config.lineSettings[key] = {value, lineNumber};
    return QString();
}

QString ConfigParser::noteKey(const QByteArray &key)
{
    const auto [found, inserted] = seenKeys.emplace(key, lineNumber);
    if (inserted)
        return QString();
    return QStringLiteral("%1 repetida (já definida na linha %2)").arg(shownText(key), QString::number(found->second));
}

QString ConfigParser::checkCardTypes()
{
    // Cards without a type line are E1. The table can be sized only now, when cards has its final
    // value.
    config.cardTypes.assign(static_cast<std::size_t>(config.cards), CardType::E1);
    for (const auto &[where, type] : cardTypes) {
        // With cards = 2, a card.3.type line is refused here; without this check the write below
        // would fall outside the table.
        if (where.card > config.cards)
            return lineError(fileName, where.line,
                             QStringLiteral("card.%1.type: a placa %1 não existe, cards = %2")
                                 .arg(QString::number(where.card), QString::number(config.cards)));
        config.cardTypes[static_cast<std::size_t>(where.card - 1)] = type;
    }
    return QString();
}

Result<BoardConfig> readConfigFile(const QString &path, const QByteArray &linePrefix)
{
    const QString shown = shownPath(path);
    // Turns away folders, and pipes or devices, which could block or never end when read.
    if (!QFileInfo(path).isFile())
        return fail(QStringLiteral("A configuração \"%1\" não é um arquivo comum: indique um arquivo ou uma "
                                   "pasta com tarvik.conf.")
                        .arg(shown));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Não foi possível ler o arquivo de configuração \"%1\": verifique se ele "
                                   "existe e se há permissão de leitura.")
                        .arg(shown));
    // One byte more than allowed is asked for, so that a file of exactly 1 MiB passes and a larger
    // one shows itself without being read whole.
    const QByteArray bytes = file.read(MaxFileBytes + 1);
    // Checked before parsing, as a read that broke off could otherwise pass for a complete,
    // shorter file.
    if (file.error() != QFileDevice::NoError)
        return fail(QStringLiteral("Erro ao ler o arquivo de configuração \"%1\".").arg(shown));
    if (bytes.size() > MaxFileBytes)
        return fail(QStringLiteral("O arquivo de configuração \"%1\" é grande demais "
                                   "(mais de 1 MiB).")
                        .arg(shown));
    return parseConfig(bytes, path, linePrefix);
}

} // namespace

// parseCardType compares against these names, so changing one changes what the file accepts.
QString cardTypeName(CardType type)
{
    switch (type) {
    case CardType::E1:
        return QStringLiteral("e1");
    case CardType::Fxo:
        return QStringLiteral("fxo");
    case CardType::Sip:
        return QStringLiteral("sip");
    }
    return QString();
}

QString BoardConfig::lineError(qsizetype line, const QString &what) const
{
    // Qualified because the plain name would find this member, not the function that formats the
    // text. sourceFile is filled in once a file has been parsed without error.
    return TarvikBoard::lineError(sourceFile, line, what);
}

// Three keys give "a, b ou c", one gives just itself and an empty list an empty text.
QString keyChoices(const QStringList &keys)
{
    if (keys.size() < 2)
        return keys.join(QString());
    return keys.first(keys.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" ou ") + keys.last();
}

Result<BoardConfig> parseConfig(const QByteArray &bytes, const QString &fileName, const QByteArray &linePrefix)
{
    return ConfigParser(fileName, linePrefix).parse(bytes);
}

BoardConfig builtInConfig(const QString &reason)
{
    // The default member values are the built-in configuration; the reason records why no file was
    // used.
    BoardConfig config;
    config.builtInReason = reason;
    return config;
}

// An empty path, a missing one or a folder without tarvik.conf still succeeds, with the built-in
// values. Once a file is found, its errors are returned and startDriver answers BadConfiguration.
Result<BoardConfig> loadConfig(const QString &configPath, const QByteArray &linePrefix)
{
    if (configPath.isEmpty())
        return builtInConfig(QStringLiteral("caminho de configuração vazio"));
    const QFileInfo info(configPath);
    if (!info.exists())
        return builtInConfig(QStringLiteral("o caminho \"%1\" não existe").arg(configPath));
    if (!info.isDir())
        return readConfigFile(configPath, linePrefix);
    const QString candidate = QDir(configPath).filePath(QStringLiteral("tarvik.conf"));
    // Tests only that the name exists; should it be a folder itself, readConfigFile refuses it.
    if (!QFileInfo::exists(candidate))
        return builtInConfig(QStringLiteral("a pasta \"%1\" não tem tarvik.conf").arg(configPath));
    return readConfigFile(candidate, linePrefix);
}

} // namespace TarvikBoard
