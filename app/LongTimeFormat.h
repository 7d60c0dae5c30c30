// The locale's long time format, as log lines show the time of day.
#pragma once

#include <QString>
#include <QTime>

struct LongTimeFormat
{
    bool leadingZeroHour = true;
    bool twelveHourClock = false;
    bool markerFirst = false;
    QString separator = QStringLiteral(":");
    QString amText = QStringLiteral("AM");
    QString pmText = QStringLiteral("PM");

    // Read from the user's locale settings.
    static LongTimeFormat fromSystemLocale();
    // Read from a Qt time format pattern such as "h:mm:ss AP" or "HH.mm.ss".
    static LongTimeFormat fromPattern(const QString &pattern, const QString &amText, const QString &pmText);

    QString format(const QTime &time) const;
};
