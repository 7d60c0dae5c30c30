#include "ShownText.h"

#include <algorithm>

namespace TarvikBoard {

namespace {

constexpr qsizetype MaxShownChars = 40;
// Enough bytes of UTF-8 for MaxShownChars characters and one more, so that
// a longer text is still seen to be cut.
constexpr qsizetype MaxShownBytes = (MaxShownChars + 1) * 4;

} // namespace

QString shownText(QStringView text)
{
    QString shown = text.left(MaxShownChars).toString();
    for (QChar &ch : shown) {
        if (!ch.isPrint())
            ch = u'?';
    }
    if (text.size() > MaxShownChars)
        shown += QStringLiteral("...");
    return shown;
}

QString shownText(QByteArrayView utf8)
{
    return shownText(QString::fromUtf8(utf8.first(std::min(utf8.size(), MaxShownBytes))));
}

QString quoted(QStringView text, QChar mark)
{
    return mark + shownText(text) + mark;
}

QString quoted(QByteArrayView utf8, QChar mark)
{
    return mark + shownText(utf8) + mark;
}

} // namespace TarvikBoard
