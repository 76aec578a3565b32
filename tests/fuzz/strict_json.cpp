// The strict JSON readers over arbitrary bytes. Invariants: the narrow object
// grammar is inside the document grammar; the body reader throws exactly when
// the document check fails (or the top level is no object or array); and a
// document that parses re-serialises to a text that passes the check again and
// parses to the same value. Of an object's "messages" array of objects, the
// encodings read from the text's own bytes are the canonical writer's.
#include "cloud/json_error.h"
#include "fuzz_support.h"
#include "modelrelay/model_json.h"
#include "modelrelay/strict_json.h"

#include <QJsonArray>
#include <QJsonObject>

#include <QJsonDocument>

using namespace sylvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  const bool object = StrictJSON::object(input);
  const bool document = StrictJSON::document(input);
  if (object) fuzz::check(document, "an accepted object is not an accepted document");

  std::optional<QJsonDocument> parsed;
  try {
    parsed = readStrictJSONDocument(input);
  } catch (const JsonError&) {
  }
  if (!parsed) return 0;
  fuzz::check(document, "the body reader accepted a text the document check refuses");
  if (object) fuzz::check(parsed->isObject(), "an accepted object did not parse as an object");

  const QByteArray again = parsed->toJson(QJsonDocument::Compact);
  fuzz::check(StrictJSON::document(again), "a re-serialised document fails the check");
  std::optional<QJsonDocument> reparsed;
  try {
    reparsed = readStrictJSONDocument(again);
  } catch (const JsonError&) {
    fuzz::fail("a re-serialised document does not parse");
  }
  fuzz::check(*reparsed == *parsed, "a re-serialised document parses to another value");

  const QJsonValue messages = parsed->object().value(QLatin1String("messages"));
  if (parsed->isObject() && ModelJSON::isArrayOfObjects(messages)) {
    const QJsonArray list = messages.toArray();
    const QList<QByteArray> read = ModelJSON::canonicalElements(input, QLatin1StringView("messages"), list);
    fuzz::check(read.size() == list.size(), "an encoding is missing");
    for (qsizetype i = 0; i < list.size(); ++i)
      fuzz::check(read[i] == ModelJSON::canonical(list[i].toObject()), "an encoding read from the text differs");
  }
  return 0;
}
