// The tool host's receive over one JSON-RPC message, under the execution
// policy the first byte chooses, with doubles for the cloud's tools and for
// the model's side of the context guard. Invariants: a message is answered,
// left unanswered or dropped, never more; a reply is one strict JSON-RPC 2.0
// object that carries the request's own id and exactly one of a result or an
// error; and nothing waits (a hang is reported by the time limit).
#include "fuzz_support.h"
#include "modelrelay/strict_json.h"
#include "platform/run_sync.h"
#include "toolhost/gateway_test_support.h"

#include <QCoreApplication>

using namespace sylvarin;
using namespace sylvarin::testing;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const VezivudExecutionPolicy policies[] = {
      VezivudExecutionPolicy::standard(), VezivudExecutionPolicy::structuredWorkflow(),
      VezivudExecutionPolicy::meetingBooking(), VezivudExecutionPolicy::mailReview(QStringLiteral("acct-1"))};
  GatewayRig rig(policies[data[0] % 4]);
  const QByteArray message = fuzz::bytes(data + 1, size - 1);
  std::optional<QByteArray> reply;
  try {
    reply = runSync(rig.gateway->receive(message), std::chrono::seconds(5));
  } catch (const RunSyncTimeout&) {
    fuzz::fail("the tool host did not answer in time");
  } catch (const std::exception&) {
    return 0;  // dropped
  }
  if (!reply) return 0;
  fuzz::check(StrictJSON::document(*reply), "a reply that is not strict JSON");
  const QJsonObject answer = QJsonDocument::fromJson(*reply).object();
  fuzz::check(answer.value(QStringLiteral("jsonrpc")) == QJsonValue(QStringLiteral("2.0")), "a reply without jsonrpc 2.0");
  fuzz::check(answer.contains(QStringLiteral("result")) != answer.contains(QStringLiteral("error")),
              "a reply without exactly one of result and error");
  const QJsonObject request = QJsonDocument::fromJson(message).object();
  fuzz::check(request.contains(QStringLiteral("id")) &&
                  answer.value(QStringLiteral("id")) == request.value(QStringLiteral("id")),
              "a reply that does not carry the request's id");
  return 0;
}
