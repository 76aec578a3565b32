// One request's road in process: the application state with every real
// part (the runtime, the executor, the cloud tool connection, the local
// worker, our agent program, a real workspace volume) against the stand-in
// service and the stand-in model. A queued chat execution is claimed,
// answered through the reply tool, saved as its result and settled; the
// callbacks show it on the way.
#include "app_state_test_support.h"
#include "cloud/passing_fault.h"
#include "local_agent_chain.h"
#include "cloud/account_directory.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "modelrelay/stand_in_model.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/private_file.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "stand_in_service.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "volume_test_support.h"
#include "workspace/workspace_isolation.h"
#include "workspace/workspace_volume_store.h"
#include "support/notice_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace sylvarin {
namespace {

using testing::MemoryCredentialStore;
using testing::StandInModel;
using testing::StandInService;

// The stand-in service and model with the chain signed in and configured,
// and connected when asked; the chain goes first.
struct Road {
  StandInService service;
  StandInModel model;
  std::optional<testing::LocalAgentChain> chain;

  void start(bool connected) {
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(model.started());
    chain.emplace(service, model);
    ASSERT_NO_FATAL_FAILURE(chain->signInAndConfigure());
    if (connected) {
      ASSERT_NO_FATAL_FAILURE(chain->connect());
    }
  }
};

// A chat execution queued for the account as the service sends one: the
// claim's conversation turn.
QString enqueueChat(StandInService& service, const QString& account, const QString& instruction) {
  const QJsonObject turn{{"message_id", "turn-1"}, {"instruction", instruction}};
  return service
      .control("POST", QStringLiteral("/__control/executions/enqueue"),
               QJsonObject{{"account_id", account}, {"kind", "chat"}, {"context", QJsonObject{{"conversation_turn", turn}}}})
      .value("id")
      .toString();
}

// The chat's request reaches the run the way the service sends it: as the
// claim's conversation turn, not as a waiting owner message.
TEST(AppStateRoad, AQueuedChatIsClaimedAnsweredSavedAndSettled) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start(false));
  StandInService& service = road.service;
  StandInModel& model = road.model;
  testing::LocalAgentChain& chain = *road.chain;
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

  const QString id = enqueueChat(service, app.account(), QStringLiteral("Tell me about the project."));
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
                   .arg(app.agentStatus(), testing::noticesText(app.notices()))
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


// The environment's folders given, each reached through a symbolic link to
// a folder of its own; put back as they were when it goes.
class LinkedFolders {
 public:
  explicit LinkedFolders(const QList<const char*>& variables) {
    for (const char* variable : variables) {
      saved_.append({variable, qgetenv(variable)});
      const QString real = testing::makePrivateDirectory(QStringLiteral("disk"));
      const QString linked = testing::makePrivateDirectory(QStringLiteral("linked")) + QStringLiteral("/folder");
      links_ = links_ && QFile::link(real, linked);
      real_.insert(QString::fromLatin1(variable), QFileInfo(real).canonicalFilePath());
      qputenv(variable, QFile::encodeName(linked));
    }
  }
  ~LinkedFolders() {
    for (const auto& [variable, value] : saved_) qputenv(variable, value);
  }
  bool linked() const { return links_; }
  QString real(const char* variable) const { return real_.value(QString::fromLatin1(variable)); }

 private:
  QList<std::pair<const char*, QByteArray>> saved_;
  QHash<QString, QString> real_;
  bool links_ = true;
};

// The data folder reached through a symbolic link (~/.local or
// ~/.local/share, as on machines with a separate data disk), and with it the
// cache folder (a linked home): the workspace volume is attached, the run's
// receipt folders still lie inside the protected location the tool host
// checks them against, and the queued chat is answered.
TEST(AppStateRoad, AQueuedChatIsAnsweredWithTheDataFolderBehindALink) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  struct Row {
    const char* name;
    QList<const char*> linked;
  };
  const Row rows[] = {
      {"the data folder", {"XDG_DATA_HOME"}},
      {"the data and cache folders, as with a linked home", {"XDG_DATA_HOME", "XDG_CACHE_HOME"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LinkedFolders folders(row.linked);
    ASSERT_TRUE(folders.linked());
    // The chain goes before the folders are put back.
    Road road;
    ASSERT_NO_FATAL_FAILURE(road.start(true));
    StandInService& service = road.service;
    AppState& app = road.chain->state();
    const QStringList& ended = road.chain->ended();
    app.setWorkerEnabled(true);

    const QString id = enqueueChat(service, app.account(), QStringLiteral("Hello there."));
    ASSERT_FALSE(id.isEmpty());
    const auto record = [&] { return service.control("GET", QStringLiteral("/__control/executions/") + id); };
    ASSERT_TRUE(testing::waitUntil([&] { return !ended.isEmpty(); }, 90000))
        << QJsonDocument(record()).toJson().toStdString() << app.agentStatus().toStdString();
    EXPECT_EQ(ended, QStringList{id});
    EXPECT_EQ(app.agentStatus(), QStringLiteral("Ready"));
    EXPECT_EQ(record().value("result").toObject().value("result").toString(), QStringLiteral("You said: Hello there."))
        << QJsonDocument(record()).toJson().toStdString() << testing::noticesText(app.notices()).toStdString();
    // The run's records were written into the real data folder.
    const std::optional<QString> folder = app.localArtifacts(id);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->startsWith(folders.real("XDG_DATA_HOME"))) << folder->toStdString();
  }
}

// A data folder of its own for a restart: a killed run's receipts stay in
// it.
struct RoadDataFolder {
  QByteArray saved = qgetenv("XDG_DATA_HOME");
  RoadDataFolder() {
    qputenv("XDG_DATA_HOME", QFile::encodeName(testing::makePrivateDirectory(QStringLiteral("restart-data"))));
  }
  ~RoadDataFolder() { qputenv("XDG_DATA_HOME", saved); }
};

// A run connected with the worker on, then (after `meanwhile`) ended as a
// kill would end it: what the next run finds again, and the volume it left
// attached.
void runAndKill(StandInService& service, StandInModel& model, std::optional<testing::LocalAgentChain::Kept>& kept,
                QString& mount, const std::function<void(testing::LocalAgentChain&)>& meanwhile = {}) {
  testing::LocalAgentChain killed(service, model);
  ASSERT_NO_FATAL_FAILURE(killed.signInAndConfigure());
  ASSERT_NO_FATAL_FAILURE(killed.connect());
  killed.state().setWorkerEnabled(true);
  mount = killed.state().config().workspace;
  if (meanwhile) {
    ASSERT_NO_FATAL_FAILURE(meanwhile(killed));
  }
  kept = killed.end();
}

// A restart after the process was killed, while idle or while its run
// waits for the model: the killed run's workspace volume is still attached
// (with the run's receipts and folders, in the second case), its session
// cookie, key and preferences are found again, and the restored session
// connects its agent by itself, once; after an idle kill it answers a queued
// chat.
TEST(AppStateRoad, ARestartWithThePreviousVolumeStillAttachedConnectsItsAgent) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  struct Row {
    const char* name;
    bool duringARun;
  };
  const Row rows[] = {{"killed while idle", false}, {"killed while its run waits for the model", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RoadDataFolder data;
    StandInService service;
    StandInModel model;
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(model.started());
    std::optional<testing::LocalAgentChain::Kept> kept;
    QString mount;
    ASSERT_NO_FATAL_FAILURE(runAndKill(service, model, kept, mount, [&](testing::LocalAgentChain& killed) {
      if (!row.duringARun) return;
      model.setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "Working."}}});
      enqueueChat(service, killed.state().account(), QStringLiteral("Take your time."));
      ASSERT_TRUE(testing::waitUntil([&] { return model.held() == 1; }, 90000))
          << killed.state().agentStatus().toStdString();
    }));
    model.release();
    ASSERT_TRUE(WorkspaceVolumeStore::isMounted(mount));
    service.clearLog();

    testing::LocalAgentChain restarted(service, model, kept, true);
    AppState& app = restarted.state();
    const QStringList& ended = restarted.ended();
    runSync(app.restore(), std::chrono::seconds(60));
    ASSERT_TRUE(app.authenticated()) << testing::noticesText(app.notices()).toStdString();
    const auto mints = [&] {
      int count = 0;
      for (const QJsonValue& entry : service.log())
        if (entry.toObject().value("path").toString() == QStringLiteral("/api/native/connection")) ++count;
      return count;
    };
    ASSERT_TRUE(testing::waitUntil([&] { return app.agentConnected() && !app.agentConnecting(); }, 90000))
        << app.agentStatus().toStdString();
    EXPECT_EQ(mints(), 1);
    EXPECT_EQ(app.config().workspace, mount);
    if (row.duringARun) continue;
    EXPECT_EQ(app.agentStatus(), QStringLiteral("Ready"));
    const QString id = enqueueChat(service, app.account(), QStringLiteral("Still there?"));
    ASSERT_TRUE(testing::waitUntil([&] { return ended.contains(id); }, 90000)) << app.agentStatus().toStdString();
    const QJsonObject saved = service.control("GET", QStringLiteral("/__control/executions/") + id);
    EXPECT_EQ(saved.value("result").toObject().value("result").toString(), QStringLiteral("You said: Still there?"));
  }
}

// A run whose completion could not be confirmed is held for review with the
// worker switched off at the service, which then cannot answer for a while;
// once it answers, the run settles by itself, the worker is switched on again
// at the service and the chat queued meanwhile is answered, with no owner
// action.
TEST(AppStateRoad, ARunHeldForReviewSettlesByItselfOnceTheServiceAnswersAndTheNextChatIsAnswered) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start(false));
  StandInService& service = road.service;
  StandInModel& model = road.model;
  testing::LocalAgentChain& chain = *road.chain;
  AppState& app = chain.state();
  app.setWorkerEnabled(true);
  const QStringList& ended = chain.ended();
  const QString root = AgentRuntime::accountDirectory(app.account());

  // The first turn ends with text alone, no reply saved; reporting it failed
  // is committed at the service, but its reply is lost.
  model.setScript(QJsonArray{QJsonObject{{"text", "Thinking aloud."}}});
  service.setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_complete_task"},
                                           {"action", QJsonObject{{"drop", true}}}}});
  const QString first = enqueueChat(service, app.account(), QStringLiteral("First question."));
  // The service's record of it cannot be read from the moment it is held.
  VozaLocalExecutor& queue = app.executor();
  auto installed = queue.quarantined;
  queue.quarantined = [&, installed] {
    service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/agents/" + first}, {"times", 0},
                                             {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Busy."}}}}}}});
    if (installed) installed();
  };
  runSync(app.connectAgent(std::nullopt), std::chrono::seconds(60));
  ASSERT_TRUE(app.agentConnected()) << app.agentStatus().toStdString();

  const QString worker = LocalWorkerIdentity::load(root);
  const auto enabled = [&] {
    for (const QJsonValue& entry : service.control("GET", QStringLiteral("/__control/native")).value("workers").toArray())
      if (entry.toObject().value("id").toString() == worker) return entry.toObject().value("enabled").toBool();
    return false;
  };
  const auto claims = [&] {
    int count = 0;
    for (const QJsonValue& call : service.control("GET", QStringLiteral("/__control/executions/calls")).value("calls").toArray())
      count += call.toObject().value("tool").toString() == QStringLiteral("vezivud_claim_task");
    return count;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return app.agentHeldForReview() && !enabled(); }, 90000))
      << app.agentStatus().toStdString();
  EXPECT_TRUE(ended.contains(first));
  EXPECT_TRUE(app.agentConnected());
  EXPECT_FALSE(app.workerEnabled());
  EXPECT_TRUE(app.agentStatus().contains(QStringLiteral("Sylvarin is checking with the service again")))
      << app.agentStatus().toStdString();
  const int claimed = claims();
  const QString next = enqueueChat(service, app.account(), QStringLiteral("Still there?"));
  // Looked at again meanwhile, and nothing claimed.
  const auto reads = [&] {
    int count = 0;
    for (const QJsonValue& entry : service.log())
      count += entry.toObject().value("path").toString() == QStringLiteral("/api/agents/") + first;
    return count;
  };
  const int readsBefore = reads();
  ASSERT_TRUE(testing::waitUntil([&] { return reads() > readsBefore; }, 60000));
  EXPECT_TRUE(app.agentHeldForReview());
  EXPECT_EQ(claims(), claimed);

  service.setFaults({});
  ASSERT_TRUE(testing::waitUntil([&] { return ended.contains(next); }, 90000)) << app.agentStatus().toStdString();
  const QJsonObject held = service.control("GET", QStringLiteral("/__control/executions/") + first);
  EXPECT_EQ(held.value("state").toString(), QStringLiteral("failed"));
  EXPECT_EQ(held.value("completions").toArray().size(), 1);
  const QJsonObject answered = service.control("GET", QStringLiteral("/__control/executions/") + next);
  EXPECT_EQ(answered.value("result").toObject().value("result").toString(), QStringLiteral("You said: Still there?"));
  EXPECT_TRUE(enabled());
  EXPECT_TRUE(app.workerEnabled());
  EXPECT_FALSE(app.agentHeldForReview());
  EXPECT_EQ(app.agentStatus(), QStringLiteral("Ready"));
  EXPECT_TRUE(testing::noticesText(app.notices()).isEmpty()) << testing::noticesText(app.notices()).toStdString();
}

// The owner's own message: sent from the composer as a new conversation,
// queued at the service for this worker, claimed, answered and shown when
// the conversation is read again.
TEST(AppStateRoad, AMessageFromTheComposerIsAnsweredByTheLocalAgent) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start(true));
  AppState& app = road.chain->state();

  const QStringList& ended = road.chain->ended();
  app.newChat(QStringLiteral("wendrel"));
  app.setChatInput(QStringLiteral("Tell me about the project."));
  runSync(app.sendChat(std::nullopt), std::chrono::seconds(60));
  ASSERT_EQ(testing::noticesText(app.notices()), QString());
  ASSERT_TRUE(app.selectedChatID());
  const QString id = *app.selectedChatID();
  EXPECT_TRUE(app.workerEnabled());
  ASSERT_TRUE(testing::waitUntil([&] { return ended.contains(id); }, 90000)) << app.agentStatus().toStdString();
  runSync(app.openChat(id, std::nullopt, false));
  ASSERT_FALSE(app.chatMessages().isEmpty()) << testing::noticesText(app.notices()).toStdString();
  EXPECT_EQ(app.chatMessages().first().text, QStringLiteral("Tell me about the project."));
  EXPECT_EQ(app.chatMessages().last().role, QStringLiteral("Sylvarin"));
  EXPECT_EQ(app.chatMessages().last().text, QStringLiteral("You said: Tell me about the project."));

}

// What the open conversation shows of its words: its messages and the line
// under them.
QStringList wordsOfTheOpenConversation(const AppState& app) {
  QStringList words;
  for (const ChatMessage& message : app.displayedChatMessages()) words.append(message.role + u':' + message.text);
  if (!app.shownRunFailure().isEmpty()) words.append(QStringLiteral("line:") + app.shownRunFailure());
  return words;
}

// A turn whose model never stops calling tools ends at the agent's limit of
// 256 model requests: the limit's words show in that conversation once the
// run has ended, and the conversation answered before keeps what it showed.
TEST(AppStateRoad, ARunStoppedAtTheRequestLimitShowsTheLimitInItsOwnConversationOnly) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start(true));
  AppState& app = road.chain->state();
  const QStringList& ended = road.chain->ended();
  const QString limit =
      QStringLiteral("The local agent stopped at its limit of 256 model requests for one turn before it saved a "
                     "reply. The conversation is kept: send \"continue\" to let it go on, or shorten the request "
                     "or split it into smaller ones.");

  app.newChat(QStringLiteral("wendrel"));
  app.setChatInput(QStringLiteral("Tell me about the project."));
  runSync(app.sendChat(std::nullopt), std::chrono::seconds(60));
  ASSERT_TRUE(app.selectedChatID());
  const QString answered = *app.selectedChatID();
  ASSERT_TRUE(testing::waitUntil([&] { return ended.contains(answered); }, 90000)) << app.agentStatus().toStdString();
  runSync(app.openChat(answered, std::nullopt, false));
  const QStringList answeredWords = wordsOfTheOpenConversation(app);
  ASSERT_EQ(answeredWords.last(), QStringLiteral("Sylvarin:You said: Tell me about the project."));

  QJsonArray endless;
  for (int i = 0; i < 300; ++i)
    endless.append(QJsonObject{{"toolCall", QJsonObject{{"name", "mcp__vezivud__sylvarin_list_skills"},
                                                        {"argumentsObject", QJsonObject()}}}});
  road.model.setScript(endless);
  app.newChat(QStringLiteral("wendrel"));
  app.setChatInput(QStringLiteral("Go through every skill."));
  runSync(app.sendChat(std::nullopt), std::chrono::seconds(60));
  ASSERT_TRUE(app.selectedChatID());
  const QString limited = *app.selectedChatID();
  ASSERT_NE(limited, answered);
  ASSERT_TRUE(testing::waitUntil([&] { return ended.contains(limited); }, 600000)) << app.agentStatus().toStdString();
  // The re-read after the end keeps the words, as a message of the service
  // or as the line under the messages.
  const auto showsTheLimit = [&] {
    for (const QString& words : wordsOfTheOpenConversation(app))
      if (words.endsWith(limit)) return true;
    return false;
  };
  EXPECT_TRUE(testing::waitUntil(showsTheLimit, 30000)) << wordsOfTheOpenConversation(app).join(u'\n').toStdString();
  EXPECT_EQ(wordsOfTheOpenConversation(app).first(), QStringLiteral("You:Go through every skill."));
  EXPECT_FALSE(app.notices().has(NoticeOwner::ofRun(answered)));

  runSync(app.openChat(answered, std::nullopt, false));
  EXPECT_EQ(wordsOfTheOpenConversation(app), answeredWords) << "the other conversation shows what it showed";
  runSync(app.openChat(limited, std::nullopt, false));
  EXPECT_TRUE(showsTheLimit()) << wordsOfTheOpenConversation(app).join(u'\n').toStdString();
}

// Whether the service lists the account's worker enabled, and for which
// connection.
struct RoadWorkerRecord {
  bool enabled = false;
  QString connection;
};
RoadWorkerRecord workerAtTheService(StandInService& service, const QString& root) {
  const QString worker = LocalWorkerIdentity::load(root);
  for (const QJsonValue& entry : service.control("GET", QStringLiteral("/__control/native")).value("workers").toArray())
    if (entry.toObject().value("id").toString() == worker)
      return {entry.toObject().value("enabled").toBool(), entry.toObject().value("grant_id").toString()};
  return {};
}

int connectionRequests(StandInService& service) {
  int count = 0;
  for (const QJsonValue& entry : service.log())
    count += entry.toObject().value("method").toString() == QStringLiteral("POST") &&
             entry.toObject().value("path").toString() == QStringLiteral("/api/native/connection");
  return count;
}

// The connection request met by a passing fault: asked again at once (1, 2,
// 4 s apart), and when a whole pass's asking gives out, the pass runs again
// by itself 30 s later; the agent connects and the worker is registered for
// the connection it holds, with no owner action. What the status says
// meanwhile is never the service's raw text.
TEST(AppStateRoad, AConnectionRequestMetByAPassingFaultConnectsByItself) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  const std::optional<double> timeout = VezivudConnection::mintingTimeout;
  VezivudConnection::mintingTimeout = 1.0;  // a hang is met within a second
  const QJsonObject scripted{{"status", 500}, {"body", QJsonObject{{"error", "scripted"}}}};
  struct Row {
    const char* name;
    QJsonObject action;
    int times;
    int requests;       // connection requests in all
    bool passAgain;     // the first pass gave out, a second one connected
  };
  const Row rows[] = {
      {"a 500", scripted, 1, 2, false},
      {"a 503", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Busy."}}}}, 1, 2, false},
      {"a lost reply", QJsonObject{{"drop", true}}, 1, 2, false},
      {"a hang past its time-out", QJsonObject{{"hang", true}}, 1, 2, false},
      {"the service failing a whole pass", scripted, 4, 5, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandInService service;
    StandInModel model;
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(model.started());
    ManualClock clock;
    // Before the chain: its quit still reports statuses.
    QStringList shown;
    testing::LocalAgentChain chain(service, model, std::nullopt, false, &clock);
    ASSERT_NO_FATAL_FAILURE(chain.signInAndConfigure());
    AppState& app = chain.state();
    app.setWorkerEnabled(true);
    QObject::connect(&app, &AppState::changed, &app, [&](AppState::Field) {
      if (shown.isEmpty() || shown.last() != app.agentStatus()) shown.append(app.agentStatus());
    });
    QJsonObject failing{{"method", "POST"}, {"path", "/api/native/connection"}, {"action", row.action}};
    failing.insert("times", row.times);
    service.setFaults(QJsonArray{failing});
    service.clearLog();
    spawn(app.connectAgent(std::nullopt));
    // Each wait of the state's clock passes as soon as something sleeps on it.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          if (clock.sleeperCount() > 0) clock.advance(std::chrono::milliseconds(500));
          return app.agentConnected() && !app.agentConnecting();
        },
        120000))
        << shown.join(u'|').toStdString();
    EXPECT_EQ(app.agentStatus(), QStringLiteral("Ready"));
    EXPECT_EQ(connectionRequests(service), row.requests);
    EXPECT_EQ(shown.contains(AppState::serviceUnreachableText), row.passAgain) << shown.join(u'|').toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("scripted"))) << shown.join(u'|').toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("The network connection was lost."))) << shown.join(u'|').toStdString();
    const RoadWorkerRecord worker = workerAtTheService(service, AgentRuntime::accountDirectory(app.account()));
    EXPECT_TRUE(worker.enabled);
    EXPECT_EQ(std::optional<QString>(worker.connection), app.mcp().verifiedConnectionID());
  }
  VezivudConnection::mintingTimeout = timeout;
}

// A claim the service refuses (409) ends the claim loop while the agent
// stays connected: the service's words are shown beside Retry, the switch
// stays on as the service still lists the worker enabled, and Retry connects
// again and claims the chat queued meanwhile.
TEST(AppStateRoad, ARefusedClaimOffersRetryWhileTheServiceListsTheWorkerEnabled) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start(true));
  StandInService& service = road.service;
  AppState& app = road.chain->state();
  const QStringList& ended = road.chain->ended();
  service.setFaults(QJsonArray{QJsonObject{
      {"path", "/mcp"}, {"tool_name", "vezivud_claim_task"},
      {"action", QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "This worker is claimed elsewhere."}}}}}}});
  app.setWorkerEnabled(true);
  ASSERT_TRUE(testing::waitUntil([&] { return app.agentQueueStopped(); }, 60000)) << app.agentStatus().toStdString();
  EXPECT_TRUE(app.agentStatus().contains(QStringLiteral("This worker is claimed elsewhere."))) << app.agentStatus().toStdString();
  EXPECT_TRUE(app.agentConnected());
  EXPECT_TRUE(app.workerEnabled());
  EXPECT_FALSE(app.executor().hasQueue());
  EXPECT_TRUE(workerAtTheService(service, AgentRuntime::accountDirectory(app.account())).enabled);

  const QString id = enqueueChat(service, app.account(), QStringLiteral("Are you there?"));
  runSync(app.connectAgent(std::nullopt), std::chrono::seconds(60));
  ASSERT_TRUE(app.agentConnected()) << app.agentStatus().toStdString();
  EXPECT_FALSE(app.agentQueueStopped());
  ASSERT_TRUE(testing::waitUntil([&] { return ended.contains(id); }, 90000)) << app.agentStatus().toStdString();
  const QJsonObject saved = service.control("GET", QStringLiteral("/__control/executions/") + id);
  EXPECT_EQ(saved.value("result").toObject().value("result").toString(), QStringLiteral("You said: Are you there?"));
  EXPECT_TRUE(app.workerEnabled());
}

// A restart after a kill, the killed run's volume still attached and its
// daemon hung: the connect's look at the volume gets no answer within its
// bound, the hung daemon is ended and the volume attached afresh, and the
// connect runs again by itself once that is done: the agent connects
// (minting once) and answers a queued chat, with no owner action.
TEST(AppStateRoad, ARestartWithTheVolumeDaemonHungConnectsOnceTheVolumeIsAttachedAgain) {
  if (!testing::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  const RoadDataFolder data;
  StandInService service;
  StandInModel model;
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(model.started());
  std::optional<testing::LocalAgentChain::Kept> kept;
  QString mount;
  ASSERT_NO_FATAL_FAILURE(runAndKill(service, model, kept, mount));
  ASSERT_TRUE(WorkspaceVolumeStore::isMounted(mount));
  testing::StoppedVolumeDaemon stopped(mount);
  ASSERT_TRUE(stopped.stopped());
  service.clearLog();

  QStringList shown;  // before the chain: its quit still reports statuses
  testing::LocalAgentChain restarted(service, model, kept, true);
  AppState& app = restarted.state();
  const QStringList& ended = restarted.ended();
  QObject::connect(&app, &AppState::changed, &app, [&](AppState::Field) {
    if (shown.isEmpty() || shown.last() != app.agentStatus()) shown.append(app.agentStatus());
  });
  runSync(app.restore(), std::chrono::seconds(60));
  ASSERT_TRUE(app.authenticated()) << testing::noticesText(app.notices()).toStdString();
  ASSERT_TRUE(testing::waitUntil([&] { return app.agentConnected() && !app.agentConnecting(); }, 120000))
      << shown.join(u'|').toStdString();
  EXPECT_TRUE(stopped.ended(0));
  EXPECT_EQ(connectionRequests(service), 1);
  EXPECT_EQ(app.config().workspace, mount);
  EXPECT_TRUE(shown.contains(AppState::reattachingText)) << shown.join(u'|').toStdString();
  for (const QString& status : shown) EXPECT_FALSE(status.contains(QStringLiteral("try the command"))) << status.toStdString();
  EXPECT_EQ(app.agentStatus(), QStringLiteral("Ready"));
  const QString id = enqueueChat(service, app.account(), QStringLiteral("Back again?"));
  ASSERT_TRUE(testing::waitUntil([&] { return ended.contains(id); }, 90000)) << app.agentStatus().toStdString();
  const QJsonObject saved = service.control("GET", QStringLiteral("/__control/executions/") + id);
  EXPECT_EQ(saved.value("result").toObject().value("result").toString(), QStringLiteral("You said: Back again?"));
}

}  // namespace
}  // namespace sylvarin
