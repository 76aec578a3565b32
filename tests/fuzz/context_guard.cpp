// The context guard's verification of chat completion bodies against a small
// fixed recorded context (a prompt, instructions and one tool result). The
// input holds one or more bodies separated by a 0xFF byte (never part of UTF-8
// JSON), verified in turn on one guard, so that growth from one admitted
// request to the next is explored too. Invariants: only the guard's own
// errors are thrown, and nothing that fails the strict JSON check is admitted.
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "fuzz_support.h"
#include "modelrelay/model_context_guard.h"
#include "modelrelay/strict_json.h"
#include "platform/cancellation_token.h"

#include <QJsonArray>

using namespace sylvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ModelContextGuard guard(QStringLiteral("m"));
  guard.notePrompt(QStringLiteral("Hello"));
  guard.noteInstructions(QStringLiteral("Be brief."));
  guard.noteTool(QStringLiteral("vezivud_get_skills"),
                 QJsonObject{{QStringLiteral("content"),
                              QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                     {QStringLiteral("text"), QStringLiteral("alpha")}}}}},
                 std::nullopt);
  const QList<QByteArray> bodies = fuzz::bytes(data, size).split('\xff');
  for (const QByteArray& body : bodies) {
    try {
      guard.verify(body);
    } catch (const OperationCancelled&) {
      continue;
    } catch (const VozaError&) {
      continue;
    } catch (const JsonError&) {
      continue;
    } catch (const SylvarinError&) {
      continue;
    }
    fuzz::check(StrictJSON::document(body), "the guard admitted a body that is not strict JSON");
  }
  return 0;
}
