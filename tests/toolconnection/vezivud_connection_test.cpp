#include "service_fixture.h"

#include "cloud/passing_fault.h"
#include "toolconnection/vezivud_connection.h"

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// Adds a connection that runs on the fixture's manual clock and records its status reports. The
// factory and the status callback both capture this fixture, so the connection must not outlive
// it.
class Connection : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    connection = std::make_unique<VezivudConnection>([this] { return makeClient(); });
    connection->useClock(clock);
    connection->status = [this](const QString& text, bool connected) { statuses.append({text, connected}); };
  }
  void TearDown() override {
    // The base class then deletes the clients still queued for deletion, so the connection has to
    // let go of its client before that, while the clock and the keyring exist.
    releaseConnection(connection);
    ServiceTest::TearDown();
  }

  // Returns the running task without waiting for it, so a test can overlap it with a second
  // connect or a tool call.
  QCoro::Task<> connectNow(QSet<QString> scopes = {}) {
    return connection->connect(ownerEmail, cloud.get(), installation, false, std::move(scopes));
  }
  // A negative index picks the latest minting request. With no minting logged the result is an
  // empty array, the same as for a request without scopes, so a test that cares must check the
  // number of requests too.
  QJsonArray sentScopes(int index = -1) {
    const QList<QJsonObject> mints = requests(QStringLiteral("/api/native/connection"));
    if (mints.isEmpty()) return {};
    return bodyOf(index < 0 ? mints.last() : mints[index]).value("additional_scopes").toArray();
  }

  std::unique_ptr<VezivudConnection> connection;
  QList<std::pair<QString, bool>> statuses;
};

// Runs `work` to its end, passing each wait on the manual clock as soon as
// something sleeps on it; the failure it ended with, if any.
std::exception_ptr throughTheWaits(QCoro::Task<> work, ManualClock& clock) {
  struct Outcome {
    bool done = false;
    std::exception_ptr failure;
  };
  // Shared between this function and the coroutine, so the result stays valid whichever of the two
  // finishes with it last.
  auto outcome = std::make_shared<Outcome>();
  // The lambda captures nothing and takes its state as parameters, because parameters are copied
  // into the coroutine's frame while captures would stay in the lambda object. Catching the
  // failure here lets done be set on both paths, so the wait below ends after an error as well.
  auto driving = [](QCoro::Task<> task, std::shared_ptr<Outcome> into) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (...) {
      into->failure = std::current_exception();
    }
    into->done = true;
  };
  QCoro::Task<> running = driving(std::move(work), outcome);
  waitUntil([&] {
    // Time moves only while something sleeps, so a wait that starts late is not skipped. A wait of
    // 1 s takes two steps and one of 4 s takes eight.
    if (clock.sleeperCount() > 0) clock.advance(std::chrono::milliseconds(500));
    return outcome->done;
  });
  return outcome->failure;
}

const QString mailRead = QStringLiteral("vezivud:mail:read");
const QString calendarRead = QStringLiteral("vezivud:calendar:read");

}  // namespace

TEST_F(Connection, ConnectsAndCallsTools) {
  runSync(connectNow());
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(connection->verifiedEmail(), ownerEmail);
  ASSERT_TRUE(connection->verifiedConnectionID());
  EXPECT_TRUE(isStrictUuid(*connection->verifiedConnectionID()));
  // The exact list also shows that no further status is reported between the start and the
  // verified connection.
  EXPECT_EQ(statuses, (QList<std::pair<QString, bool>>{{"Connecting...", false}, {"Connected", true}}));
  const QJsonObject mintBody = bodyOf(requests("/api/native/connection").value(0));
  EXPECT_EQ(mintBody.value("installation").toString(), installation);
  EXPECT_EQ(mintBody.value("additional_scopes").toArray(), QJsonArray());
  const QJsonObject profile = runSync(connection->tool(QStringLiteral("vezivud_profile"), {}));
  EXPECT_EQ(profile.value("connection_id").toString(), *connection->verifiedConnectionID());
  const QJsonObject skills = runSync(connection->tool(QStringLiteral("vezivud_get_skills"), {}));
  EXPECT_EQ(skills.value("skills").toArray().size(), 2);
  // A tool the service does not list fails with the reconnect error and not with one naming the
  // tool.
  EXPECT_EQ(mcpCase(failureOf(connection->tool(QStringLiteral("vezivud_unlisted"), {}))),
            VezivudMCPError::Case::reconnect);
}

TEST_F(Connection, OptionalScopesStickAndAreSentSorted) {
  runSync(connectNow({mailRead}));
  EXPECT_TRUE(connection->verifiedScopes().contains(mailRead));
  EXPECT_EQ(sentScopes(), (QJsonArray{mailRead}));
  // Asks for no scope, yet the request must still carry mail read from the connect before. Only
  // the reset further down makes the connection forget it.
  runSync(connectNow());
  EXPECT_EQ(sentScopes(), (QJsonArray{mailRead}));
  connection->reset();
  runSync(connectNow());
  EXPECT_EQ(sentScopes(), QJsonArray());
  // The scopes travel in a QSet, which has no fixed order, so the calendar-before-mail order
  // expected below can only come from sorting.
  runSync(connectNow({mailRead, calendarRead}));
  EXPECT_EQ(sentScopes(), (QJsonArray{calendarRead, mailRead}));
}

TEST_F(Connection, OnlyOptionalReadScopesMayBeAdded) {
  runSync(connectNow());
  const auto before = statuses.size();
  // This scope belongs to the base set and is not an optional one. The call is refused before it
  // touches the running connection: it stays connected and no status is reported.
  EXPECT_EQ(mcpCase(failureOf(connectNow({QStringLiteral("vezivud:read")}))), VezivudMCPError::Case::invalidResponse);
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(statuses.size(), before);
}

TEST_F(Connection, AnOptionalScopeTheServiceDidNotGrant) {
  // The service now grants the four base scopes only. A grant without the requested mail scope
  // ends the connect instead of yielding a connection that lacks it.
  setSettings({{"scope", "vezivud:read vezivud:write vezivud:execute vezivud:manage"}});
  EXPECT_EQ(mcpCase(failureOf(connectNow({mailRead}))), VezivudMCPError::Case::reconnect);
  EXPECT_FALSE(connection->isConnected());
  EXPECT_EQ(statuses.last(), std::make_pair(QStringLiteral("Reconnect Sylvarin."), false));
}

TEST_F(Connection, MintingReplyChecks) {
  // Builds a complete, acceptable reply and lets a row spoil one member, so that the rejection can
  // only be due to that member.
  const auto reply = [](std::function<void(QJsonObject&)> change) {
    QJsonObject r{{"protocol", 1}, {"token_type", "Bearer"}, {"client_id", "c69cec6b-e703-4071-8e68-d36282fc6745"},
                  {"connection_id", "0f1e3193-86e2-4041-937b-daea611f778d"}, {"access_token", "a"},
                  {"refresh_token", "r"}, {"expires_in", 900},
                  {"scope", "vezivud:read vezivud:write vezivud:execute vezivud:manage"}, {"email", ownerEmail}};
    change(r);
    return r;
  };
  // The lifetimes 0 and 901 lie just outside the accepted range. The last row is no JSON object at
  // all and is refused by the cloud client before the grant is looked at, hence its different
  // text.
  const struct {
    const char* name;
    QJsonValue body;
    QString failure;
  } rows[] = {
      {"token type in lower case", reply([](QJsonObject& r) { r["token_type"] = "bearer"; }),
       VezivudMCPError::invalidResponse().description()},
      {"lifetime 0", reply([](QJsonObject& r) { r["expires_in"] = 0; }), VezivudMCPError::invalidResponse().description()},
      {"lifetime 901", reply([](QJsonObject& r) { r["expires_in"] = 901; }), VezivudMCPError::invalidResponse().description()},
      {"lifetime as text", reply([](QJsonObject& r) { r["expires_in"] = "900"; }),
       VezivudMCPError::invalidResponse().description()},
      {"protocol 2", reply([](QJsonObject& r) { r["protocol"] = 2; }), VezivudMCPError::invalidResponse().description()},
      {"protocol as true", reply([](QJsonObject& r) { r["protocol"] = true; }), VezivudMCPError::invalidResponse().description()},
      {"no e-mail", reply([](QJsonObject& r) { r.remove("email"); }), VezivudMCPError::invalidResponse().description()},
      {"another e-mail", reply([](QJsonObject& r) { r["email"] = "other@sylvarin.test"; }),
       VezivudMCPError::invalidResponse().description()},
      {"scope a list", reply([](QJsonObject& r) { r["scope"] = QJsonArray{"vezivud:read"}; }),
       VezivudMCPError::invalidResponse().description()},
      {"not an object", QJsonArray{1}, QStringLiteral("Invalid cloud response.")},
  };
  for (const auto& row : rows) {
    statuses.clear();
    setFaults({rule("/api/native/connection", QJsonObject{{"status", 200}, {"body", row.body}})});
    EXPECT_EQ(textOf(failureOf(connectNow())), row.failure) << row.name;
    // The failure text must appear both in the error thrown and in the last status, and the
    // missing /mcp traffic shows that a bad grant is not tried out first.
    EXPECT_EQ(statuses.last(), std::make_pair(row.failure, false)) << row.name;
    EXPECT_TRUE(requests("/mcp").isEmpty()) << row.name;
  }
}

TEST_F(Connection, MintingAcceptsTheLimitsTheServiceMayUse) {
  // The e-mail in another case, a lifetime of exactly 900 s, and two spaces
  // between two scopes (no empty scope).
  const QJsonObject minted = runSync(cloud->json(QStringLiteral("/api/native/connection"), QStringLiteral("POST"),
                                                 QJsonObject{{"installation", installation}}));
  QJsonObject reply = minted;
  reply["email"] = QStringLiteral("OWNER@SYLVARIN.TEST");
  reply["scope"] = minted.value("scope").toString().replace(u' ', QStringLiteral("  "));
  setFaults({rule("/api/native/connection", QJsonObject{{"status", 200}, {"body", reply}})});
  runSync(connectNow());
  EXPECT_EQ(connection->verifiedConnectionID(), minted.value("connection_id").toString());
  // Splitting at single spaces would give an empty entry between two doubled spaces, and the set
  // would then hold five scopes instead of four.
  EXPECT_EQ(connection->verifiedScopes().size(), 4);
  EXPECT_FALSE(connection->verifiedScopes().contains(QString()));
}

TEST_F(Connection, AMintedSixtySecondGrantFails) {
  setSettings({{"expires_in", 60}});
  EXPECT_EQ(mcpCase(failureOf(connectNow())), VezivudMCPError::Case::reconnect);
  // The grant is refused at once; the client does not try to rescue a lifetime this short by
  // refreshing it.
  EXPECT_TRUE(requests("/oauth/token").isEmpty());
  EXPECT_EQ(statuses.last(), std::make_pair(QStringLiteral("Reconnect Sylvarin."), false));
}

// Both tasks exist before either is awaited. The second connect cancels the first, which ends as a
// cancellation and not as a failure: no error status appears between the two "Connecting..."
// lines, and only one grant is minted.
TEST_F(Connection, TwoConnectsInARow) {
  QCoro::Task<> first = connectNow();
  QCoro::Task<> second = connectNow();
  const std::exception_ptr error = failureOf(std::move(first));
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), OperationCancelled);
  runSync(std::move(second));
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(statuses, (QList<std::pair<QString, bool>>{
                          {"Connecting...", false}, {"Connecting...", false}, {"Connected", true}}));
  EXPECT_EQ(requests("/api/native/connection").size(), 1);
}

TEST_F(Connection, ToolsDuringAConnectAndAcrossAReset) {
  QCoro::Task<> connecting = connectNow();
  // The connect has started but has not been verified, and a tool call does not wait for it.
  EXPECT_EQ(mcpCase(failureOf(connection->tool(QStringLiteral("vezivud_profile"), {}))),
            VezivudMCPError::Case::reconnect);
  runSync(std::move(connecting));

  // Only calls of this tool are held up, for 1.5 s, which leaves time to reset the connection
  // while the call is under way.
  setFaults({rule("/mcp", QJsonObject{{"stall_ms", 1500}}, QJsonObject{{"tool_name", "vezivud_profile"}})});
  QCoro::Task<QJsonObject> call = connection->tool(QStringLiteral("vezivud_profile"), {});
  // The log still holds the requests made while connecting, so one /mcp entry proves nothing; the
  // wait is for more than five, which includes the stalled call.
  waitUntil([&] { return !requests("/mcp").isEmpty() && requests("/mcp").size() > 5; });
  // Taken before the reset, so that the admission the running call depends on can still be
  // examined afterwards.
  const std::shared_ptr<VezivudAdmission> admission = connection->accountAdmission();
  connection->reset();
  EXPECT_FALSE(admission->isActive());
  // A call overtaken by the reset reports that the account changed, whereas a call made after it,
  // below, is told to reconnect.
  EXPECT_EQ(mcpCase(failureOf(std::move(call))), VezivudMCPError::Case::accountChanged);
  EXPECT_FALSE(connection->isConnected());
  EXPECT_EQ(mcpCase(failureOf(connection->tool(QStringLiteral("vezivud_profile"), {}))),
            VezivudMCPError::Case::reconnect);
}

TEST_F(Connection, WithoutASessionOrAnInstallationTheStoredGrantIsResumed) {
  runSync(connectNow());
  const QString id = *connection->verifiedConnectionID();
  service->clearLog();
  // Minting needs both a cloud session and an installation. This connect lacks the first and the
  // next one lacks the second; both fall back to the stored grant and keep its connection id.
  runSync(connection->connect(ownerEmail, nullptr, installation, false, {}));
  EXPECT_EQ(connection->verifiedConnectionID(), id);
  runSync(connection->connect(ownerEmail, cloud.get(), std::nullopt, true, {}));
  EXPECT_EQ(connection->verifiedConnectionID(), id);
  EXPECT_TRUE(requests("/api/native/connection").isEmpty());

  // Empties the store that makeClient() hands to its clients, so there is no grant left to resume.
  keyring.state->items.clear();
  EXPECT_EQ(mcpCase(failureOf(connection->connect(ownerEmail, nullptr, std::nullopt, false, {}))),
            VezivudMCPError::Case::reconnect);
}

TEST_F(Connection, AResetClosesTheReplacedClient) {
  runSync(connectNow());
  const std::shared_ptr<VezivudMCPClient> old = connection->client();
  // The new client is in place as soon as reset() returns, while the old one closes in its own
  // time; the returned task ends when that is done. The pointer taken above keeps the old client
  // alive for the check.
  SharedTask<void> closing = connection->reset();
  EXPECT_NE(connection->client(), old);
  runSync(closing.wait());
  EXPECT_TRUE(old->isClosed());
  // The replaced client's lock is gone with it.
  runSync(connectNow());
}

// The minting request is asked again after a passing fault (the same request,
// 1, 2 and 4 s apart, four times in all); a refusal in words is not. A lost
// reply left a connection at the service that nothing uses: the one minted
// next is the connection the client holds.
TEST_F(Connection, AMintingMetByAPassingFaultIsAskedAgain) {
  // The time-out is static and so shared with the other tests in this process, which is why its
  // value is saved here and put back at the end.
  const std::optional<double> timeout = VezivudConnection::mintingTimeout;
  VezivudConnection::mintingTimeout = 1.0;  // a hang is met within a second
  // The mints column counts attempts, failed ones included. Three failures leave the fourth
  // attempt to succeed; four use up the attempts and the error comes through. The 403 is not
  // repeated, so it stops at one.
  const struct {
    const char* name;
    QJsonObject action;
    int times;
    bool connects;
    int mints;
  } rows[] = {
      {"a 500", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "scripted"}}}}, 1, true, 2},
      {"a 503", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Busy."}}}}, 1, true, 2},
      {"a lost reply", QJsonObject{{"drop", true}}, 1, true, 2},
      {"a hang past the time-out", QJsonObject{{"hang", true}}, 1, true, 2},
      {"three 500s", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "scripted"}}}}, 3, true, 4},
      {"four 500s", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "scripted"}}}}, 4, false, 4},
      {"a refusal in words", QJsonObject{{"status", 403}, {"body", QJsonObject{{"error", "Not for you."}}}}, 1, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The old connection goes first, since its client holds the lock for the same account that the
    // next row's client must take.
    releaseConnection(connection);
    service->control("POST", QStringLiteral("/__control/reset"));
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                        QJsonObject{{"email", ownerEmail}, {"password", StandInService::demoPassword}}));
    service->clearLog();
    connection = std::make_unique<VezivudConnection>([this] { return makeClient(); });
    connection->useClock(clock);
    QJsonObject failing = rule(QStringLiteral("/api/native/connection"), row.action);
    failing.insert("times", row.times);
    setFaults({failing});
    const std::exception_ptr failure = throughTheWaits(connectNow(), clock);
    EXPECT_EQ(requests(QStringLiteral("/api/native/connection")).size(), row.mints);
    // Every attempt is the same request.
    for (const QJsonObject& mint : requests(QStringLiteral("/api/native/connection")))
      EXPECT_EQ(bodyOf(mint), bodyOf(requests(QStringLiteral("/api/native/connection")).first()));
    EXPECT_EQ(connection->isConnected(), row.connects) << textOf(failure).toStdString();
    if (row.connects) {
      EXPECT_FALSE(failure) << textOf(failure).toStdString();
      const QJsonArray held = service->control("GET", QStringLiteral("/__control/native")).value("connections").toArray();
      ASSERT_FALSE(held.isEmpty());
      // The newest connection is the client's, whatever came before it.
      EXPECT_EQ(connection->verifiedConnectionID(), held.last().toObject().value("id").toString());
      // The service had already made a connection when its reply was dropped, so it holds that one
      // and the one from the repeated request.
      if (QString::fromLatin1(row.name) == QLatin1String("a lost reply")) EXPECT_EQ(held.size(), 2);
    } else {
      ASSERT_TRUE(failure);
      // Of the two failing rows, the one with four 500s ends in the passing fault itself and the
      // 403 does not, so a caller can still tell them apart.
      EXPECT_EQ(isPassingFault(failure), row.times == 4);
    }
  }
  VezivudConnection::mintingTimeout = timeout;
}
