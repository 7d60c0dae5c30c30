// Decimal numbers as the board's texts write them: an optional minus sign and
// digits, nothing else. One parser, so that the configuration file and the
// control socket accept the same numbers.
#pragma once

#include <QByteArrayView>
#include <QStringView>

#include <optional>

namespace TarvikLib {

// Values too long to matter saturate at DecimalSaturation, so that they read
// as out of range rather than wrapping round.
inline constexpr qint64 DecimalSaturation = qint64(1) << 40;

std::optional<qint64> parseDecimal(QStringView text);
std::optional<qint64> parseDecimal(QByteArrayView text);

} // namespace TarvikLib
