// The strict JSON readers over arbitrary bytes. Invariants: the narrow object
// grammar is inside the document grammar; the body reader throws exactly when
// the document check fails (or the top level is no object or array); and a
// document that parses re-serialises to a text that passes the check again and
// parses to the same value.
#include "cloud/json_error.h"
#include "fuzz_support.h"
#include "modelrelay/strict_json.h"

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
  return 0;
}
