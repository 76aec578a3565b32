/*
 * Turns a settings object into wait limits and words a duration for display. Limits::from starts
 * from the defaults and lets read overwrite only those fields with a usable number.
 */
#include "time_limits.h"

#include <QJsonArray>
#include <QJsonValue>

namespace voza {

namespace {

void read(const QJsonObject& object, const char* key, qint64& into) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isDouble()) return;
  const double number = value.toDouble();
  // The range is checked before the cast, which keeps the conversion defined. 1500.5 casts to
  // 1500, compares unequal and leaves the default.
  if (number >= 1 && number <= 86'400'000 && number == double(qint64(number))) into = qint64(number);
}

}  // namespace

Limits Limits::from(const QJsonObject& settings) {
  Limits limits;
  // A missing step or an empty array yields an empty object, so the chain needs no checks.
  const QJsonObject generation = settings.value(QStringLiteral("modelProviders"))
                                     .toObject()
                                     .value(QStringLiteral("openai"))
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value(QStringLiteral("generationConfig"))
                                     .toObject();
  read(generation, "connectTimeoutMs", limits.connectMs);
  read(generation, "firstByteTimeoutMs", limits.firstByteMs);
  read(generation, "idleTimeoutMs", limits.idleMs);
  const QJsonObject mcp = settings.value(QStringLiteral("mcp")).toObject();
  read(mcp, "requestTimeoutMs", limits.mcpRequestMs);
  read(mcp, "toolCallTimeoutMs", limits.toolCallMs);
  return limits;
}

QString seconds(qint64 milliseconds) {
  // Trailing zeros are dropped: 1500 gives 1.5 and 90000 gives 90.
  const QString number = QString::number(double(milliseconds) / 1000.0, 'g', 12);
  return number + (milliseconds == 1000 ? QStringLiteral(" second") : QStringLiteral(" seconds"));
}

}  // namespace voza
