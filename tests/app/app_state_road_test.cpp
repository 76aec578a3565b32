// One request's road in process: the application state with every real
// part (the runtime, the executor, the cloud tool connection, the local
// worker, our agent program, a real workspace volume) against the stand-in
// service and the stand-in model. A queued chat execution is claimed,
// answered through the reply tool, saved as its result and settled; the
// callbacks show it on the way.
#include "app_state_test_support.h"
#include "local_agent_chain.h"
#include "cloud/account_directory.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "modelrelay/stand_in_model.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/private_file.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "stand_in_service.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "volume_test_support.h"
#include "workspace/workspace_isolation.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace sylvarin {
namespace {

using testing::MemoryCredentialStore;
using testing::StandInModel;
using testing::StandInService;

// The chat's request reaches the run the way the service sends it: as the
// claim's conversation turn, not as a waiting owner message.
TEST(AppStateRoad, AQueuedChatIsClaimedAnsweredSavedAndSettled) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs root, /dev/fuse and python3";
  StandInService service;
  StandInModel model;
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(model.started());
  testing::LocalAgentChain chain(service, model);
  ASSERT_NO_FATAL_FAILURE(chain.signInAndConfigure());
  AppState& app = chain.state();
  app.setWorkerEnabled(true);

  QStringList began;
  const QStringList& ended = chain.ended();
  QStringList previews;
  VozaLocalExecutor& queue = app.executor();
  auto installedBegan = queue.began;
  auto installedPreview = queue.preview;
  queue.began = [&](const QString& id) {
    began.append(id);
    installedBegan(id);
  };
  queue.preview = [&](const QString& id, const QString& text) {
    installedPreview(id, text);
    if (app.replyPreviews().contains(id)) previews.append(app.replyPreviews().value(id));
  };

  const QString id = service
                         .control("POST", QStringLiteral("/__control/executions/enqueue"),
                                  QJsonObject{{"account_id", app.account()},
                                              {"kind", "chat"},
                                              {"context", QJsonObject{{"conversation_turn",
                                                                       QJsonObject{{"message_id", "turn-1"},
                                                                                   {"instruction",
                                                                                    "Tell me about the project."}}}}}})
                         .value("id")
                         .toString();
  ASSERT_FALSE(id.isEmpty());

  runSync(app.connectAgent(std::nullopt), std::chrono::seconds(60));
  ASSERT_TRUE(app.agentConnected()) << app.agentStatus().toStdString();
  EXPECT_EQ(app.agentStatus(), QStringLiteral("Ready"));

  const auto record = [&] { return service.control("GET", QStringLiteral("/__control/executions/") + id); };
  ASSERT_TRUE(testing::waitUntil([&] { return !ended.isEmpty(); }, 90000))
      << QJsonDocument(record()).toJson().toStdString() << app.agentStatus().toStdString();
  EXPECT_EQ(began, QStringList{id});
  EXPECT_EQ(ended, QStringList{id});
  EXPECT_FALSE(app.agentBusy());

  const QJsonObject saved = record();
  SCOPED_TRACE(QStringLiteral("model requests: %1; status: %2; error: %3")
                   .arg(model.log().size())
                   .arg(app.agentStatus(), app.error())
                   .toStdString());
  EXPECT_EQ(saved.value("result").toObject().value("result").toString(), QStringLiteral("You said: Tell me about the project."))
      << QJsonDocument(saved).toJson().toStdString();
  EXPECT_TRUE(saved.value("completions").toArray().isEmpty());
  // The previews grew as the reply streamed.
  ASSERT_FALSE(previews.isEmpty());
  EXPECT_TRUE(previews.last().startsWith(previews.first()));

  // The model was asked with the owner's key.
  bool keyed = false;
  for (const QJsonObject& logged : model.log())
    if (QJsonDocument(logged).toJson().contains(("Bearer " + model.key()).toUtf8())) keyed = true;
  EXPECT_TRUE(keyed);

  const QString root = AgentRuntime::accountDirectory(app.account());
  ASSERT_TRUE(testing::waitUntil([&] { return !QFile::exists(root + QStringLiteral("/unfinished-execution.json")); }));
  // The settled run is followed at once by the next claim, whose intent
  // exists until the service answers it (with an empty queue).
  ASSERT_TRUE(testing::waitUntil([&] { return !queue.claiming() && !queue.run; }));
  EXPECT_FALSE(QFile::exists(root + QStringLiteral("/claim-intent.json")));
  const std::optional<QString> folder = app.localArtifacts(id);
  ASSERT_TRUE(folder);
  for (const char* name : {"claim.json", "assignment.json", "session.json"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(*folder + u'/' + QLatin1String(name)).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

}


// The owner's own message: sent from the composer as a new conversation,
// queued at the service for this worker, claimed, answered and shown when
// the conversation is read again.
TEST(AppStateRoad, AMessageFromTheComposerIsAnsweredByTheLocalAgent) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs root, /dev/fuse and python3";
  StandInService service;
  StandInModel model;
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(model.started());
  testing::LocalAgentChain chain(service, model);
  ASSERT_NO_FATAL_FAILURE(chain.signInAndConfigure());
  ASSERT_NO_FATAL_FAILURE(chain.connect());
  AppState& app = chain.state();

  const QStringList& ended = chain.ended();
  app.newChat(QStringLiteral("wendrel"));
  app.setChatInput(QStringLiteral("Tell me about the project."));
  runSync(app.sendChat(std::nullopt), std::chrono::seconds(60));
  ASSERT_EQ(app.error(), QString());
  ASSERT_TRUE(app.selectedChatID());
  const QString id = *app.selectedChatID();
  EXPECT_TRUE(app.workerEnabled());
  ASSERT_TRUE(testing::waitUntil([&] { return ended.contains(id); }, 90000)) << app.agentStatus().toStdString();
  runSync(app.openChat(id, std::nullopt, false));
  ASSERT_FALSE(app.chatMessages().isEmpty()) << app.error().toStdString();
  EXPECT_EQ(app.chatMessages().first().text, QStringLiteral("Tell me about the project."));
  EXPECT_EQ(app.chatMessages().last().role, QStringLiteral("Sylvarin"));
  EXPECT_EQ(app.chatMessages().last().text, QStringLiteral("You said: Tell me about the project."));

}

}  // namespace
}  // namespace sylvarin
