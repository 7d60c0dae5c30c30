// Someone else's text (a line of a file, a word of a command, a value a
// setting was given) as a reason shows it: printable, and short enough that
// the reason stays one readable line however long the text was.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace TarvikBoard {

// Characters that do not print become '?'; past 40 characters the text is
// cut and "..." follows.
QString shownText(QStringView text);
QString shownText(QByteArrayView utf8);

// shownText between two marks: "text" unless another mark is given.
QString quoted(QStringView text, QChar mark = u'"');
QString quoted(QByteArrayView utf8, QChar mark = u'"');

} // namespace TarvikBoard
