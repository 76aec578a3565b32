// The stops of AppState against the stand-in service over TLS on loopback:
// what reaches the service (its request log and its record of controls),
// and what does not.
#include "app_state_test_support.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "stand_in_service.h"
#include "support/notice_text.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::MemoryCredentialStore;
using testing::StandInService;
using testing::StateUnderTest;

class AgentStopService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    cloud = service.makeCloud(keyring.store());
    state = std::make_unique<StateUnderTest>(cloud.get());
    runSync((*state)->signIn(StandInService::demoEmail, StandInService::demoPassword));
    ASSERT_TRUE((*state)->authenticated()) << testing::noticesText((*state)->notices()).toStdString();
    service.clearLog();
  }
  void TearDown() override { state.reset(); }

  AppState& app() { return *state->state; }
  // Asks the service's control route to queue an execution for the signed-in account. A reply
  // without an id gives an empty string, which a test has to check before it builds paths from it.
  QString enqueue() {
    return service
        .control("POST", QStringLiteral("/__control/executions/enqueue"), QJsonObject{{"account_id", app().account()}})
        .value("id")
        .toString();
  }
  // Reads the service's own record of calls and keeps the paths of those whose tool is "control",
  // in their recorded order, so last() is the newest stop.
  QStringList controls() {
    QStringList out;
    for (const QJsonValue& call :
         service.control("GET", QStringLiteral("/__control/executions/calls")).value("calls").toArray())
      if (call.toObject().value("tool").toString() == QLatin1String("control"))
        out.append(call.toObject().value("path").toString());
    return out;
  }
  QStringList requests() {
    QStringList out;
    for (const QJsonValue& entry : service.log())
      out.append(entry.toObject().value("method").toString() + u' ' + entry.toObject().value("path").toString());
    return out;
  }
  // An empty string means the task finished without throwing. describe() is called inside the
  // catch block because std::current_exception() is null outside it.
  QString failure(QCoro::Task<> work) {
    try {
      runSync(std::move(work));
    } catch (const std::exception&) {
      return AppState::describe(std::current_exception());
    }
    return QString();
  }

  StandInService service;
  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<StateUnderTest> state;
};

TEST_F(AgentStopService, AnotherDevicesRunIsTerminatedAndTheOpenConversationReopened) {
  const QString id = enqueue();
  ASSERT_FALSE(id.isEmpty());
  runSync(app().openChat(id, std::nullopt, false));
  app().setReplyPreviews({{id, QStringLiteral("half")}});
  // Opening the chat has already been recorded, so the test compares against this count: a stop
  // that reopens the conversation makes it opened + 1.
  const qsizetype opened = app().calls().count(QStringLiteral("openChat:") + id);
  runSync(app().stopAgent(std::nullopt, std::nullopt));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(controls(), QStringList{QStringLiteral("/api/agents/") + id + QStringLiteral("/control")});
  EXPECT_EQ(app().calls().count(QStringLiteral("openChat:") + id), opened + 1);
  EXPECT_TRUE(app().replyPreviews().isEmpty());

  const QJsonObject target{{"id", id}, {"worker_id", id}, {"connection_id", id}};
  EXPECT_EQ(failure(app().stopPrivateExecution(target, std::nullopt)), QString());
  EXPECT_EQ(controls().last(), QStringLiteral("/api/native/executions/") + id + QStringLiteral("/control"));
}

TEST_F(AgentStopService, AnArrayReplyFailsAndARefusedIdSendsNothing) {
  const QString id = enqueue();
  const QString path = QStringLiteral("/api/agents/") + id + QStringLiteral("/control");
  // The fault answers with status 200 and an array as body, so the failure below comes from the
  // shape of the reply and not from its status.
  service.setFaults(QJsonArray{QJsonObject{{"path", path}, {"action", QJsonObject{{"status", 200}, {"body", QJsonArray{}}}}}});
  app().setReplyPreviews({{id, QStringLiteral("half")}});
  EXPECT_EQ(failure(app().stopExecution(id, std::nullopt)), QStringLiteral("Invalid cloud response."));
  EXPECT_TRUE(app().replyPreviews().isEmpty());
  EXPECT_EQ(requests(), QStringList{QStringLiteral("POST ") + path});

  service.clearLog();
  // The "../" prefix must be refused before a path is built from it; the empty request log at the
  // end proves that nothing was sent.
  EXPECT_EQ(failure(app().stopExecution(QStringLiteral("../") + id, std::nullopt)),
            QStringLiteral("Connect the signed-in Sylvarin account."));
  EXPECT_EQ(failure(app().stopPrivateExecution(QJsonObject{{"id", id}, {"worker_id", "w"}, {"connection_id", id}},
                                               std::nullopt)),
            QStringLiteral("Connect the signed-in Sylvarin account."));
  EXPECT_TRUE(requests().isEmpty());
}

}  // namespace
}  // namespace sylvarin
