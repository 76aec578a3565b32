#pragma once

#include <QJsonValue>

#include <optional>

namespace sylvarin {

// A JSON number that is integral and fits a signed 64-bit integer; nothing
// for every other value (booleans, 1.5, strings).
inline std::optional<qint64> jsonInteger(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  // toInteger gives its default for a value that is not integral or does not
  // fit; two different defaults tell that case apart from a real value.
  const qint64 a = value.toInteger(0);
  const qint64 b = value.toInteger(1);
  if (a != b) return std::nullopt;
  return a;
}

}  // namespace sylvarin
