// The local worker's Mail target and "Allow Mail access", with the real tool
// connection and local worker against the stand-in.
#include "mail_state_fixture.h"
#include "support/held_files.h"

#include "calendar/native_meeting_requests.h"
#include "mailreview/native_mail_requests.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "support/held_lock.h"

#include <QTimer>

using sylvarin::testing::onDisk;

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// Runs the target request to its end and returns the text a user would see, or a null string on
// success. describe is called inside the handler because current_exception is empty outside one.
QString targetFailure(AppState& app, std::optional<QUuid> session) {
  try {
    runSync(app.nativeMailTarget(session));
  } catch (const std::exception&) {
    return AppState::describe(std::current_exception());
  }
  return QString();
}

class MailTarget : public MailStateTest {};

TEST_F(MailTarget, RefusalsInTheirOrder) {
  // A missing session and one that is not the current session get the same text, and neither moves
  // the user off the Graph page.
  EXPECT_EQ(targetFailure(app(), std::nullopt), "Connect the signed-in Sylvarin account.");
  EXPECT_EQ(targetFailure(app(), QUuid::createUuid()), "Connect the signed-in Sylvarin account.");
  EXPECT_EQ(app().page(), Page::Graph);
  // With a valid session the missing agent is the next refusal, and this one does change the page,
  // to Settings.
  EXPECT_EQ(targetFailure(app(), session()), "Connect the local agent before starting Mail review.");
  EXPECT_EQ(app().page(), Page::Settings);
  // Going back to Mail first lets the next check show that a missing Mail permission leaves the
  // page where it is.
  app().navigate(Page::Mail);
  connectTool(false);
  EXPECT_EQ(targetFailure(app(), session()), "Allow Mail access before starting review.");
  EXPECT_EQ(app().page(), Page::Mail);
  // The connection still lacks the Mail scope, yet the text is now the one about connecting: that
  // state is checked before the scope.
  app().setAgentConnecting(true);
  EXPECT_EQ(targetFailure(app(), session()), "Connect the local agent before starting Mail review.");
  EXPECT_TRUE(requests().isEmpty());
}

TEST_F(MailTarget, RegistersTheWorkerAndStaysCurrentUntilAnythingMoves) {
  connectTool(true);
  // Taking the target also registers the worker, seen below as exactly one PUT. The payload ties
  // together the worker id from the account directory, the verified connection id and a numeric
  // revision.
  const AppState::MailTarget target = runSync(app().nativeMailTarget(session()));
  EXPECT_EQ(target.payload.value("worker_id").toString(), LocalWorkerIdentity::load(directory));
  EXPECT_EQ(target.payload.value("connection_id").toString(), *app().mcp().verifiedConnectionID());
  EXPECT_TRUE(target.payload.value("worker_revision").isDouble());
  EXPECT_EQ(logged("PUT", "/api/native/workers/").size(), 1);
  EXPECT_TRUE(app().nativeMailTargetIsCurrent(target));
  app().setAgentConnecting(true);
  EXPECT_FALSE(app().nativeMailTargetIsCurrent(target)) << "while connecting, even with every id the same";
  app().setAgentConnecting(false);
  EXPECT_TRUE(app().nativeMailTargetIsCurrent(target));
  // Turning the worker off makes a target that was taken earlier stale, though its payload has not
  // changed.
  app().setWorkerEnabled(false);
  EXPECT_FALSE(app().nativeMailTargetIsCurrent(target));
}

TEST_F(MailTarget, AWorkerSwitchDuringTheRegistrationRefusesTheTarget) {
  connectTool(true);
  // Holding the registration's reply opens a window in which the worker can be switched off while
  // nativeMailTarget is suspended.
  hold("PUT", "/api/native/workers/" + LocalWorkerIdentity::load(directory));
  std::optional<QString> outcome;
  // The lambda captures nothing and takes its values as parameters, since those are copied into
  // the coroutine frame while captures would stay in the lambda object. The pointers still refer
  // to the test's own objects, which must outlive the task.
  auto taking = [](AppState* s, std::optional<QUuid> session, std::optional<QString>* out) -> QCoro::Task<> {
    try {
      QCoro::Task<AppState::MailTarget> task = s->nativeMailTarget(session);
      co_await std::move(task);
      *out = QString();
    } catch (...) {
      *out = AppState::describe(std::current_exception());
    }
  };
  spawn(taking(&app(), session(), &outcome));
  // The switch must come after the request has reached the server. Any earlier and the target
  // would be refused before registration, which is a different path.
  ASSERT_TRUE(arrived("PUT", "/api/native/workers/"));
  app().setWorkerEnabled(false);
  release();
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  // The session itself has not changed, but a worker switched off during the wait is refused with
  // the same text as a wrong session.
  EXPECT_EQ(*outcome, "Connect the signed-in Sylvarin account.");
}

class MailAccess : public MailStateTest {
 protected:
  // Sets the replies to the admission reads, in order: the first entry answers the check made
  // before the re-grant starts, the second the repeated check.
  void admissionReplies(const QJsonArray& replies) {
    service->control("PUT", "/__control/native/settings", {{"admission_replies", replies}});
  }
  // Writes one stop request through the real store, under its own request key, so
  // authorizeMailAccess finds it as it would find one left from earlier work.
  void saveMailRequest() {
    NativeMailIntent stop{randomUuidString(), "stop", "gmail", "", "", "", "", "", "", 0};
    NativeMailRequests::Requests r;
    r.insert(stop.requestKey(), stop);
    onDisk(NativeMailRequests::save(r, app().account()));
  }
  // The same entity id is used three times: as the map key, in the intent and as entity_id inside
  // the encoded details. Keep them equal when changing this.
  void saveMeetingRequest() {
    const QString entity = randomUuidString();
    const NativeMeetingIntent proposal{
        randomUuidString(), entity, "proposal", randomUuidString(), randomUuidString(),
        NativeMeetingRequests::encodeDetails({{"meeting_proposal", QJsonObject{{"entity_id", entity}, {"note", ""}}}})};
    onDisk(NativeMeetingRequests::save({{entity, proposal}}, app().account()));
  }
  // Compared as a whole in the order connected, connecting, worker, so {true, false, false} reads
  // as connected, idle and with the worker off.
  struct Flags {
    bool connected, connecting, worker;
    friend bool operator==(const Flags&, const Flags&) = default;
  };
  Flags flags() { return {app().agentConnected(), app().agentConnecting(), app().workerEnabled()}; }
};

TEST_F(MailAccess, ReGrantsWithTheMailScopeAndLeavesTheWorkerOff) {
  connectTool(false);
  // The worker is switched on first so that finding it off afterwards shows the re-grant turned it
  // off.
  app().setWorkerEnabled(true);
  const QString before = *app().mcp().verifiedConnectionID();
  EXPECT_EQ(failure(app().authorizeMailAccess("gmail", session())), QString());
  EXPECT_EQ(flags(), (Flags{true, false, false}));
  EXPECT_EQ(app().agentStatus(), "Ready");
  EXPECT_TRUE(app().mcp().verifiedScopes().contains("vezivud:mail:read"));
  EXPECT_NE(*app().mcp().verifiedConnectionID(), before);
  // Both admission reads name the old connection. The new id exists only after the POST below,
  // which must happen once.
  EXPECT_EQ(logged("GET", "/api/native/connections/" + before + "/admission").size(), 2);
  const QList<QJsonObject> mints = logged("POST", "/api/native/connection");
  ASSERT_EQ(mints.size(), 1);
  // The Mail scope is asked for as an addition, and the installation is the local worker id, so
  // the new grant belongs to the same computer.
  EXPECT_EQ(bodyOf(mints[0]).value("additional_scopes").toArray(), QJsonArray{"vezivud:mail:read"});
  EXPECT_EQ(bodyOf(mints[0]).value("installation").toString(), LocalWorkerIdentity::load(directory));
}

TEST_F(MailAccess, RefusalsBeforeAnyFlagChanges) {
  connectTool(false);
  app().setWorkerEnabled(true);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<QUuid> session;
    QString text;
  };
  // The prepare functions run later, one per pass of the loop, so building this list changes no
  // state. The session values, in contrast, are taken here.
  const QList<Case> cases = {
      {"no expected session", [] {}, std::nullopt, "Connect the signed-in Sylvarin account."},
      {"the agent busy", [&] { app().setAgentBusy(true); }, session(),
       "Connect the local agent and finish its current work before changing Mail access."},
      {"a chat being sent", [&] { app().setChatSubmitting(true); }, session(),
       "Connect the local agent and finish its current work before changing Mail access."},
      {"a saved Mail request", [&] { saveMailRequest(); }, session(),
       "Resolve pending requests before changing this connection."},
      {"a saved meeting request", [&] { saveMeetingRequest(); }, session(),
       "Resolve pending requests before changing this connection."},
      {"a meeting file that is not an object", [&] { writeFile(directory + "/meeting-requests.json", "[]"); }, session(),
       "The saved meeting requests are not in the expected form. The file " + directory +
           "/meeting-requests.json was kept aside as it is: no meeting request is sent until it is repaired or moved "
           "away."},
      {"a Mail request file open to others", [&] { writeFile(directory + "/native-mail-requests.json", "{}", 0644); },
       session(), "The local agent returned an invalid response."},
  };
  // One connection serves all the cases, as a refusal must leave the flags alone. Each pass
  // therefore only has to undo the busy flags and remove the two request files, or an earlier case
  // would decide a later one.
  for (const Case& c : cases) {
    c.prepare();
    EXPECT_EQ(failure(app().authorizeMailAccess("gmail", c.session)), c.text) << c.name;
    // The worker is still on here, unlike after the admission failures tested below, because these
    // refusals come before the connection is touched.
    EXPECT_EQ(flags(), (Flags{true, false, true})) << c.name;
    app().setAgentBusy(false);
    app().setChatSubmitting(false);
    QFile::remove(directory + "/native-mail-requests.json");
    QFile::remove(directory + "/meeting-requests.json");
  }
  // None of the refusals got as far as asking the server for an admission.
  EXPECT_TRUE(logged("GET", "/api/native/connections/").isEmpty());
}

TEST_F(MailAccess, AdmissionFailuresRestoreTheConnectionAndLeaveTheWorkerOff) {
  struct Case {
    const char* name;
    QJsonArray replies;
    QString text;
    int admissions;
  };
  // Only protocol 1 with busy as a real JSON false lets the change go on. A missing busy, the text
  // "false" or protocol 2 counts as busy. A bad first reply ends after 1 admission; a good first
  // and bad second end after 2, with the text about changed work.
  const QList<Case> cases = {
      {"busy absent", {QJsonObject{{"protocol", 1}}}, "Stop active Mail reviews and finish pending work before changing this connection.", 1},
      {"busy true", {QJsonObject{{"protocol", 1}, {"busy", true}}}, "Stop active Mail reviews and finish pending work before changing this connection.", 1},
      {"busy as text", {QJsonObject{{"protocol", 1}, {"busy", "false"}}}, "Stop active Mail reviews and finish pending work before changing this connection.", 1},
      {"protocol 2", {QJsonObject{{"protocol", 2}, {"busy", false}}}, "Stop active Mail reviews and finish pending work before changing this connection.", 1},
      {"busy in the second reply", {QJsonObject{{"protocol", 1}, {"busy", false}}, QJsonObject{{"protocol", 1}, {"busy", true}}},
       "Pending work changed. Review it before changing this connection.", 2},
      {"no busy in the second reply", {QJsonObject{{"protocol", 1}, {"busy", false}}, QJsonObject{{"protocol", 1}}},
       "Pending work changed. Review it before changing this connection.", 2},
  };
  for (const Case& c : cases) {
    // Every pass connects again and turns the worker on, since the failure before it left the
    // worker off. The admission count below is for this pass alone and not a running total.
    connectTool(false);
    app().setWorkerEnabled(true);
    const QString connection = *app().mcp().verifiedConnectionID();
    admissionReplies(c.replies);
    EXPECT_EQ(failure(app().authorizeMailAccess("gmail", session())), c.text) << c.name;
    // The agent is connected again but the worker stays off, so the user has to turn it back on.
    EXPECT_EQ(flags(), (Flags{true, false, false})) << c.name;
    EXPECT_EQ(logged("GET", "/api/native/connections/").size(), c.admissions) << c.name;
    // No new grant was asked for, and the scopes and connection id are still the old ones: the
    // failure restored the same connection and did not make another.
    EXPECT_TRUE(logged("POST", "/api/native/connection").isEmpty()) << c.name;
    EXPECT_FALSE(app().mcp().verifiedScopes().contains("vezivud:mail:read")) << c.name;
    EXPECT_EQ(*app().mcp().verifiedConnectionID(), connection) << c.name;
  }
  connectTool(false);
  // A reply that cannot be parsed gives its own error text but restores the connection in the same
  // way.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/api/native/connections/*"}, {"action", QJsonObject{{"malformed", true}}}}});
  EXPECT_EQ(failure(app().authorizeMailAccess("gmail", session())), "Invalid cloud response.");
  EXPECT_EQ(flags(), (Flags{true, false, false}));
}

TEST_F(MailAccess, ARequestSavedDuringTheAdmissionsStopsIt) {
  connectTool(false);
  // Holds the first admission, so the request below is saved after the opening check for pending
  // requests has already passed.
  hold("GET", "/api/native/connections/" + *app().mcp().verifiedConnectionID() + "/admission");
  std::optional<QString> outcome;
  auto authorizing = [](AppState* s, std::optional<QUuid> session, std::optional<QString>* out) -> QCoro::Task<> {
    try {
      QCoro::Task<> task = s->authorizeMailAccess(QStringLiteral("gmail"), session);
      co_await std::move(task);
      *out = QString();
    } catch (...) {
      *out = AppState::describe(std::current_exception());
    }
  };
  spawn(authorizing(&app(), session(), &outcome));
  ASSERT_TRUE(arrived("GET", "/api/native/connections/"));
  // While admission is awaited the agent already counts as disconnected and connecting, and the
  // worker is off.
  EXPECT_EQ(flags(), (Flags{false, true, false}));
  saveMailRequest();
  release();
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  // The saved requests are looked at again once the first reply is in. The text differs from the
  // opening check's, and the single admission logged below shows that the second was never sent.
  EXPECT_EQ(*outcome, "Finish pending local work before changing this connection.");
  EXPECT_EQ(flags(), (Flags{true, false, false}));
  EXPECT_EQ(logged("GET", "/api/native/connections/").size(), 1);
}

TEST_F(MailAccess, AFailedReGrantLeavesTheAgentDisconnected) {
  connectTool(false);
  // The server now grants a scope list without vezivud:mail:read, so the new grant does not give
  // what was asked for.
  service->control("PUT", "/__control/native/settings",
                   {{"scope", "vezivud:read vezivud:write vezivud:execute vezivud:manage"}});
  EXPECT_EQ(failure(app().authorizeMailAccess("gmail", session())), "Reconnect Sylvarin.");
  // Unlike an admission failure, this one comes after the old connection was given up, so there is
  // nothing to restore and no verified connection id remains.
  EXPECT_EQ(flags(), (Flags{false, false, false}));
  EXPECT_FALSE(app().mcp().verifiedConnectionID());
}

// The re-grant names this computer by its worker id, whose lock another
// process may hold: the wait for it leaves the window answering.
TEST_F(MailAccess, TheWorkerIdentityIsAwaitedWhileTheWindowKeepsAnswering) {
  connectTool(false);
  // The lock is taken once the old connection is released (its worker's
  // switch-off reads the id too), while the second admission is held.
  const QString admission = "/api/native/connections/" + *app().mcp().verifiedConnectionID() + "/admission";
  // The two faults are used in order: a stall of zero lets the first admission through, and the
  // hold then catches the second.
  service->setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", admission}, {"action", QJsonObject{{"stall_ms", 0}}}},
                                QJsonObject{{"method", "GET"}, {"path", admission}, {"action", QJsonObject{{"hold", true}}}}});
  std::optional<QString> outcome;
  auto granting = [](AppState* s, std::optional<QUuid> session, std::optional<QString>* out) -> QCoro::Task<> {
    try {
      QCoro::Task<> task = s->authorizeMailAccess("gmail", session);
      co_await std::move(task);
      *out = QString();
    } catch (...) {
      *out = AppState::describe(std::current_exception());
    }
  };
  spawn(granting(&app(), session(), &outcome));
  // Two logged reads mean the second one is being held, which is the moment the lock can be taken
  // without stopping the earlier steps.
  ASSERT_TRUE(waitUntil([&] { return logged("GET", admission).size() == 2; }));
  HeldLock lock(directory + "/worker-id.lock");
  ASSERT_TRUE(lock.held());
  release();
  // Waits until something in this process is really waiting for the lock. Without this the timer
  // could fire before the wait had begun and prove nothing.
  ASSERT_TRUE(waitUntil([&] { return lock.waitedForHere(); }, 30000));
  bool fired = false;
  // The timer fires only if the event loop is running, so a wait that blocked this thread would
  // keep it from firing.
  QTimer::singleShot(100, &app(), [&fired] { fired = true; });
  ASSERT_TRUE(waitUntil([&] { return fired; }));
  // The lock must still be held when the timer has fired; otherwise the loop may have run merely
  // because the wait was over.
  EXPECT_TRUE(lock.held()) << "the event loop ran again only once the lock was given up";
  // The re-grant is still pending and has sent no POST, as it needs the worker id for the
  // installation field first.
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(logged("POST", "/api/native/connection").isEmpty());
  lock.release();
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 30000));
  EXPECT_EQ(*outcome, QString());
  const QList<QJsonObject> mints = logged("POST", "/api/native/connection");
  ASSERT_EQ(mints.size(), 1);
  EXPECT_EQ(bodyOf(mints[0]).value("installation").toString(), LocalWorkerIdentity::load(directory));
}

}  // namespace
