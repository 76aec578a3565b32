#include "platform/epoch_seconds.h"

#include <cmath>

namespace sylvarin {

std::optional<qint64> epochMilliseconds(double seconds) {
  const double milliseconds = seconds * 1000.0;
  // 2^63 is exact as a double; every double below it (and at or above -2^63)
  // converts to qint64 without overflow.
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(milliseconds) || milliseconds >= limit || milliseconds < -limit) return std::nullopt;
  return qint64(milliseconds);
}

std::optional<QDateTime> epochSecondsDateTime(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const std::optional<qint64> milliseconds = epochMilliseconds(value.toDouble());
  if (!milliseconds) return std::nullopt;
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(*milliseconds, Qt::UTC);
  if (!at.isValid()) return std::nullopt;
  return at;
}

}  // namespace sylvarin
