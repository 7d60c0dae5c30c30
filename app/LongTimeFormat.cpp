#include "LongTimeFormat.h"

#include <QList>
#include <QLocale>

#include <optional>

namespace {

// A piece of a time pattern: a field, a run of one field letter such as "hh"
// or "AP", or literal text, quoted or not.
struct PatternPiece
{
    QChar field; // null for literal text
    qsizetype length = 0;
    QString text;
};

bool isFieldLetter(QChar letter)
{
    return QStringView(u"hHmszaAt").contains(letter);
}

// Reads a quoted literal from its opening quote on; two quotes stand for one.
// An unclosed quote runs to the end of the pattern.
QString readQuoted(const QString &pattern, qsizetype &at)
{
    QString text;
    ++at;
    if (at < pattern.size() && pattern.at(at) == u'\'') {
        ++at;
        return QStringLiteral("'");
    }
    while (at < pattern.size()) {
        const QChar next = pattern.at(at++);
        if (next != u'\'')
            text += next;
        else if (at < pattern.size() && pattern.at(at) == u'\'')
            text += pattern.at(at++);
        else
            break;
    }
    return text;
}

qsizetype fieldLength(const QString &pattern, qsizetype at)
{
    const QChar letter = pattern.at(at);
    if (letter == u'a' || letter == u'A')
        return at + 1 < pattern.size() && pattern.at(at + 1).toLower() == u'p' ? 2 : 1;
    qsizetype end = at;
    while (end < pattern.size() && pattern.at(end) == letter)
        ++end;
    return end - at;
}

void appendLiteral(QList<PatternPiece> &pieces, const QString &text)
{
    if (!pieces.isEmpty() && pieces.last().field.isNull())
        pieces.last().text += text;
    else
        pieces.append({QChar(), 0, text});
}

QList<PatternPiece> splitPattern(const QString &pattern)
{
    QList<PatternPiece> pieces;
    qsizetype at = 0;
    while (at < pattern.size()) {
        const QChar next = pattern.at(at);
        if (next == u'\'') {
            appendLiteral(pieces, readQuoted(pattern, at));
        } else if (isFieldLetter(next)) {
            const qsizetype length = fieldLength(pattern, at);
            pieces.append({next, length, {}});
            at += length;
        } else {
            appendLiteral(pieces, QString(next));
            ++at;
        }
    }
    return pieces;
}

// The position of the first field written with one of the letters, or -1.
qsizetype findField(const QList<PatternPiece> &pieces, QStringView letters)
{
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (!pieces.at(i).field.isNull() && letters.contains(pieces.at(i).field))
            return i;
    }
    return -1;
}

// The one character that stands between each pair of neighbouring clock
// fields (hour, minute, second), when there is one: the same everywhere,
// and neither a letter, a digit nor a blank, which would read as words.
std::optional<QChar> singleSeparator(const QList<PatternPiece> &pieces, std::initializer_list<qsizetype> clock)
{
    std::optional<QChar> separator;
    qsizetype previous = -1;
    for (const qsizetype field : clock) {
        if (field < 0)
            break;
        if (previous >= 0) {
            if (field != previous + 2)
                return std::nullopt;
            const QString &between = pieces.at(previous + 1).text;
            if (between.size() != 1 || between.at(0).isLetterOrNumber() || between.at(0).isSpace())
                return std::nullopt;
            if (separator && *separator != between.at(0))
                return std::nullopt;
            separator = between.at(0);
        }
        previous = field;
    }
    return separator;
}

} // namespace

LongTimeFormat LongTimeFormat::fromSystemLocale()
{
    const QLocale locale = QLocale::system();
    return fromPattern(locale.timeFormat(QLocale::LongFormat), locale.amText(), locale.pmText());
}

LongTimeFormat LongTimeFormat::fromPattern(const QString &pattern, const QString &amText, const QString &pmText)
{
    const QList<PatternPiece> pieces = splitPattern(pattern);
    const qsizetype hour = findField(pieces, u"hH");
    const qsizetype minute = findField(pieces, u"m");
    const qsizetype second = findField(pieces, u"s");
    const qsizetype marker = findField(pieces, u"aA");
    LongTimeFormat result;
    result.amText = amText;
    result.pmText = pmText;
    result.twelveHourClock = marker >= 0;
    result.markerFirst = marker >= 0 && hour >= 0 && marker < hour;
    if (hour >= 0)
        result.leadingZeroHour = pieces.at(hour).length >= 2;
    if (const std::optional<QChar> separator = singleSeparator(pieces, {hour, minute, second}))
        result.separator = *separator;
    return result;
}

QString LongTimeFormat::format(const QTime &time) const
{
    int hour = time.hour();
    if (twelveHourClock) {
        hour %= 12;
        if (hour == 0)
            hour = 12;
    }
    const QString hourText = leadingZeroHour ? QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0'))
                                             : QString::number(hour);
    const QString clock = hourText + separator + QStringLiteral("%1").arg(time.minute(), 2, 10, QLatin1Char('0')) +
        separator + QStringLiteral("%1").arg(time.second(), 2, 10, QLatin1Char('0'));
    if (!twelveHourClock)
        return clock;
    const QString &marker = time.hour() < 12 ? amText : pmText;
    return markerFirst ? marker + QLatin1Char(' ') + clock : clock + QLatin1Char(' ') + marker;
}
