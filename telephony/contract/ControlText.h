// The control speaks single-byte Windows-1252 text; this is the one place
// where it is converted, both ways.
#pragma once

#include <QByteArray>
#include <QString>

QString decodeControlText(const QByteArray &bytes);
QChar decodeControlChar(unsigned char byte);

// The inverse of decodeControlText; characters Windows-1252 cannot hold
// become '?'.
QByteArray encodeControlText(const QString &text);
