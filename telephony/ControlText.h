// The control speaks single-byte Windows-1252 text; this is the one place
// where it is converted.
#pragma once

#include <QByteArray>
#include <QString>

QString decodeControlText(const QByteArray &bytes);
QChar decodeControlChar(unsigned char byte);
