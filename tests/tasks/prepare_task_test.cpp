// AppState.prepareTask with the real worker registration against the
// stand-in: the checks before anything is sent, and the local worker switched
// on only for work that waits for it.
#include "task_test_support.h"

#include "platform/strict_uuid.h"
#include "tasks/preparation_receipts.h"
#include "tasks/task_preparation.h"
#include "toolconnection/desktop_worker.h"

namespace sylvarin {
namespace {

using namespace testing;

class PrepareTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    cloud = service.makeCloud(keyring.store());
    defaults = std::make_unique<UserDefaults>(makePrivateDirectory("prefs") + "/preferences.json");
    AppState::Makers makers;
    // The makers capture this local pointer by value, so the doubles they create share one
    // recorder with the test, which can change `verified` later.
    auto r = recorder;
    makers.mcp = [r] { return std::make_unique<RecordingConnection>(r); };
    makers.desktop = [this](Cloud* c) { return std::make_unique<DesktopWorker>(c, clock); };
    makers.executor = [r](VozaExecutionRuntime*, VezivudConnection*, Cloud*) { return std::make_unique<RecordingExecutor>(r); };
    makers.audio = [r] { return std::make_unique<RecordingAudio>(r); };
    makers.clock = &clock;
    state = std::make_unique<AppState>(cloud.get(), std::make_unique<RecordingRuntime>(r), false, defaults.get(),
                                       std::move(makers));
    runSync(state->signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE(state->authenticated());
    // The task is placed in the service first and then fetched by the refresh. Without the
    // refresh, `tasks()` would not reflect it and `first()` could have nothing to return.
    service.control("PATCH", "/__control/workspace",
                    QJsonObject{{"tasks", QJsonArray{taskFixture(taskA, {{"revision", 2}})}}});
    runSync(state->refreshTasks("next"));
    task = state->tasks().first();
    const QJsonObject connection = runSync(state->sessionCloud()->json(
        "/api/native/connection", "POST", QJsonObject{{"installation", randomUuidString()}}));
    // The id comes from the service's own reply, so the worker is registered under a connection
    // that the service knows.
    recorder->verified = connection["connection_id"].toString();
    // Can only be made after sign-in, because it takes the session's cloud and account.
    model = std::make_shared<TaskPreparation>(state->sessionCloud(), state->account(), taskA);
    state->setAgentConnected(true);
    state->markAgentSetUp();
  }
  void TearDown() override {
    // The state goes first, while the service, cloud, preferences and clock it uses still exist.
    // Events already posted are delivered next, and the credential worker is drained last.
    state.reset();
    QCoreApplication::sendPostedEvents();
    drainCredentialWorker();
  }
  int posts() {
    int n = 0;
    // Counts only POSTs below the tasks path, so the sign-in and connection requests made by
    // `SetUp` do not disturb the expected numbers.
    for (const QJsonValue& e : service.log())
      n += e.toObject()["method"] == "POST" && e.toObject()["path"].toString().startsWith("/api/native/tasks/");
    return n;
  }

  StandInService service;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<UserDefaults> defaults;
  ManualClock clock;
  std::unique_ptr<AppState> state;
  CloudRecord task;
  std::shared_ptr<TaskPreparation> model;
};

TEST_F(PrepareTask, WithoutTheAgentOrAVerifiedConnectionItOpensSettings) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "no verified connection" : "agent not connected");
    state->navigate(Page::Tasks);
    state->setAgentConnected(connected);
    // The first pass has a verified connection but no agent, the second an agent but no verified
    // connection. The id is put back after each pass so that only one condition is missing at a
    // time.
    const std::optional<QString> verified = recorder->verified;
    if (connected) recorder->verified.reset();
    runSync(state->prepareTask(task, "email", model, std::nullopt));
    EXPECT_EQ(state->page(), Page::Settings);
    EXPECT_EQ(model->error(), QString());
    recorder->verified = verified;
  }
  EXPECT_EQ(posts(), 0);
  EXPECT_FALSE(state->workerEnabled());
}

// The agent connected at sign-in with the defaults, the AI never set up:
// nothing is asked of the service, the worker switch stays as it was, and
// the pane says where to set the AI up.
TEST_F(PrepareTask, WithTheAINeverSetUpItSaysSoAndLeavesTheWorkerAlone) {
  // Takes back the mark that `SetUp` made. The preference key contains the account, so the setting
  // belongs to this account alone.
  defaults->set("agent-set-up:" + state->account(), false);
  ASSERT_FALSE(state->agentSetUp());
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker on" : "worker off");
    if (state->workerEnabled() != worker) state->setWorkerEnabled(worker);
    // A new model for each pass, so the error left by the first pass cannot satisfy the check in
    // the second.
    auto fresh = std::make_shared<TaskPreparation>(state->sessionCloud(), state->account(), taskA);
    state->navigate(Page::Tasks);
    runSync(state->prepareTask(task, "email", fresh, std::nullopt));
    EXPECT_EQ(fresh->error(), AppState::agentNotSetUpText);
    EXPECT_EQ(state->workerEnabled(), worker);
    EXPECT_EQ(state->page(), Page::Tasks);
  }
  EXPECT_EQ(posts(), 0);
  // Applying the settings once is setting the AI up.
  state->markAgentSetUp();
  EXPECT_TRUE(state->agentSetUp());
}

TEST_F(PrepareTask, QueuedWorkSwitchesTheWorkerOnAndReadyWorkDoesNot) {
  runSync(state->prepareTask(task, "email", model, std::nullopt));
  EXPECT_EQ(model->error(), QString());
  EXPECT_EQ(model->view()["state"], "queued");
  EXPECT_TRUE(state->workerEnabled());
  EXPECT_TRUE(PreparationReceipts::load(state->account()).isEmpty());
  EXPECT_EQ(posts(), 1);

  // A reply whose document is already ready leaves the worker as it is.
  state->setWorkerEnabled(false);
  auto other = std::make_shared<TaskPreparation>(state->sessionCloud(), state->account(), taskA);
  // The faked reply must repeat the request's id, which is not known until the start has made one.
  // At "saved" the receipt is on disk and nothing has been sent, so the id can be read there and
  // the reply set up in time. The same `exec` is used in the receipt and the document, so both
  // speak of one execution.
  other->stepObserver = [&](const QString& step) {
    if (step != "saved") return;
    const QString id = PreparationReceipts::load(state->account()).value(taskA).id;
    const QString exec = randomUuidString();
    service.setFaults({QJsonObject{
        {"method", "POST"}, {"path", "/api/native/tasks/" + taskA + "/preparation"},
        {"action", QJsonObject{{"status", 200},
                               {"body", QJsonObject{{"protocol", 1},
                                                    {"receipt", QJsonObject{{"request_id", id}, {"execution_id", exec}}},
                                                    {"preparation", QJsonObject{{"id", exec}, {"state", "ready"}}}}}}}}});
  };
  runSync(state->prepareTask(task, "email", other, std::nullopt));
  EXPECT_EQ(other->view()["state"], "ready");
  EXPECT_FALSE(state->workerEnabled());
}

TEST_F(PrepareTask, AWorkerSwitchedMeanwhileStopsTheStartSilently) {
  // The owner switches the worker while the registration runs.
  service.setFaults({QJsonObject{{"method", "PUT"}, {"path", "/api/native/workers/*"}, {"action", QJsonObject{{"hold", true}}}}});
  bool ended = false;
  // The lambda captures nothing and takes everything as parameters, because a coroutine keeps
  // copies of its parameters while captures would vanish with the temporary lambda.
  spawn([](AppState* s, CloudRecord t, std::shared_ptr<TaskPreparation> m, bool* ended) -> QCoro::Task<> {
    co_await s->prepareTask(t, QStringLiteral("email"), m, std::nullopt);
    *ended = true;
  }(state.get(), task, model, &ended));
  // Once the PUT is in the log, the registration is under way and held. Switching the worker
  // before that would not test a change made in the middle.
  ASSERT_TRUE(waitUntil([&] {
    for (const QJsonValue& e : service.log())
      if (e.toObject()["method"] == "PUT") return true;
    return false;
  }));
  state->setWorkerEnabled(false);
  // The reply is released only after the switch, so the start resumes with the worker already off.
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return ended; }));
  // Nothing is sent and the owner's "off" stands (a registration cut short
  // reports its own text).
  EXPECT_EQ(posts(), 0);
  EXPECT_FALSE(state->workerEnabled());
  // No receipt may remain either, or the next read would find a pending request that the owner's
  // switch had stopped.
  EXPECT_TRUE(PreparationReceipts::load(state->account()).isEmpty());
}

}  // namespace
}  // namespace sylvarin
