/*
 * Runs a real VezivudMCPClient against a service with scripted replies, and checks which replies
 * it accepts, how it sorts the rest into error cases and what it puts on the wire. Each test
 * starts from connected(), which clears the request log, so later counts on "/mcp" cover only what
 * the test itself sent. A scripted action has to be set before the call it is meant for. The
 * call's failure then comes back as an exception pointer, from which the tests read the error
 * case, the text or the HTTP status.
 */
#include "service_fixture.h"

#include "cloud/json_error.h"

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

class Transport : public ServiceTest {
 protected:
  // A connected client; the log is cleared after the handshake.
  std::shared_ptr<VezivudMCPClient> connected() {
    auto client = makeClient();
    runSync(client->connect(mint(), ownerEmail, true));
    service->clearLog();
    return client;
  }

  QJsonObject profileCall(const QJsonObject& action) {
    return rule(QStringLiteral("/mcp"), action, QJsonObject{{QStringLiteral("tool_name"), QStringLiteral("vezivud_profile")}});
  }
};

struct ReplyRow {
  const char* name;
  QJsonObject action;
  std::optional<VezivudMCPError::Case> failure;  // none: the call succeeds
  // Zero means that the row expects no particular HTTP status, and the status check is skipped.
  int status = 0;
};

QJsonObject result(const QJsonValue& value) { return QJsonObject{{QStringLiteral("rpc_result"), value}}; }
// A null value is sent on as JSON null rather than as a string, which is how the "no content type"
// row asks for a reply without that header.
QJsonObject withHeader(QJsonObject action, const char* value) {
  action.insert(QStringLiteral("headers"),
                QJsonObject{{QStringLiteral("Content-Type"), value ? QJsonValue(QLatin1String(value)) : QJsonValue()}});
  return action;
}
const QJsonObject structured{{QStringLiteral("structuredContent"), QJsonObject{{QStringLiteral("ok"), true}}}};

}  // namespace

TEST_F(Transport, ReplyRules) {
  // Takes the action by value, so adding a member for one row leaves the other rows' actions as
  // they were.
  auto with = [](QJsonObject a, const char* key, const QJsonValue& v) {
    a.insert(QLatin1String(key), v);
    return a;
  };
  // The size limit is inclusive: 16 * 1024 * 1024 = 16777216 bytes pass and 16777217 fail. The
  // presence of an error member is enough to refuse a result, even when its value is null. Replies
  // with a bad shape give invalidResponse, while an unexpected HTTP status gives rejected and
  // carries the number.
  const std::vector<ReplyRow> rows = {
      {"a scripted result", result(structured), std::nullopt},
      {"charset parameter", withHeader(result(structured), "application/json; charset=utf-8"), std::nullopt},
      {"event stream", withHeader(result(structured), "text/event-stream"), VezivudMCPError::Case::invalidResponse},
      {"no content type", withHeader(result(structured), nullptr), VezivudMCPError::Case::invalidResponse},
      {"exactly 16 MiB", with(result(structured), "pad_to", 16 * 1024 * 1024), std::nullopt},
      {"16 MiB and one byte", with(result(structured), "pad_to", 16 * 1024 * 1024 + 1),
       VezivudMCPError::Case::invalidResponse},
      {"id in upper case", with(result(structured), "rpc_id_upper", true), VezivudMCPError::Case::invalidResponse},
      {"another id", with(result(structured), "rpc_id", QStringLiteral("1")), VezivudMCPError::Case::invalidResponse},
      {"result and error",
       with(result(structured), "rpc_error", QJsonObject{{"code", -32000}, {"message", "x"}}),
       VezivudMCPError::Case::invalidResponse},
      {"error null", with(result(structured), "rpc_error", QJsonValue()), VezivudMCPError::Case::invalidResponse},
      {"an error alone", QJsonObject{{"rpc_error", QJsonObject{{"code", -32601}, {"message", "no"}}}},
       VezivudMCPError::Case::invalidResponse},
      {"result an array", result(QJsonArray{1}), VezivudMCPError::Case::invalidResponse},
      {"answered with 202", QJsonObject{{"status", 202}, {"body", QJsonObject()}}, VezivudMCPError::Case::rejected, 202},
      {"answered with 500", QJsonObject{{"status", 500}, {"body", QJsonObject()}}, VezivudMCPError::Case::rejected, 500},
  };
  // One client serves the whole table, so a refused reply must leave it usable: "exactly 16 MiB"
  // has to succeed right after two refusals.
  auto client = connected();
  for (const ReplyRow& row : rows) {
    setFaults({profileCall(row.action)});
    const std::exception_ptr error = failureOf(client->tool(QStringLiteral("vezivud_profile"), {}));
    EXPECT_EQ(mcpCase(error), row.failure) << row.name << ": " << textOf(error).toStdString();
    if (row.status) {
      // The status belongs to the exception object and not to its case, so the pointer is rethrown
      // to reach it. Another exception type has already been reported by the comparison above.
      try {
        std::rethrow_exception(error);
      } catch (const VezivudMCPError& e) {
        EXPECT_EQ(e.status(), row.status) << row.name;
      } catch (...) {
      }
    }
  }
}

TEST_F(Transport, RedirectIsRefusedAndNeverFollowed) {
  auto client = connected();
  QUrl elsewhere = service->origin();
  elsewhere.setPath(QStringLiteral("/elsewhere"));
  setFaults({profileCall(QJsonObject{{"redirect", elsewhere.toString()}, {"status", 302}})});
  const std::exception_ptr error = failureOf(client->tool(QStringLiteral("vezivud_profile"), {}));
  EXPECT_EQ(mcpCase(error), VezivudMCPError::Case::rejected);
  EXPECT_EQ(textOf(error), QStringLiteral("Sylvarin could not confirm this operation (302)."));
  EXPECT_TRUE(requests(QStringLiteral("/elsewhere")).isEmpty());
  // A single request also shows that the refused redirect was not tried again at the first
  // address.
  EXPECT_EQ(requests(QStringLiteral("/mcp")).size(), 1);
}

TEST_F(Transport, HeadersOnTheWire) {
  auto client = connected();
  runSync(client->tool(QStringLiteral("vezivud_profile"), {}));
  const QList<QJsonObject> sent = requests(QStringLiteral("/mcp"));
  ASSERT_EQ(sent.size(), 1);
  const QJsonObject headers = sent[0].value(QStringLiteral("headers")).toObject();
  EXPECT_EQ(headers.value("content-type").toString(), QStringLiteral("application/json"));
  // The client offers to take an event stream, although ReplyRules shows that a reply of that type
  // is refused.
  EXPECT_EQ(headers.value("accept").toString(), QStringLiteral("application/json, text/event-stream"));
  EXPECT_EQ(headers.value("mcp-protocol-version").toString(), QStringLiteral("2025-11-25"));
  EXPECT_TRUE(headers.value("authorization").toString().startsWith(QStringLiteral("Bearer ")));
  EXPECT_FALSE(headers.contains("cookie"));
  EXPECT_FALSE(headers.contains("mcp-session-id"));
  const QJsonObject body = bodyOf(sent[0]);
  EXPECT_EQ(body.value("jsonrpc").toString(), QStringLiteral("2.0"));
  EXPECT_TRUE(isStrictUuid(body.value("id").toString()));
  EXPECT_EQ(body.value("params").toObject().value("name").toString(), QStringLiteral("vezivud_profile"));
}

TEST_F(Transport, AResetDuringAHeldReplyDropsItsAnswer) {
  auto client = connected();
  setFaults({profileCall(QJsonObject{{"stall_ms", 1500}})});
  QCoro::Task<VezivudMCPResult> call = client->tool(QStringLiteral("vezivud_profile"), {});
  // The reset must come after the request has reached the service. Without this wait it could come
  // before the send, and the test would no longer cover a reply in flight.
  waitUntil([&] { return !requests(QStringLiteral("/mcp")).isEmpty(); });
  client->reset();
  // The service answers 200 after the stall; the answer belongs to nobody.
  EXPECT_EQ(mcpCase(failureOf(std::move(call))), VezivudMCPError::Case::accountChanged);
}

TEST_F(Transport, NothingIsSentAfterClose) {
  auto client = connected();
  // Taken before the close, so the call below presents the authority of the connection that has
  // just ended.
  const VezivudMCPAuthority authority = client->authority();
  client->close();
  EXPECT_EQ(mcpCase(failureOf(client->tool(QStringLiteral("vezivud_profile"), {}, authority))),
            VezivudMCPError::Case::accountChanged);
  // Connecting again on a closed client fails with a different case from a tool call: reconnect
  // instead of accountChanged.
  EXPECT_EQ(mcpCase(failureOf(client->connect(mint(), ownerEmail, true))), VezivudMCPError::Case::reconnect);
  EXPECT_TRUE(requests(QStringLiteral("/mcp")).isEmpty());
}

TEST_F(Transport, ATransportFailurePassesThrough) {
  auto client = connected();
  // The service acted, then the connection closed without a reply: the call
  // fails and is never sent again (Qt would repeat a request whose body it
  // can read twice).
  setFaults({profileCall(QJsonObject{{"drop", true}})});
  const std::exception_ptr error = failureOf(client->tool(QStringLiteral("vezivud_profile"), {}));
  ASSERT_TRUE(error);
  // The failure carries no MCP case, because a broken connection is reported as a TransportError
  // and not translated.
  EXPECT_FALSE(mcpCase(error)) << textOf(error).toStdString();
  EXPECT_THROW(std::rethrow_exception(error), TransportError);
  EXPECT_EQ(requests(QStringLiteral("/mcp")).size(), 1);
  // The same client works again without a new connect, so a lost connection costs one call and not
  // the session.
  runSync(client->tool(QStringLiteral("vezivud_profile"), {}));
}

TEST_F(Transport, AReplyThatIsNotJsonIsTheParsersError) {
  auto client = connected();
  // The status is 200, so the failure can come only from the body, which ends before the first
  // member's value.
  setFaults({profileCall(QJsonObject{{"status", 200}, {"body", QStringLiteral("{\"jsonrpc\":")}})});
  EXPECT_THROW(runSync(client->tool(QStringLiteral("vezivud_profile"), {})), JsonError);
}

TEST_F(Transport, AnExpiredAccessTokenIsRefused) {
  auto client = connected();
  // The tokens expire after the handshake, so the client still holds the one it connected with and
  // learns of the expiry from the 401.
  service->control("POST", QStringLiteral("/__control/native/expire-access-tokens"));
  const std::exception_ptr error = failureOf(client->tool(QStringLiteral("vezivud_profile"), {}));
  EXPECT_EQ(textOf(error), QStringLiteral("Sylvarin could not confirm this operation (401)."));
  // The connection stays as it is: the caller decides whether to connect anew.
  EXPECT_EQ(client->identity().email, ownerEmail);
}
