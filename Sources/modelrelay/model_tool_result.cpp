/*
 * Turns a tool result into the form handed to the agent, or throws when it cannot be passed on
 * whole. The content parts are checked and measured first, so a bad or oversized text is refused
 * before structured content is looked at. Structured content is then dropped as a repeat of the
 * text, kept beside it when the definition has an output schema, or written out as an extra text
 * part.
 */
#include "modelrelay/model_tool_result.h"

#include "cloud/sylvarin_error.h"
#include "modelrelay/model_json.h"
#include "modelrelay/strict_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace sylvarin::ModelToolResult {

namespace {

SylvarinError incomplete() {
  return SylvarinError::message(QStringLiteral("The complete tool result cannot be passed to this agent."));
}

SylvarinError overLimit() {
  return SylvarinError::message(
      QStringLiteral("The full tool result exceeds this agent's input limit. Review this conversation before continuing."));
}

// The text carries the structured content when it is one strict JSON object
// that, written canonically, gives the same bytes.
bool carries(const QString& text, const QByteArray& structured) {
  const QByteArray bytes = text.toUtf8();
  if (!StrictJSON::object(bytes) || !StrictJSON::object(structured)) return false;
  const QJsonDocument parsed = QJsonDocument::fromJson(bytes);
  return parsed.isObject() && ModelJSON::canonical(parsed.object()) == structured;
}

}  // namespace

QJsonObject project(const QJsonObject& result, const QJsonObject& definition) {
  const QJsonValue contentValue = result.value(QLatin1String("content"));
  // A missing key yields an undefined value, which is no array, so it is refused like an empty
  // list.
  if (!contentValue.isArray() || contentValue.toArray().isEmpty()) throw incomplete();
  QStringList texts;
  for (const QJsonValue& item : contentValue.toArray()) {
    if (!item.isObject() || item.toObject().isEmpty()) throw incomplete();
    const QJsonObject object = item.toObject();
    if (object.value(QLatin1String("type")) != QJsonValue(QStringLiteral("text"))) throw incomplete();
    const QJsonValue text = object.value(QLatin1String("text"));
    // An empty text cannot be told apart from a dropped one when the guard
    // checks what reached the model, so the guard cannot record it: refused
    // here, where the owner then reads why.
    if (!text.isString() || text.toString().isEmpty()) throw incomplete();
    texts.append(text.toString());
  }
  // Counts one unit between neighbouring parts: three texts of 10 give 2 + 30 = 32. Sizes are
  // UTF-16 units, not bytes.
  qsizetype length = texts.size() - 1;
  for (const QString& text : texts) length += text.size();
  if (length > inputLimit) throw overLimit();

  if (!result.contains(QLatin1String("structuredContent"))) return result;
  const QJsonValue structuredValue = result.value(QLatin1String("structuredContent"));
  // The check above tests only for the key, so an explicit null gets here and is refused.
  if (!structuredValue.isObject())
    throw SylvarinError::message(QStringLiteral("The tool returned an invalid structured result."));
  const QByteArray structured = ModelJSON::canonical(structuredValue.toObject());
  const bool hasSchema = definition.contains(QLatin1String("outputSchema"));

  // With two or more texts nothing is dropped, even if one of them repeats the structured content.
  if (texts.size() == 1 && carries(texts.first(), structured) && !hasSchema) {
    QJsonObject projected = result;
    projected.remove(QLatin1String("structuredContent"));
    return projected;
  }

  const QByteArray pretty = ModelJSON::pretty(structuredValue.toObject());
  if (hasSchema) {
    // Here the size is in UTF-8 bytes and weighted: 70,000 bytes count as 420,000, which with the
    // 1024 leaves 58,976 for the texts.
    if (length + 6 * pretty.size() + 1024 > inputLimit) throw overLimit();
    return result;
  }
  const QString prettyText = QString::fromUtf8(pretty);
  if (length + prettyText.size() + 1024 > inputLimit) throw overLimit();
  QJsonArray content{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                 {QStringLiteral("text"), prettyText}}};
  // The original parts follow the new one in their old order.
  for (const QJsonValue& item : contentValue.toArray()) content.append(item);
  QJsonObject projected = result;
  projected.insert(QStringLiteral("content"), content);
  projected.remove(QLatin1String("structuredContent"));
  return projected;
}

}  // namespace sylvarin::ModelToolResult
