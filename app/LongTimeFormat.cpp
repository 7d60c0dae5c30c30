#include "LongTimeFormat.h"

#include <QLocale>

LongTimeFormat LongTimeFormat::fromSystemLocale()
{
    const QLocale locale = QLocale::system();
    return fromPattern(locale.timeFormat(QLocale::LongFormat), locale.amText(), locale.pmText());
}

LongTimeFormat LongTimeFormat::fromPattern(const QString &pattern, const QString &amText, const QString &pmText)
{
    LongTimeFormat result;
    result.amText = amText;
    result.pmText = pmText;
    const qsizetype marker = pattern.indexOf(QLatin1Char('a'), 0, Qt::CaseInsensitive);
    const qsizetype hour = pattern.indexOf(QLatin1Char('h'), 0, Qt::CaseInsensitive);
    const qsizetype minute = pattern.indexOf(QLatin1Char('m'));
    result.twelveHourClock = marker >= 0;
    result.markerFirst = marker >= 0 && hour >= 0 && marker < hour;
    if (hour >= 0) {
        const QChar hourLetter = pattern.at(hour);
        result.leadingZeroHour = hour + 1 < pattern.size() && pattern.at(hour + 1) == hourLetter;
        qsizetype afterHour = hour;
        while (afterHour < pattern.size() && pattern.at(afterHour) == hourLetter)
            ++afterHour;
        if (minute > afterHour)
            result.separator = pattern.mid(afterHour, minute - afterHour);
    }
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
