/*
 * Reads values out of JSON replies under strict rules. The integer readers answer nothing for a
 * value that breaks their rule, while structured() throws, so a caller of either never gets a
 * half-accepted value. structured() looks for a tool error first, then for the structured object,
 * and only then searches the text items.
 */
#include "toolconnection/vezivud_mcp_result.h"

#include "platform/lone_surrogates.h"

#include "toolconnection/vezivud_mcp_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace sylvarin {

std::optional<std::int64_t> vezivudInteger(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  // Qt keeps integers that fit in 64 bits exactly; read those without going
  // through a double, which would round values above 2^53.
  const QVariant variant = value.toVariant();
  if (variant.typeId() == QMetaType::LongLong) {
    const qint64 n = variant.toLongLong();
    constexpr qint64 limit = 9007199254740991;
    if (n > limit || n < -limit) return std::nullopt;
    return n;
  }
  // Reached by numbers not held as 64-bit integers. 3.5 differs from its truncation 3 and is
  // refused; the range test must precede the cast, since converting a double too large for the
  // target type is undefined.
  const double d = value.toDouble();
  if (!std::isfinite(d)) return std::nullopt;
  if (d != std::trunc(d)) return std::nullopt;
  if (std::fabs(d) > 9007199254740991.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> vezivudInteger(const std::optional<QJsonValue>& value) {
  if (!value) return std::nullopt;
  return vezivudInteger(*value);
}

QJsonObject VezivudMCPResult::structured() const {
  // Tested before any content, so a tool error throws even when it carries an object. Only a
  // Boolean true counts.
  const QJsonValue isError = result.value(QStringLiteral("isError"));
  if (isError.isBool() && isError.toBool()) {
    throw VezivudMCPError::remote(QStringLiteral("Sylvarin could not complete this operation."));
  }
  const QJsonValue structuredContent = result.value(QStringLiteral("structuredContent"));
  if (structuredContent.isObject()) return structuredContent.toObject();

  QJsonArray items;
  const QJsonValue content = result.value(QStringLiteral("content"));
  if (content.isArray()) {
    items = content.toArray();
    // One entry that is not an object discards the whole list, so a valid text item beside the
    // number 5 still ends in invalidResponse.
    for (const QJsonValue& item : items) {
      if (!item.isObject()) {
        items = QJsonArray();
        break;
      }
    }
  }
  for (const QJsonValue& item : items) {
    const QJsonObject object = item.toObject();
    const QJsonValue type = object.value(QStringLiteral("type"));
    const QJsonValue text = object.value(QStringLiteral("text"));
    if (!type.isString() || type.toString() != QStringLiteral("text") || !text.isString()) continue;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toString().toUtf8(), &error);
    // Plain prose is skipped rather than fatal: with the texts "done" and {"id":1}, the second is
    // returned. A JSON array parses but is passed over too.
    if (error.error != QJsonParseError::NoError) continue;
    // JSON inside a text item is read once more: the same rule as the reply.
    if (document.isObject()) return withoutLoneSurrogates(document.object());
  }
  throw VezivudMCPError::invalidResponse();
}

}  // namespace sylvarin
