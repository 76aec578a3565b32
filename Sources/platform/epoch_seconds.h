#pragma once

#include <QDateTime>
#include <QJsonValue>

#include <optional>

namespace sylvarin {

// Seconds since 1970 as the service sends them (a JSON number, fractions
// allowed) in milliseconds, or nothing when the value is not finite or its
// milliseconds do not fit a 64-bit integer: such a value is a bad date like
// any other, never an undefined conversion.
std::optional<qint64> epochMilliseconds(double seconds);

// The instant of such a number as a valid date-time (UTC), or nothing when the
// value is not a number, is out of range or names no representable date-time.
std::optional<QDateTime> epochSecondsDateTime(const QJsonValue& value);

}  // namespace sylvarin
