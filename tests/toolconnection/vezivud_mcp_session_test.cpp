/*
 * Drives the MCP client through connect, restore, tool calls and token refresh against a test
 * service. A test mints a grant, queues faults as rules on the service, runs the client's
 * coroutine to its end, and then reads the error's case, the service's request log and the grant
 * left in the keyring. Two times are in play: "now" is the date against which a grant's expiry is
 * judged, and "clock" is a manual clock on which waits sleep. An account admits one connected
 * client at a time, so a client must be reset, disposed of or destroyed before another connects
 * for the same e-mail.
 */
#include "service_fixture.h"

#include "file_credential_store.h"
#include "support/temporary_home.h"
#include "toolconnection/vezivud_mcp_ownership.h"

#include <QProcess>
#include <QTimer>

#include <signal.h>

using namespace sylvarin;
using namespace sylvarin::testing;
using namespace std::chrono_literals;

namespace {

class Session : public ServiceTest {};

// Rules for one method are used up in the order they are queued. Without a "times" entry a rule
// answers one request, after which the service replies normally again; the retry and paging tests
// rely on this.
QJsonObject onMethod(const QString& method, const QJsonObject& action) {
  return rule(QStringLiteral("/mcp"), action, QJsonObject{{QStringLiteral("rpc_method"), method}});
}
// Tool calls share the JSON-RPC method tools/call, so a rule for one of them has to match on the
// tool's name instead.
QJsonObject onTool(const QString& tool, const QJsonObject& action) {
  return rule(QStringLiteral("/mcp"), action, QJsonObject{{QStringLiteral("tool_name"), tool}});
}
QJsonObject replying(const QJsonValue& result) { return QJsonObject{{QStringLiteral("rpc_result"), result}}; }
QJsonObject structuredResult(const QJsonObject& content) {
  return QJsonObject{{QStringLiteral("structuredContent"), content}};
}
QJsonObject tool(const QString& name) { return QJsonObject{{QStringLiteral("name"), name}}; }
// The default is Undefined, not a plain QJsonValue(), which would be JSON null. A missing
// nextCursor and a null one are different replies, and both have to be expressible.
QJsonObject page(const QJsonArray& tools, const QJsonValue& next = QJsonValue(QJsonValue::Undefined)) {
  QJsonObject p{{QStringLiteral("tools"), tools}};
  if (!next.isUndefined()) p.insert(QStringLiteral("nextCursor"), next);
  return p;
}
// Pass Undefined to leave "archived" out altogether; the rows use this to show that a skill
// without the field counts as usable, like one with false.
QJsonObject skill(const QString& id, const QJsonValue& archived) {
  QJsonObject s{{"id", id}, {"description", "d"}, {"instructions", "i"}};
  if (!archived.isUndefined()) s.insert("archived", archived);
  return s;
}
QJsonObject toolsPage(const QJsonObject& p) { return onMethod(QStringLiteral("tools/list"), replying(p)); }

// The smallest tool list used here with which a connect succeeds. The paging rows start from it so
// that a failure comes from the cursor and not from a missing tool.
const QJsonArray bothTools{tool("vezivud_profile"), tool("vezivud_get_skills")};

struct HandshakeRow {
  const char* name;
  // A function, because each row gets a newly minted grant and some replies must echo that grant's
  // scopes and connection id with just one thing changed.
  std::function<QJsonArray(const VezivudGrant&)> faults;
  // Empty means that the connect must succeed in spite of the changed reply.
  std::optional<VezivudMCPError::Case> failure;
};

QJsonObject profile(const VezivudGrant&, const QString& email, const QJsonArray& permissions, const QJsonValue& id) {
  return onTool(QStringLiteral("vezivud_profile"),
                replying(structuredResult(QJsonObject{{"email", email}, {"permissions", permissions}, {"connection_id", id}})));
}
// Keeps the grant's own order and count, so a row can drop one entry and differ from the grant in
// that alone.
QJsonArray scopesOf(const VezivudGrant& g) { return QJsonArray::fromStringList(g.scopes); }

}  // namespace

// The undisturbed path. The order of the requests is part of the check: initialize, its
// notification, two tool calls for the profile and the skills, and the tool list last. Afterwards
// the identity, the model metadata and the keyring must all agree with the grant.
TEST_F(Session, HandshakeAgainstTheService) {
  auto client = makeClient();
  const VezivudGrant grant = mint();
  runSync(client->connect(grant, ownerEmail, true));
  EXPECT_EQ(rpcMethods(), (QStringList{"initialize", "notifications/initialized", "tools/call", "tools/call",
                                       "tools/list"}));
  const VezivudMCPClient::Identity identity = client->identity();
  EXPECT_EQ(identity.email, ownerEmail);
  EXPECT_EQ(identity.connectionID, *grant.connectionID);
  EXPECT_EQ(identity.scopes, grant.scopeSet());
  // The metadata is asked for with the authority of the present connection, which the client hands
  // out once it is connected.
  const VezivudMCPClient::ModelMetadata metadata = client->modelMetadata(client->authority());
  EXPECT_EQ(metadata.initialization.value("serverInfo").toObject().value("name").toString(),
            QStringLiteral("vezivud-connect"));
  QStringList names;
  for (const QJsonObject& tool : metadata.tools) names.append(tool.value("name").toString());
  // Compares order as well as content: the names must come out as the service lists them.
  EXPECT_EQ(names, (QStringList{"vezivud_profile", "vezivud_get_skills", "vezivud_claim_task", "vezivud_task_status",
                                "vezivud_update_task",
                                "vezivud_complete_task", "vezivud_report_progress", "vezivud_prepare_skills",
                                "vezivud_read_chat_file", "vezivud_list_mail_messages", "vezivud_create_note",
                                "vezivud_prepare_chat_file"}));
  const std::optional<VezivudGrant> stored = storedGrant();
  ASSERT_TRUE(stored);
  // Compares the whole grant, so a field lost in encoding or decoding the keyring item shows up
  // here.
  EXPECT_EQ(*stored, grant);
  const QJsonObject profileReply = runSync(client->tool(QStringLiteral("vezivud_profile"), {})).structured();
  EXPECT_EQ(profileReply.value("connection_id").toString(), *grant.connectionID);
}

TEST_F(Session, HandshakeDeviations) {
  // A well-formed UUID, so the row that uses it fails on the comparison with the grant's id and
  // not on the format, which "connection-1" covers.
  const QString otherID = QStringLiteral("9d5e1a3c-0000-4000-8000-00000000abcd");
  std::vector<HandshakeRow> rows = {
      {"another protocol version",
       [](const VezivudGrant&) {
         // Names the expected server, so the protocol version alone can cause the failure; the
         // next row does the reverse.
         return QJsonArray{onMethod("initialize", replying(QJsonObject{{"protocolVersion", "2025-06-18"},
                                                                       {"serverInfo", QJsonObject{{"name", "vezivud-connect"}}}}))};
       },
       VezivudMCPError::Case::invalidResponse},
      {"another server",
       [](const VezivudGrant&) {
         return QJsonArray{onMethod("initialize", replying(QJsonObject{{"protocolVersion", "2025-11-25"},
                                                                       {"serverInfo", QJsonObject{{"name", "other"}}}}))};
       },
       VezivudMCPError::Case::invalidResponse},
      {"the notification answered with 200",
       [](const VezivudGrant&) {
         // A plain success status is not enough: the notification has to be answered with 202. The
         // row after this one shows that a body sent along with 202 is ignored.
         return QJsonArray{onMethod("notifications/initialized", QJsonObject{{"status", 200}, {"body", QJsonObject()}})};
       },
       VezivudMCPError::Case::rejected},
      {"the notification answered with a body",
       [](const VezivudGrant&) {
         return QJsonArray{onMethod("notifications/initialized",
                                    QJsonObject{{"status", 202}, {"body", QJsonObject{{"ignored", true}}}})};
       },
       std::nullopt},
      {"e-mail in another case",
       [](const VezivudGrant& g) {
         // Differs from ownerEmail in letter case alone and must still count as the same account.
         return QJsonArray{profile(g, "OWNER@Sylvarin.test", scopesOf(g), *g.connectionID)};
       },
       std::nullopt},
      {"another e-mail",
       [](const VezivudGrant& g) { return QJsonArray{profile(g, "other@sylvarin.test", scopesOf(g), *g.connectionID)}; },
       VezivudMCPError::Case::accountChanged},
      {"a permission missing",
       [](const VezivudGrant& g) {
         QJsonArray fewer = scopesOf(g);
         // One permission fewer than the grant's scopes is enough to demand a new grant, although
         // the account and the connection id still match.
         fewer.removeLast();
         return QJsonArray{profile(g, ownerEmail, fewer, *g.connectionID)};
       },
       VezivudMCPError::Case::reconnect},
      {"connection id not a UUID",
       [](const VezivudGrant& g) { return QJsonArray{profile(g, ownerEmail, scopesOf(g), "connection-1")}; },
       VezivudMCPError::Case::reconnect},
      {"another connection id",
       [otherID](const VezivudGrant& g) { return QJsonArray{profile(g, ownerEmail, scopesOf(g), otherID)}; },
       VezivudMCPError::Case::reconnect},
      {"the built-in skill archived",
       [](const VezivudGrant&) {
         // An archived built-in skill counts as absent, and the handshake cannot do without it.
         return QJsonArray{onTool("vezivud_get_skills",
                                  replying(structuredResult({{"skills", QJsonArray{skill("builtin:varrows-work", true)}}})))};
       },
       VezivudMCPError::Case::invalidResponse},
      {"the built-in skill not archived",
       [](const VezivudGrant&) {
         return QJsonArray{onTool("vezivud_get_skills",
                                  replying(structuredResult({{"skills", QJsonArray{skill("builtin:varrows-work", false)}}})))};
       },
       std::nullopt},
      // Other clients write the skills: one they wrote wrong costs only itself.
      {"another skill without instructions",
       [](const VezivudGrant&) {
         QJsonObject broken = skill("builtin:codex-work", QJsonValue::Undefined);
         broken.remove("instructions");
         return QJsonArray{onTool("vezivud_get_skills",
                                  replying(structuredResult(
                                      {{"skills", QJsonArray{skill("builtin:varrows-work", QJsonValue::Undefined), broken}}})))};
       },
       std::nullopt},
      {"another skill that is no object or has a numeric id",
       [](const VezivudGrant&) {
         // The two bad entries stand before the good one, so the reading has to go on past them to
         // find the built-in skill.
         QJsonObject numeric = skill("builtin:codex-work", QJsonValue::Undefined);
         numeric.insert("id", 7);
         return QJsonArray{onTool("vezivud_get_skills",
                                  replying(structuredResult({{"skills", QJsonArray{3, numeric,
                                                                                   skill("builtin:varrows-work", false)}}})))};
       },
       std::nullopt},
      {"the built-in skill without instructions",
       [](const VezivudGrant&) {
         // The same defect that is forgiven in another skill is fatal here, since this is the one
         // skill the handshake needs.
         QJsonObject broken = skill("builtin:varrows-work", false);
         broken.remove("instructions");
         return QJsonArray{onTool("vezivud_get_skills", replying(structuredResult({{"skills", QJsonArray{broken}}})))};
       },
       VezivudMCPError::Case::invalidResponse},
      {"three pages",
       [](const VezivudGrant&) {
         // Each rule answers one tools/list request: the first page points to "a", the second to
         // "b", and the third has no cursor and ends the list.
         return QJsonArray{toolsPage(page({tool("vezivud_profile")}, "a")), toolsPage(page({tool("vezivud_get_skills")}, "b")),
                           toolsPage(page({tool("vezivud_claim_task")}))};
       },
       std::nullopt},
      {"a repeated cursor",
       [](const VezivudGrant&) {
         // The second page hands out "a" again. Following it would ask for the same page over and
         // over, so a cursor already seen ends the connect.
         return QJsonArray{toolsPage(page({tool("vezivud_profile")}, "a")), toolsPage(page({tool("vezivud_get_skills")}, "a"))};
       },
       VezivudMCPError::Case::invalidResponse},
      {"an empty cursor", [](const VezivudGrant&) { return QJsonArray{toolsPage(page(bothTools, ""))}; },
       VezivudMCPError::Case::invalidResponse},
      {"a null cursor ends the list", [](const VezivudGrant&) { return QJsonArray{toolsPage(page(bothTools, QJsonValue()))}; },
       std::nullopt},
      {"the hundredth cursor",
       [](const VezivudGrant&) {
         // The first page gives c1 and the loop adds c2 to c100, which makes a hundred pages that
         // each point to a further one. The hundredth cursor is refused and not followed.
         QJsonArray faults{toolsPage(page(bothTools, "c1"))};
         for (int i = 2; i <= 100; ++i) faults.append(toolsPage(page({}, QStringLiteral("c%1").arg(i))));
         return faults;
       },
       VezivudMCPError::Case::invalidResponse},
      {"ninety-nine cursors",
       [](const VezivudGrant&) {
         // The other side of the limit: c1 to c99 on ninety-nine pages, then a hundredth page
         // without a cursor. The pages after the first are empty, which is allowed.
         QJsonArray faults{toolsPage(page(bothTools, "c1"))};
         for (int i = 2; i <= 99; ++i) faults.append(toolsPage(page({}, QStringLiteral("c%1").arg(i))));
         faults.append(toolsPage(page({})));
         return faults;
       },
       std::nullopt},
      {"a repeated name",
       [](const VezivudGrant&) { return QJsonArray{toolsPage(page({tool("vezivud_profile"), tool("vezivud_profile"), tool("vezivud_get_skills")}))}; },
       VezivudMCPError::Case::invalidResponse},
      {"a tool without a name", [](const VezivudGrant&) { return QJsonArray{toolsPage(page({tool("vezivud_profile"), QJsonObject()}))}; },
       VezivudMCPError::Case::invalidResponse},
      {"the skills tool missing", [](const VezivudGrant&) { return QJsonArray{toolsPage(page({tool("vezivud_profile")}))}; },
       VezivudMCPError::Case::accountChanged},
  };
  for (const HandshakeRow& row : rows) {
    // The client lives for one row. Its destruction gives up the account, without which the next
    // row's connect would end in busy.
    auto client = makeClient();
    const VezivudGrant grant = mint();
    // Has to come after mint(), since the replies are built from the grant, and before the connect
    // that they disturb.
    setFaults(row.faults(grant));
    const std::exception_ptr error = failureOf(client->connect(grant, ownerEmail, true));
    // Both sides are optional, so this one comparison covers success and failure: no error on the
    // left must meet an empty expectation on the right.
    EXPECT_EQ(mcpCase(error), row.failure) << row.name << ": " << textOf(error).toStdString();
    if (row.failure) {
      // A failed connect must leave no half-built identity behind.
      EXPECT_THROW(client->identity(), VezivudMCPError) << row.name;
      // A failed connect drops the lock: another client may connect.
      EXPECT_TRUE(VezivudMCPOwnership::acquire(ownerEmail, leaseNamespace)) << row.name;
    } else {
      EXPECT_EQ(client->identity().connectionID, *grant.connectionID) << row.name;
    }
    // A row that fails early can leave rules unused; they would otherwise answer the next row's
    // requests.
    setFaults({});
  }
}

TEST_F(Session, AHandshakeStepMetByAPassingFaultIsAskedAgain) {
  // step × fault: the handshake only reads, so a step that meets a passing
  // fault is sent again 1, 2 and 4 s later, four times at most; a refusal in
  // words ends the connect at once.
  const QJsonObject error500{{"status", 500}, {"body", QJsonObject{{"error", "Down."}}}};
  const QJsonObject dropped{{"drop", true}};
  // Takes the rule by value, so the shared actions above stay as they are. A count of 0 keeps the
  // rule in force for every matching request.
  const auto times = [](QJsonObject rule, int n) {
    rule.insert("times", n);
    return rule;
  };
  struct Row {
    const char* name;
    QJsonObject fault;
    QString step;  // the tool, or the JSON-RPC method
    int sent;      // how often the step went out
    // The sum of the pauses between sends: one repeat waits 1 s, two wait 1 + 2 = 3 s, and four
    // sends in all wait 1 + 2 + 4 = 7 s. After the fourth send there is no further pause.
    std::chrono::seconds waited;
    std::optional<VezivudMCPError::Case> failure;
  };
  const std::vector<Row> rows = {
      {"one 500 on the profile", onTool("vezivud_profile", error500), "vezivud_profile", 2, 1s, std::nullopt},
      {"one lost reply on the skills", onTool("vezivud_get_skills", dropped), "vezivud_get_skills", 2, 1s, std::nullopt},
      {"a 503 and a 429 on initialize",
       times(onMethod("initialize", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Busy."}}}}), 2),
       "initialize", 3, 3s, std::nullopt},
      {"a lost reply on the notification", onMethod("notifications/initialized", dropped), "notifications/initialized",
       2, 1s, std::nullopt},
      {"one 502 on the tool list", onMethod("tools/list", QJsonObject{{"status", 502}, {"body", "bad gateway"}}),
       "tools/list", 2, 1s, std::nullopt},
      {"500s for ever on the profile", times(onTool("vezivud_profile", error500), 0), "vezivud_profile", 4, 7s,
       VezivudMCPError::Case::rejected},
      {"a 409 on the skills", onTool("vezivud_get_skills", QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "No."}}}}),
       "vezivud_get_skills", 1, 0s, VezivudMCPError::Case::rejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = makeClient();
    const VezivudGrant grant = mint();
    // The count of sends below reads the whole log, so it must hold this row's requests alone.
    service->clearLog();
    setFaults(QJsonArray{row.fault});
    // Moves the manual clock on while the connect waits to ask again.
    const Clock::TimePoint started = clock.now();
    QTimer mover;
    QObject::connect(&mover, &QTimer::timeout, [&] {
      // Time moves only while something sleeps on the clock, so the duration of real network
      // traffic does not count. The 500 ms step divides the whole-second pauses evenly: a pause of
      // 1 s takes two ticks and ends exactly on time, which the exact comparison below needs.
      if (clock.sleeperCount() > 0) clock.advance(500ms);
    });
    mover.start(5);
    const std::exception_ptr error = failureOf(client->connect(grant, ownerEmail, true));
    mover.stop();
    EXPECT_EQ(mcpCase(error), row.failure) << textOf(error).toStdString();
    EXPECT_EQ(clock.now() - started, std::chrono::duration_cast<Clock::Duration>(row.waited));
    int sent = 0;
    for (const QJsonObject& entry : requests(QStringLiteral("/mcp"))) {
      const QJsonObject body = bodyOf(entry);
      // A step is either a method or a tool, so both places are compared. For a tool call the
      // method reads tools/call and the tool's name stands in params. Each matching request adds
      // 1.
      sent += body.value("method").toString() == row.step ||
              body.value("params").toObject().value("name").toString() == row.step;
    }
    EXPECT_EQ(sent, row.sent);
    if (!row.failure) {
      EXPECT_EQ(client->identity().connectionID, *grant.connectionID);
    }
    setFaults({});
  }
}

// The second client is refused while the first is connected, and the same second client can
// connect once the first is reset: being refused does not spoil it.
TEST_F(Session, OneConnectedClientPerAccount) {
  auto first = makeClient();
  auto second = makeClient();
  runSync(first->connect(mint(), ownerEmail, true));
  EXPECT_EQ(mcpCase(failureOf(second->connect(mint(), ownerEmail, true))), VezivudMCPError::Case::busy);
  first->reset();
  runSync(second->connect(mint(), ownerEmail, true));
}

TEST_F(Session, RestoringANearlyExpiredGrantRefreshesBeforeInitialize) {
  const VezivudGrant minted = mint();
  {
    auto client = makeClient();
    runSync(client->connect(minted, ownerEmail, true));
    // Frees the account, so that the next client starts from nothing but the grant in the keyring.
    dispose(client);
  }
  service->clearLog();
  // The grant lives 900 s. After 840 s it has 60 s left, which is inside the refresh window of 90
  // s but not yet expired.
  now = now.addSecs(900 - 60);
  auto client = makeClient();
  runSync(client->restore(ownerEmail));
  const QJsonArray log = service->log();
  // Stops the test here if the log is too short, because the entries are indexed right below.
  ASSERT_GE(log.size(), 2);
  EXPECT_EQ(log[0].toObject().value("path").toString(), QStringLiteral("/oauth/token"));
  const QStringList methods = rpcMethods();
  EXPECT_EQ(methods.first(), QStringLiteral("tools/call"));  // the refreshed grant's profile check
  EXPECT_EQ(methods[1], QStringLiteral("initialize"));
  // The second request on /mcp, after the profile check. It must already carry the new access
  // token, which proves that the refresh was finished and stored before the handshake began.
  const QJsonObject initialize = requests("/mcp")[1];
  const std::optional<VezivudGrant> stored = storedGrant();
  ASSERT_TRUE(stored);
  // A refresh that succeeded takes back the mark that the broken refreshes in the tests below
  // leave behind.
  EXPECT_FALSE(stored->refreshUncertain);
  EXPECT_NE(stored->accessToken, minted.accessToken);
  EXPECT_EQ(initialize.value("headers").toObject().value("authorization").toString(),
            QStringLiteral("Bearer ") + stored->accessToken);
  EXPECT_EQ(stored->connectionID, minted.connectionID);
  // The new lifetime counts from the moment of the refresh, not from the old expiry.
  EXPECT_DOUBLE_EQ(stored->expiresAt, VezivudGrant::referenceSeconds(now) + 900);
  const QUrlQuery form(requests("/oauth/token")[0].value("body").toString());
  EXPECT_EQ(form.queryItemValue("grant_type"), QStringLiteral("refresh_token"));
  EXPECT_EQ(form.queryItemValue("client_id"), minted.clientID);
  // The resource is a URL and travels percent-encoded in the form body, so it has to be decoded
  // before it can be compared.
  EXPECT_EQ(form.queryItemValue("resource", QUrl::FullyDecoded), service->origin().toString() + QStringLiteral("/mcp"));
  EXPECT_TRUE(requests("/oauth/token")[0].value("body").toString().startsWith("client_id="));
}

// The limit itself belongs to the window. At 809 s the grant has 91 s left and is used as it is;
// one second later it has 90 s left and is refreshed first.
TEST_F(Session, TheRefreshWindowIsNinetySeconds) {
  auto client = makeClient();
  runSync(client->connect(mint(), ownerEmail, true));
  now = now.addSecs(900 - 91);
  runSync(client->tool(QStringLiteral("vezivud_profile"), {}));
  EXPECT_TRUE(requests("/oauth/token").isEmpty());
  now = now.addSecs(1);
  runSync(client->tool(QStringLiteral("vezivud_profile"), {}));
  EXPECT_EQ(requests("/oauth/token").size(), 1);
}

TEST_F(Session, ConcurrentCallsShareOneRefresh) {
  auto client = makeClient();
  runSync(client->connect(mint(), ownerEmail, true));
  service->clearLog();
  now = now.addSecs(900 - 30);
  QCoro::Task<VezivudMCPResult> a = client->tool(QStringLiteral("vezivud_profile"), {});
  // Both calls are started before either is waited for, with 30 s left on the grant, so the second
  // one meets the refresh that the first began.
  QCoro::Task<VezivudMCPResult> b = client->tool(QStringLiteral("vezivud_profile"), {});
  const QJsonObject first = runSync(std::move(a)).structured();
  const QJsonObject second = runSync(std::move(b)).structured();
  EXPECT_EQ(first, second);
  EXPECT_EQ(requests("/oauth/token").size(), 1);
  const QList<QJsonObject> calls = requests("/mcp");
  ASSERT_EQ(calls.size(), 3);  // the refresh's profile check and the two calls
  // Entry 0 is the refresh's profile check. The two calls behind it must carry the same token;
  // different ones would mean that a call had slipped past the shared refresh.
  EXPECT_EQ(calls[1].value("headers").toObject().value("authorization"),
            calls[2].value("headers").toObject().value("authorization"));
}

// Once a refresh request is out, a bad answer leaves open whether the service has already replaced
// the refresh token. The stored grant therefore stays marked as uncertain, the client drops its
// connection, and a new grant is needed. The lifetimes 0 and 901 lie just outside what is
// accepted, as 900 passes elsewhere.
TEST_F(Session, ABrokenRefreshLeavesTheItemMarked) {
  const struct {
    const char* name;
    // Returns only what differs from a good token reply. The key "status" is taken as the HTTP
    // status; the others replace fields of the body.
    std::function<QJsonObject(const VezivudGrant&)> reply;
    VezivudMCPError::Case failure;
  } rows[] = {
      {"lifetime 0", [](const VezivudGrant&) { return QJsonObject{{"expires_in", 0}}; }, VezivudMCPError::Case::invalidResponse},
      {"lifetime 901", [](const VezivudGrant&) { return QJsonObject{{"expires_in", 901}}; }, VezivudMCPError::Case::invalidResponse},
      {"lifetime as text", [](const VezivudGrant&) { return QJsonObject{{"expires_in", "60"}}; }, VezivudMCPError::Case::invalidResponse},
      {"lowercase token type", [](const VezivudGrant&) { return QJsonObject{{"token_type", "bearer"}}; },
       VezivudMCPError::Case::invalidResponse},
      {"access token a number", [](const VezivudGrant&) { return QJsonObject{{"access_token", 5}}; },
       VezivudMCPError::Case::invalidResponse},
      {"an added scope",
       [](const VezivudGrant& g) { return QJsonObject{{"scope", g.scopes.join(u' ') + QStringLiteral(" vezivud:mail:read")}}; },
       VezivudMCPError::Case::reconnect},
      {"refused", [](const VezivudGrant&) { return QJsonObject{{"status", 400}}; }, VezivudMCPError::Case::rejected},
  };
  for (const auto& row : rows) {
    // The row before left a marked grant behind; each row starts with an empty keyring.
    keyring.state->items.clear();
    auto client = makeClient();
    const VezivudGrant grant = mint();
    runSync(client->connect(grant, ownerEmail, true));
    // Taken while connected, to try later whether a call tied to the lost connection is told apart
    // from an ordinary one.
    const VezivudMCPAuthority authority = client->authority();
    QJsonObject body{{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"token_type", "Bearer"},
                     {"expires_in", 900}, {"scope", grant.scopes.join(u' ')}};
    int status = 200;
    const QJsonObject changes = row.reply(grant);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.key() == QStringLiteral("status")) status = it.value().toInt();
      else body.insert(it.key(), it.value());
    }
    setFaults({rule("/oauth/token", QJsonObject{{"status", status}, {"body", body}})});
    const QDateTime before = now;
    now = now.addSecs(900 - 10);
    EXPECT_EQ(mcpCase(failureOf(client->tool(QStringLiteral("vezivud_profile"), {}))), row.failure) << row.name;
    const std::optional<VezivudGrant> stored = storedGrant();
    ASSERT_TRUE(stored) << row.name;
    EXPECT_TRUE(stored->refreshUncertain) << row.name;
    // The old token must still be there: nothing from a reply that was turned down may reach the
    // keyring.
    EXPECT_EQ(stored->refreshToken, grant.refreshToken) << row.name;
    try {
      client->identity();
      ADD_FAILURE() << row.name << ": still connected";
    } catch (const VezivudMCPError& e) {
      EXPECT_EQ(e.kind(), VezivudMCPError::Case::reconnect) << row.name;
    }
    // The authority belongs to a connection that is gone, hence accountChanged. The call without
    // an authority, just below, gets reconnect.
    EXPECT_EQ(mcpCase(failureOf(client->tool(QStringLiteral("vezivud_profile"), {}, authority))),
              VezivudMCPError::Case::accountChanged) << row.name;
    EXPECT_EQ(mcpCase(failureOf(client->tool(QStringLiteral("vezivud_profile"), {}))),
              VezivudMCPError::Case::reconnect) << row.name;
    // Still one after two further calls: the uncertain refresh token is not sent again.
    EXPECT_EQ(requests("/oauth/token").size(), 1) << row.name;
    dispose(client);
    auto next = makeClient();
    // The mark outlives the client: a new one that reads the same item refuses it as well.
    EXPECT_EQ(mcpCase(failureOf(next->restore(ownerEmail))), VezivudMCPError::Case::reconnect) << row.name;
    dispose(next);
    setFaults({});
    service->clearLog();
    // Sets the date back, so that each row begins at the same time.
    now = before;
  }
}

TEST_F(Session, AResetDuringARefreshFailsTheWaitingCall) {
  auto client = makeClient();
  const VezivudGrant grant = mint();
  runSync(client->connect(grant, ownerEmail, true));
  setFaults({rule("/oauth/token", QJsonObject{{"stall_ms", 1500}})});
  now = now.addSecs(900 - 10);
  QCoro::Task<VezivudMCPResult> call = client->tool(QStringLiteral("vezivud_profile"), {});
  // The reset has to fall between the sending of the refresh and its answer. The logged request
  // shows that it is out, and the stall of 1500 ms holds the answer back meanwhile.
  waitUntil([&] { return !requests("/oauth/token").isEmpty(); });
  client->reset();
  EXPECT_EQ(mcpCase(failureOf(std::move(call))), VezivudMCPError::Case::accountChanged);
  const std::optional<VezivudGrant> stored = storedGrant();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->refreshUncertain);  // the refreshed grant is not saved
}

// 90 s left already counts as too little, the same limit as for a refresh. A connect does not try
// to refresh such a grant: it asks for a new one and sends nothing to the token endpoint.
TEST_F(Session, AFreshGrantWithNinetySecondsLeftCannotConnect) {
  auto client = makeClient();
  VezivudGrant grant = mint();
  grant.expiresAt = VezivudGrant::referenceSeconds(now) + 90;
  EXPECT_EQ(mcpCase(failureOf(client->connect(grant, ownerEmail, true))), VezivudMCPError::Case::reconnect);
  EXPECT_TRUE(requests("/oauth/token").isEmpty());
}

TEST_F(Session, RestoreFailures) {
  {
    auto client = makeClient();
    EXPECT_EQ(mcpCase(failureOf(client->restore(ownerEmail))), VezivudMCPError::Case::reconnect);  // nothing stored
  }
  const VezivudGrant grant = mint();
  {
    auto client = makeClient();
    runSync(client->connect(grant, ownerEmail, true));
    dispose(client);
  }

  // Another process refreshed the grant: its refresh token is not ours.
  VezivudGrant elsewhere = *storedGrant();
  elsewhere.refreshToken = QStringLiteral("rotated-elsewhere");
  // Keeps the bytes of the valid item, which is overwritten below and put back for the later
  // steps.
  const QByteArray ours = keyring.item(VezivudMCPClient::key(ownerEmail)).value();
  // This one client serves the rest of the test, so each failure also has to leave it fit for the
  // next attempt.
  auto client = makeClient();
  keyring.put(VezivudMCPClient::key(ownerEmail), elsewhere.encode());
  // The grant passed in is held against the stored one. Their refresh tokens differ, so the
  // connect ends in reconnect and does not go on with a token that may be used up.
  EXPECT_EQ(mcpCase(failureOf(client->connect(grant, ownerEmail, false))), VezivudMCPError::Case::reconnect);
  EXPECT_TRUE(VezivudMCPOwnership::acquire(ownerEmail, leaseNamespace));  // released

  // A keyring that does not answer within 2 s counts as empty.
  keyring.put(VezivudMCPClient::key(ownerEmail), ours);
  keyring.gate(true);
  QCoro::Task<> restore = client->restore(ownerEmail);
  // The clock may be moved only after the restore has gone to sleep on it. An earlier advance
  // would be missed, and the wait would not end.
  waitUntil([&] { return clock.sleeperCount() == 1; });
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(mcpCase(failureOf(std::move(restore))), VezivudMCPError::Case::reconnect);
  keyring.gate(false);

  // A reset during the read.
  keyring.gate(true);
  QCoro::Task<> overtaken = client->restore(ownerEmail);
  // The read is still held by the gate at this point. When it answers afterwards, its result
  // belongs to an attempt that the reset has ended and must not connect the client.
  client->reset();
  keyring.gate(false);
  EXPECT_EQ(mcpCase(failureOf(std::move(overtaken))), VezivudMCPError::Case::accountChanged);
  // Waits until the timeout of the abandoned read is gone from the clock as well, so that the last
  // restore starts without leftovers.
  waitUntil([&] { return clock.sleeperCount() == 0; });

  // With the valid item back in place and the gate open, the client that failed three times
  // connects normally.
  runSync(client->restore(ownerEmail));
  EXPECT_EQ(client->identity().connectionID, *grant.connectionID);
}

// A keyring that is locked (its prompt declined at the sign-in) or absent:
// the verified grant is kept for this run, with the same memory-only
// fallback as the session; the connection works, refreshes included, and
// nothing is written.
TEST_F(Session, ALockedOrAbsentKeyringKeepsTheGrantForTheRun) {
  const struct {
    const char* name;
    bool locked;
    std::optional<QString> saveFailure;
  } rows[] = {
      {"locked", true, std::nullopt},
      {"absent", true, QStringLiteral("The keyring is unavailable. Try opening Sylvarin again.")},
      // Open, but its folder cannot be written.
      {"refusing the write", false, QStringLiteral("Could not save the credential in the keyring.")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    keyring.state->items.clear();
    if (row.locked) keyring.lock(false);
    keyring.state->saveFailure = row.saveFailure;
    auto client = makeClient();
    const VezivudGrant grant = mint();
    runSync(client->connect(grant, ownerEmail, true));
    // The connect itself succeeds; this flag is how a caller learns that the grant will not
    // outlast the run.
    EXPECT_FALSE(client->credentialRemembered());
    EXPECT_EQ(client->identity().connectionID, *grant.connectionID);
    EXPECT_TRUE(keyring.state->items.isEmpty());
    // Near its expiry the grant is refreshed in memory, twice over.
    for (int round = 1; round <= 2; ++round) {
      // 870 s on, 30 s remain of 900, which calls for a refresh. The refreshed grant again lasts
      // 900 s from that moment, so the same step works for the second round.
      now = now.addSecs(900 - 30);
      runSync(client->tool(QStringLiteral("vezivud_profile"), {}));
      // The log is cleared after each row, so the count is 1 after the first round and 2 after the
      // second.
      EXPECT_EQ(requests("/oauth/token").size(), round);
    }
    EXPECT_TRUE(keyring.state->items.isEmpty());
    dispose(client);
    service->clearLog();
    // Undoes both faults, so that the next row, and the connect after the loop, start with a
    // keyring that works.
    keyring.state->locked = false;
    keyring.state->saveFailure.reset();
  }
  // Open again: the grant is remembered.
  auto client = makeClient();
  runSync(client->connect(mint(), ownerEmail, true));
  EXPECT_TRUE(client->credentialRemembered());
  EXPECT_TRUE(storedGrant());
}

// The mark has to be on disk before the refresh request leaves, since a killed process cannot
// write it afterwards. A child process is stopped in the middle of its refresh, and a new client
// then finds what it left in the file store that both share.
TEST_F(Session, AProcessKilledDuringItsRefreshForcesANewGrant) {
  const QString store = makePrivateDirectory(QStringLiteral("file-keyring"));
  {
    VezivudMCPClient::Connection connection;
    connection.origin = service->origin();
    connection.trustedCertificates = service->authority();
    auto client = VezivudMCPClient::make(fileCredentialStore(store), connection, leaseNamespace, {}, clock);
    runSync(client->connect(mint(), ownerEmail, true));
    // The child connects for the same account and would be refused while this client still held
    // it.
    dispose(client);
  }
  const QString ca = makePrivateDirectory(QStringLiteral("ca")) + QStringLiteral("/ca.pem");
  QFile pem(ca);
  ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
  // The child cannot reach this process's certificate objects, so it gets them as a PEM file and
  // can then verify the service.
  for (const QSslCertificate& certificate : service->authority()) pem.write(certificate.toPem());
  pem.close();
  service->clearLog();
  // The token request is left without an answer, which holds the child inside its refresh until it
  // is killed.
  setFaults({rule("/oauth/token", QJsonObject{{"hang", true}})});

  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QStringLiteral(SYLVARIN_TOOLCONNECTION_CHILD),
              {QStringLiteral("restore"), service->origin().toString(), ca, store, ownerEmail, QStringLiteral("850")});
  // Has to stop the test on failure: without a running child processId() is 0, and kill(0, ...)
  // would signal this process's own group.
  ASSERT_TRUE(child.waitForStarted(30'000));
  // The request in the log proves that the child has reached the refresh. SIGKILL cannot be
  // caught, so the child gets no chance to tidy up the stored grant.
  waitUntil([&] { return !requests("/oauth/token").isEmpty(); });
  ::kill(pid_t(child.processId()), SIGKILL);
  // Makes sure that the child is gone before the next client opens the same store and account.
  ASSERT_TRUE(child.waitForFinished(30'000));

  VezivudMCPClient::Connection connection;
  connection.origin = service->origin();
  connection.trustedCertificates = service->authority();
  auto next = VezivudMCPClient::make(fileCredentialStore(store), connection, leaseNamespace, {}, clock);
  const std::exception_ptr error = failureOf(next->restore(ownerEmail));
  EXPECT_EQ(textOf(error), QStringLiteral("Reconnect Sylvarin."));
  // The one request is the child's. The new client read the mark and gave up without sending the
  // refresh token a second time.
  EXPECT_EQ(requests("/oauth/token").size(), 1);
}
