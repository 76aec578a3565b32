// The tool result projection over any JSON result (the first byte says
// whether the tool's definition has an output schema). Invariants: it throws
// only the user-facing error; a projection passes only text parts, within the
// agent's input limit, and with no structured part left where no schema asks
// for one.
#include "cloud/sylvarin_error.h"
#include "fuzz_support.h"
#include "modelrelay/model_tool_result.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace sylvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool schema = data[0] & 1;
  const QJsonDocument document = QJsonDocument::fromJson(fuzz::bytes(data + 1, size - 1));
  if (!document.isObject()) return 0;
  const QJsonObject definition =
      schema ? QJsonObject{{QStringLiteral("outputSchema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}}}
             : QJsonObject();
  QJsonObject projected;
  try {
    projected = ModelToolResult::project(document.object(), definition);
  } catch (const SylvarinError&) {
    return 0;
  }
  const QJsonValue content = projected.value(QStringLiteral("content"));
  fuzz::check(content.isArray() && !content.toArray().isEmpty(), "a projection without content");
  qsizetype length = content.toArray().size() - 1;
  for (const QJsonValue& item : content.toArray()) {
    fuzz::check(item.isObject() && item.toObject().value(QStringLiteral("type")) == QJsonValue(QStringLiteral("text")) &&
                    item.toObject().value(QStringLiteral("text")).isString(),
                "a projected part that is not text");
    length += item.toObject().value(QStringLiteral("text")).toString().size();
  }
  fuzz::check(length <= ModelToolResult::inputLimit, "a projection over the agent's input limit");
  if (schema) {
    fuzz::check(projected == document.object(), "a result under an output schema was changed");
  } else {
    fuzz::check(!projected.contains(QStringLiteral("structuredContent")), "a structured part was left in");
  }
  return 0;
}
