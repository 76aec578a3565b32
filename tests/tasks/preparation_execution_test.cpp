// A task preparation end to end below the window: the model's request queues
// an execution at the stand-in, the real executor claims and runs it as this
// machine's local worker, and the document the preparation view reads turns
// from "queued" through "running" to "ready" with the email draft.
#include "execution/executor_service_fixture.h"

#include "cloud/account_directory.h"
#include "execution/voza_local_executor.h"
#include "platform/spawn.h"
#include "tasks/preparation_receipts.h"
#include "tasks/task_preparation.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"

#include <QDir>
#include <QJsonArray>

using namespace sylvarin;
using namespace sylvarin::testing;
using namespace std::chrono_literals;

namespace {

const QString taskID = QStringLiteral("aaaaaaaa-0000-4000-8000-0000000000aa");

class PreparationExecution : public ExecutorServiceTest {
 protected:
  void SetUp() override {
    ExecutorServiceTest::SetUp();
    if (HasFatalFailure()) return;
    executor->ended = [this](const QString& id) { ended.append(id); };
    service->control("PATCH", "/__control/workspace",
                     QJsonObject{{"tasks", QJsonArray{QJsonObject{{"id", taskID}, {"title", "Call the bakery"},
                                                                  {"client_id", ""}, {"status", "open"},
                                                                  {"outcome", "They order again."},
                                                                  {"revision", 2}}}}});
  }
  QStringList ended;
};

TEST_F(PreparationExecution, AnEmailPreparationIsClaimedRunAndReady) {
  auto scoped = Cloud::scoped(cloud.get(), cloud->sessionBinding());
  auto model = std::make_shared<TaskPreparation>(scoped, account, taskID);
  // The worker target as the registration gives it.
  const QJsonObject registered =
      runSync(scoped->json(QStringLiteral("/api/native/workers/") + worker)).value("worker").toObject();
  const QJsonObject target{{"worker_id", worker},
                           {"connection_id", *connection->verifiedConnectionID()},
                           {"worker_revision", registered.value("revision")}};
  const CloudRecord task(QJsonObject{{"id", taskID}, {"revision", 2}});
  ASSERT_TRUE(runSync(model->start(task, "email", target, std::nullopt, [] { return true; })))
      << model->error().toStdString();
  EXPECT_EQ(model->view().value("state"), "queued");
  const QString execution = model->view().value("id").toString();
  EXPECT_TRUE(PreparationReceipts::load(account).isEmpty());

  // The executor claims it; the agent's saved result completes it.
  QString whileRunning;
  harness.onMake = [&](FakeAgent& agent, FakeBridge&) {
    agent.duringPrompt = [&] {
      whileRunning = service->control("GET", "/__control/preparations")
                         .value("documents").toObject().value(taskID).toObject().value("state").toString();
      service->control("POST", QStringLiteral("/__control/executions/") + execution + QStringLiteral("/force"),
                       {{"state", "completed"}});
    };
  };
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return ended.contains(execution); }));
  EXPECT_EQ(whileRunning, "running");
  runSync(model->read([] { return true; }));
  EXPECT_EQ(model->view().value("state"), "ready");
  const QJsonObject draft = model->view().value("result").toObject().value("deliverable").toObject();
  EXPECT_TRUE(draft.value("body").toString().contains("Call the bakery"));
  EXPECT_EQ(model->view().value("kind"), "email");
}

}  // namespace
