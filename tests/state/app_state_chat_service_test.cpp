// The chat operations of AppState against the stand-in service over TLS on
// loopback: the list and its pins, opening, every road of a send with its
// exact body, the refusals, retries after a lost reply, settlement while the
// owner moves on, deletion behind its receipt and the hand-over to this
// computer's worker. The local worker registration is the real one; only the
// executor and the tool connection are recording stand-ins.
#include "app_state_test_support.h"
#include "support/held_files.h"
#include "chat/chat_attachments.h"
#include "chat/chat_drafts.h"
#include "chat/pending_message_file.h"
#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "memory_credential_store.h"
#include "platform/grapheme_count.h"
#include "platform/held_file.h"
#include "platform/private_file.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "stand_in_service.h"
#include "support/setup_writes.h"
#include "support/notice_text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace sylvarin {
namespace {

using testing::MemoryCredentialStore;
using testing::Recorder;
using testing::SetupWrites;
using testing::StandInService;
using testing::waitUntil;

QStringList sortedKeys(const QJsonObject& object) {
  QStringList keys = object.keys();
  keys.sort();
  return keys;
}

// The signed-in state with a verified tool connection minted at the service,
// the agent shown as connected and the real local worker registration.
class ChatRig {
 public:
  explicit ChatRig(StandInService& service) : service_(service) {
    cloud = service.makeCloud(keyring.store());
    defaults = std::make_unique<UserDefaults>(testing::makePrivateDirectory(QStringLiteral("prefs")) +
                                              QStringLiteral("/preferences.json"));
    AppState::Makers makers;
    auto r = recorder;
    makers.mcp = [r] { return std::make_unique<testing::RecordingConnection>(r); };
    ManualClock* manual = &clock;
    makers.desktop = [manual](Cloud* root) { return std::make_unique<DesktopWorker>(root, *manual); };
    makers.executor = [r](VozaExecutionRuntime*, VezivudConnection*, Cloud*) {
      return std::make_unique<testing::RecordingExecutor>(r);
    };
    makers.audio = [r] { return std::make_unique<testing::RecordingAudio>(r); };
    makers.clock = &clock;
    makers.chatBoundary = [this](const QString& step) {
      boundaries.append(step);
      if (onBoundary) onBoundary(step);
    };
    state = std::make_unique<AppState>(cloud.get(), std::make_unique<testing::RecordingRuntime>(r), false,
                                       defaults.get(), std::move(makers));
  }
  ~ChatRig() {
    state.reset();
    QCoreApplication::sendPostedEvents();
  }

  bool signIn() {
    runSync(state->signIn(StandInService::demoEmail, StandInService::demoPassword));
    if (!state->authenticated()) return false;
    const QJsonObject minted =
        runSync(cloud->json(QStringLiteral("/api/native/connection"), QStringLiteral("POST"),
                            QJsonObject{{"installation", randomUuidString()}}));
    recorder->verified = minted.value("connection_id").toString();
    state->setAgentConnected(true);
    return true;
  }

  // The registration the send uses (made here once, so a conversation can
  // be seeded as this worker's).
  QJsonObject worker() {
    return runSync(state->desktop().enable(state->account(), *recorder->verified, state->sessionToken()));
  }

  AppState* operator->() const { return state.get(); }

  MemoryCredentialStore keyring;
  std::shared_ptr<Cloud> cloud;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<UserDefaults> defaults;
  ManualClock clock;
  std::unique_ptr<AppState> state;
  QStringList boundaries;
  // Called at each step of a send or a deletion, after it is recorded.
  std::function<void(const QString& step)> onBoundary;

 private:
  StandInService& service_;
};

class ChatService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    // Every test starts from an empty account directory: the demo account is
    // the same in every test of this process.
    rig = std::make_unique<ChatRig>(service);
    ASSERT_TRUE(rig->signIn()) << testing::noticesText((*rig)->notices()).toStdString();
    directory = AgentRuntime::accountDirectory((*rig)->account());
    wipe();
    rig.reset();
    rig = std::make_unique<ChatRig>(service);
    ASSERT_TRUE(rig->signIn()) << testing::noticesText((*rig)->notices()).toStdString();
    service.clearLog();
  }
  void TearDown() override {
    rig.reset();
    wipe();
  }

  void wipe() {
    for (const char* name : {"pending-message.json", "chat-drafts.json", "pending-chat-deletes.json"})
      QFile::remove(directory + QLatin1Char('/') + QLatin1String(name));
    QDir(directory + QStringLiteral("/ChatAttachments")).removeRecursively();
  }

  AppState& app() { return *rig->state; }

  // A conversation at the service.
  QString conversation(QJsonObject seed, QString id = randomUuidString()) {
    seed.insert("account_id", app().account());
    if (!seed.contains("task")) seed.insert("task", "Look at the figures.");
    service.control("PUT", QStringLiteral("/__control/chat/conversations/") + id, seed);
    return id;
  }
  QJsonObject stored(const QString& id) {
    return service.control("GET", QStringLiteral("/__control/chat/conversations/") + id);
  }

  // The logged requests with this method whose path starts with `prefix`.
  QList<QJsonObject> requests(const QString& method, const QString& prefix) {
    QList<QJsonObject> out;
    for (const QJsonValue& entry : service.log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == method && e.value("path").toString().startsWith(prefix)) out.append(e);
    }
    return out;
  }
  static QJsonObject body(const QJsonObject& entry) {
    return QJsonDocument::fromJson(entry.value("body").toString().toUtf8()).object();
  }

  void open(const QString& id) {
    runSync(app().openChat(id, std::nullopt, true));
    ASSERT_EQ(app().selectedChatID(), id);
    ASSERT_TRUE(app().conversation()) << testing::noticesText(app().notices()).toStdString();
  }

  void send(const QString& text) {
    app().setChatInput(text);
    runSync(app().sendChat(std::nullopt));
  }

  bool receiptOnDisk() const { return QFile::exists(directory + QStringLiteral("/pending-message.json")); }

  // Starts a send the test does not wait for; the flag is set once it has
  // ended, the reads after it included.
  std::shared_ptr<bool> startSend() {
    auto ended = std::make_shared<bool>(false);
    spawn([](AppState* state, std::shared_ptr<bool> ended) -> QCoro::Task<> {
      QCoro::Task<> sending = state->sendChat(std::nullopt);
      co_await std::move(sending);
      *ended = true;
    }(&app(), ended));
    return ended;
  }

  // Lets the rig's clock pass a second at a time, whenever something waits
  // on it, until `done` holds: a retry's waits pass without the test
  // depending on how fast anything runs.
  bool passWaitsUntil(const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          if (done()) return true;
          if (rig->clock.sleeperCount() > 0) rig->clock.advance(std::chrono::seconds(1));
          return false;
        },
        60000);
  }

  // A fresh sign-in with `faults` scripted first.
  void signInAgainWith(const QJsonArray& faults) {
    rig.reset();
    service.setFaults(faults);
    service.clearLog();
    rig = std::make_unique<ChatRig>(service);
    ASSERT_TRUE(rig->signIn()) << testing::noticesText((*rig)->notices()).toStdString();
  }

  StandInService service;
  std::unique_ptr<ChatRig> rig;
  QString directory;
};

// --- The list and opening --------------------------------------------------

TEST_F(ChatService, TheListShowsTheDemoConversationsAndPinsMergeByRevision) {
  runSync(app().refreshChats());
  ASSERT_EQ(app().chats().size(), 6) << testing::noticesText(app().notices()).toStdString();
  int pinned = 0;
  for (const CloudRecord& row : app().chats()) pinned += row.fields.value("pinned").toBool() ? 1 : 0;
  EXPECT_EQ(pinned, 1);

  // A row without "pinned" is pinned by the first click.
  CloudRecord target = app().chats().first();
  const QString id = target.id();
  service.control("PATCH", QStringLiteral("/__control/chat/conversations/") + id, QJsonObject{{"pinned", false}});
  QList<CloudRecord> rows = app().chats();
  rows.first().fields.remove("pinned");
  app().setChats(rows);
  service.clearLog();
  runSync(app().pinChat(id, std::nullopt));
  const auto patches = requests("PATCH", "/api/agents/" + id + "/pin");
  ASSERT_EQ(patches.size(), 1);
  EXPECT_EQ(body(patches[0]), (QJsonObject{{"pinned", true}, {"revision", 0}}));
  EXPECT_TRUE(app().chats().first().fields.value("pinned").toBool());
  EXPECT_EQ(app().chats().first().fields.value("navigation_revision").toInt(), 1);
  EXPECT_TRUE(app().chatNavigationBusy().isEmpty());

  // A second click while the first is in flight sends nothing.
  service.setFaults(QJsonArray{QJsonObject{{"method", "PATCH"}, {"path", "/api/agents/" + id + "/pin"},
                                           {"action", QJsonObject{{"hold", true}}}}});
  service.clearLog();
  spawn(app().pinChat(id, std::nullopt));
  ASSERT_TRUE(waitUntil([&] { return app().chatNavigationBusy().contains(id); }));
  runSync(app().pinChat(id, std::nullopt));
  ASSERT_TRUE(waitUntil([&] { return requests("PATCH", "/api/agents/").size() == 1; }));
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return app().chatNavigationBusy().isEmpty(); }));
  EXPECT_EQ(requests("PATCH", "/api/agents/").size(), 1);
  EXPECT_FALSE(app().chats().first().fields.value("pinned").toBool());

  // A refused pin shows the service's text and reads the list again.
  service.setFaults(QJsonArray{QJsonObject{
      {"path", "/api/agents/" + id + "/pin"},
      {"action", QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "This conversation changed. Reload it."}}}}}}});
  service.clearLog();
  runSync(app().pinChat(id, std::nullopt));
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(app().page())), QStringLiteral("This conversation changed. Reload it."));
  EXPECT_EQ(requests("GET", "/api/agents/history").size(), 1);

  // The list is read page by page; a service that repeats its cursor fails
  // the read and the list stays as it was.
  const QList<CloudRecord> held = app().chats();
  service.control("PUT", "/__control/chat/settings", QJsonObject{{"history_page_size", 2}});
  runSync(app().refreshChats());
  EXPECT_EQ(app().chats().size(), 6);
  service.control("PUT", "/__control/chat/settings", QJsonObject{{"repeat_cursor", true}});
  app().setNotices({});
  runSync(app().refreshChats());
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::program()), QStringLiteral("Conversation history changed. Reload it."));
  EXPECT_EQ(app().chats().size(), held.size());

  // An id that is not a UUID never reaches a path.
  rows = app().chats();
  rows.first().fields.insert("id", "../clients/" + id);
  app().setChats(rows);
  service.clearLog();
  runSync(app().pinChat("../clients/" + id, std::nullopt));
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(app().page())), QStringLiteral("Invalid conversation."));
  EXPECT_TRUE(requests("PATCH", "/api/").isEmpty());
}

TEST_F(ChatService, OpeningShowsMessagesFilesAndQuestionAndOnlyTheLatestOpenApplies) {
  runSync(app().refreshChats());
  QString asking;
  QString filed;
  for (const CloudRecord& row : app().chats()) {
    if (row["title"] == QLatin1String("Sofia partner visit")) asking = row.id();
    if (row["title"] == QLatin1String("Price list comparison")) filed = row.id();
  }
  ASSERT_FALSE(asking.isEmpty());
  ASSERT_FALSE(filed.isEmpty());

  open(filed);
  EXPECT_EQ(app().conversation()->files.size(), 2);
  ASSERT_FALSE(app().chatMessages().isEmpty());
  EXPECT_EQ(app().chatMessages().first().role, QStringLiteral("You"));
  EXPECT_EQ(app().chatMessages().last().text, QStringLiteral("Prices rose by 4% on average; shipping stayed the same."));

  // The composer's text stays with the conversation it was typed in.
  app().setChatInput("a thought about prices");
  service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/agents/" + filed},
                                           {"action", QJsonObject{{"hold", true}}}}});
  service.clearLog();
  spawn(app().openChat(filed, std::nullopt, true));
  ASSERT_TRUE(waitUntil([&] { return requests("GET", "/api/agents/" + filed).size() == 1; }));
  runSync(app().openChat(asking, std::nullopt, true));
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return requests("GET", "/api/native/agents/" + filed).size() == 1; }));
  QCoreApplication::processEvents();
  ASSERT_TRUE(app().conversation());
  EXPECT_EQ(app().selectedChatID(), asking);
  EXPECT_EQ(app().conversation()->job.id(), asking);
  EXPECT_TRUE(app().conversation()->projection.value("question").toObject().value("options").isArray());
  EXPECT_EQ(app().chatDrafts().value(filed), QStringLiteral("a thought about prices"));
  EXPECT_EQ(app().chatInput(), QString());
  runSync(app().openChat(filed, std::nullopt, true));
  EXPECT_EQ(app().chatInput(), QStringLiteral("a thought about prices"));

  // A caller built under an older session changes nothing.
  app().navigate(Page::Graph);
  service.clearLog();
  runSync(app().openChat(asking, QUuid::createUuid(), true));
  EXPECT_EQ(app().page(), Page::Graph);
  EXPECT_EQ(app().selectedChatID(), filed);
  EXPECT_TRUE(requests("GET", "/api/agents/").isEmpty());
}

// --- Sending ---------------------------------------------------------------

TEST_F(ChatService, EveryRoadPostsItsExactBodyAndSettles) {
  const QJsonObject worker = rig->worker();
  const QString connection = *rig->recorder->verified;
  const QJsonObject ours{{"protocol", 1}, {"connection_id", connection}, {"native_worker_id", worker.value("worker_id")},
                         {"can_transfer", true}, {"revision", "4"}};
  const QJsonObject theirs{{"protocol", 1}, {"connection_id", randomUuidString()}, {"native_worker_id", randomUuidString()},
                           {"can_transfer", true}, {"revision", "7"}};
  struct Road {
    const char* name;
    QJsonObject seed;  // empty: a new conversation
    QString path;      // with %1 for the conversation id
    QStringList keys;
  };
  const QStringList target{"connection_id", "worker_id", "worker_revision"};
  const Road roads[] = {
      {"new conversation", {}, "/api/native/agents",
       QStringList{"file_ids", "id", "task", "varrow_id"} + target},
      {"follow-up", {{"state", "running"}, {"native", ours}}, "/api/agents/%1/control",
       {"action", "file_ids", "message", "message_id"}},
      {"answer",
       {{"state", "queued"}, {"native", ours},
        {"question", QJsonObject{{"id", "q-1"}, {"message", "Which week?"}}}},
       "/api/agents/%1/answer", {"message", "message_id", "question_id", "work_id"}},
      {"resume here", {{"state", "completed"}, {"native", theirs}}, "/api/native/agents/%1/control",
       QStringList{"action", "file_ids", "message", "request_id", "revision"} + target},
      // The service takes no follow-up in any final state.
      {"resume after a failed run", {{"state", "failed"}, {"native", theirs}}, "/api/native/agents/%1/control",
       QStringList{"action", "file_ids", "message", "request_id", "revision"} + target},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    QString id;
    if (road.seed.isEmpty()) {
      app().newChat(QStringLiteral("wendrel"));
    } else {
      QJsonObject seed = road.seed;
      id = randomUuidString();
      if (seed.contains("question")) {
        QJsonObject question = seed.value("question").toObject();
        question.insert("work_id", id);
        seed.insert("question", question);
      }
      conversation(seed, id);
      open(id);
    }
    service.clearLog();
    rig->boundaries.clear();
    send(QStringLiteral("  Please check the March figures.\n"));
    ASSERT_EQ(testing::noticesText(app().notices()), QString());
    QList<QJsonObject> posts;
    for (const QJsonObject& entry : requests("POST", "/api/"))
      if (!entry.value("path").toString().startsWith("/api/native/workers")) posts.append(entry);
    ASSERT_EQ(posts.size(), 1);
    const QJsonObject sent = body(posts[0]);
    if (id.isEmpty()) id = sent.value("id").toString();
    EXPECT_EQ(posts[0].value("path").toString(), road.path.contains("%1") ? road.path.arg(id) : road.path);
    QStringList expected = road.keys;
    expected.sort();
    EXPECT_EQ(sortedKeys(sent), expected);
    const QString text = sent.contains("task") ? sent.value("task").toString() : sent.value("message").toString();
    EXPECT_EQ(text, QStringLiteral("Please check the March figures."));
    if (sent.contains("worker_id")) {
      EXPECT_EQ(sent.value("worker_id"), worker.value("worker_id"));
      EXPECT_EQ(sent.value("connection_id").toString(), connection);
    }
    if (sent.contains("revision")) {
      EXPECT_EQ(sent.value("revision"), QJsonValue("7"));
    }
    if (sent.contains("message_id")) {
      EXPECT_TRUE(isStrictUuid(sent.value("message_id").toString()));
    }
    // Settled: no receipt, an empty composer on the conversation, the worker on.
    EXPECT_FALSE(app().pendingChat());
    EXPECT_FALSE(receiptOnDisk());
    EXPECT_EQ(app().selectedChatID(), id);
    EXPECT_EQ(app().chatInput(), QString());
    EXPECT_TRUE(app().workerEnabled());
    EXPECT_FALSE(app().chatSubmitting());
    EXPECT_EQ(rig->boundaries, (QStringList{"drafts-saved", "pending-written", "replied", "accepted-written",
                                            "attachments-sent", "drafts-emptied", "receipt-removed"}));
    EXPECT_TRUE(stored(id).value("chat").toObject().value("events").toArray().size() >= (road.seed.isEmpty() ? 0 : 1));
    EXPECT_FALSE(requests("GET", "/api/agents/history").isEmpty());
  }
}

// A follow-up in a conversation of 10,000 events: the owner's message shows
// at once, its POST is the first request, and afterwards only the page after
// the ones held is read. The events shown stay, the service's copy of the
// message replaces the one shown, and nothing shows twice.
TEST_F(ChatService, AFollowUpInALongConversationShowsAtOncePostsFirstAndReadsOnlyTheNewestPage) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "4"}};
  QJsonArray events;
  for (int i = 0; i < 10000; ++i)
    events.append(QJsonObject{{"kind", "agent"}, {"source", "codex"}, {"text", QStringLiteral("Step %1.").arg(i)}});
  const QString id = conversation({{"state", "running"}, {"native", ours}, {"events", events}});
  open(id);
  const QList<ChatMessage> held = app().chatMessages();
  ASSERT_EQ(held.size(), 10001);
  const QString control = "/api/agents/" + id + "/control";
  const auto pageReads = [&](bool afterPost) {
    int pages = 0;
    bool posted = false;
    for (const QJsonValue& entry : service.log()) {
      const QJsonObject e = entry.toObject();
      const QString path = e.value("path").toString();
      if (e.value("method") == "POST" && path == control) posted = true;
      if (e.value("method") == "GET" && path.startsWith("/api/agents/" + id) && posted == afterPost) ++pages;
    }
    return pages;
  };
  service.clearLog();
  service.setFaults(QJsonArray{QJsonObject{{"method", "POST"}, {"path", control}, {"action", QJsonObject{{"hold", true}}}}});
  const QString text = QStringLiteral("And the April figures?");
  app().setChatInput(text);
  const auto sent = startSend();
  // Shown before any request has gone, the conversation as it was above it.
  ASSERT_EQ(app().chatMessages().size(), held.size() + 1);
  EXPECT_EQ(app().chatMessages().mid(0, held.size()), held);
  EXPECT_EQ(app().chatMessages().last().role, QStringLiteral("You"));
  EXPECT_EQ(app().chatMessages().last().text, text);
  EXPECT_TRUE(requests("GET", "/api/agents/" + id).isEmpty());
  ASSERT_TRUE(waitUntil([&] { return requests("POST", control).size() == 1; }));
  EXPECT_EQ(pageReads(false), 0) << "no page before the message went";
  EXPECT_EQ(app().chatMessages().last().text, text);
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return *sent; }));
  EXPECT_FALSE(app().chatSubmitting());
  ASSERT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(pageReads(false), 0);
  EXPECT_EQ(pageReads(true), 1) << "the newest page only";
  EXPECT_EQ(requests("GET", "/api/native/agents/" + id).size(), 1);

  const QList<ChatMessage> shown = app().chatMessages();
  ASSERT_EQ(shown.size(), held.size() + 1);
  EXPECT_EQ(shown.mid(0, held.size()), held);
  EXPECT_EQ(shown.last().role, QStringLiteral("You"));
  EXPECT_EQ(shown.last().text, text);
  EXPECT_FALSE(shown.last().id.contains(":sending:")) << "the service's copy";
  QSet<QString> ids;
  for (const ChatMessage& m : shown) ids.insert(m.id);
  EXPECT_EQ(ids.size(), shown.size());
  EXPECT_EQ(app().conversation()->messages, shown);
  EXPECT_FALSE(app().pendingChat());
  EXPECT_EQ(app().chatInput(), QString());
}

// A read of the open conversation already out when a follow-up is accepted
// is not overlapped: the send's read waits for it and goes after it, so that
// the newest lands last and shows the message once. The send itself has
// ended meanwhile: the service has the message.
TEST_F(ChatService, AFollowUpsReadWaitsForTheReadInFlight) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "4"}};
  const QString id = conversation({{"state", "running"}, {"native", ours}});
  open(id);
  const QString page = "/api/agents/" + id;
  service.clearLog();
  service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", page}, {"action", QJsonObject{{"hold", true}}}}});
  // The local run's output asks for a read; it stays out.
  app().executor().output(id, QStringLiteral("working"));
  ASSERT_TRUE(waitUntil([&] { return requests("GET", page).size() == 1; }));
  const QString text = QStringLiteral("Also the May figures.");
  app().setChatInput(text);
  const auto sent = startSend();
  ASSERT_TRUE(waitUntil([&] { return rig->boundaries.contains("receipt-removed"); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(requests("GET", page).size(), 1) << "no second read beside the first";
  EXPECT_FALSE(app().chatSubmitting()) << "the send has ended; its read waits";
  EXPECT_FALSE(*sent);
  EXPECT_EQ(app().chatMessages().last().text, text);
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return *sent; }));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(requests("GET", page).size(), 2);
  int mine = 0;
  for (const ChatMessage& m : app().chatMessages()) mine += m.text == text ? 1 : 0;
  EXPECT_EQ(mine, 1);
  EXPECT_FALSE(app().chatMessages().last().id.contains(":sending:"));
}

// The texts shown, once the conversation's reads have landed: none while a
// message still shows as sent or the agent's reply as it streams.
std::optional<QStringList> settledTexts(const AppState& state) {
  QStringList texts;
  for (const ChatMessage& m : state.displayedChatMessages()) {
    if (m.id.contains(QStringLiteral(":sending:")) || m.id.endsWith(QStringLiteral(":live-reply"))) return std::nullopt;
    texts.append(m.text);
  }
  return texts;
}

std::string unsettled(const AppState& state) {
  QStringList shown;
  for (const ChatMessage& m : state.displayedChatMessages()) shown.append(m.id.section(':', 1) + '|' + m.text);
  return shown.join(QStringLiteral(" / ")).toStdString();
}

// Two follow-ups, each answered by the agent here: every message shows
// once, each reply after the question it answers, and the service keeps an
// answer with its own time and its own place in the conversation's sequence.
TEST_F(ChatService, TwoFollowUpsShowEachMessageOnceAndEachReplyAfterItsQuestion) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  const QString id = conversation({{"state", "completed"}, {"native", ours}, {"result", "First answer."}});
  open(id);
  QStringList expected{QStringLiteral("Look at the figures."), QStringLiteral("First answer.")};
  EXPECT_EQ(settledTexts(app()), expected);
  const QString page = "/api/agents/" + id + "?conversation=1";
  const QJsonObject first = runSync(rig->cloud->json(page));
  const std::pair<QString, QString> turns[] = {{"A: the second follow-up zebra?", "You said: Second follow-up zebra"},
                                               {"B: and the third?", "You said: the third"}};
  for (const auto& [question, answer] : turns) {
    send(question);
    ASSERT_EQ(testing::noticesText(app().notices()), QString());
    expected.append(question);
    ASSERT_TRUE(waitUntil([&] { return settledTexts(app()) == expected; })) << unsettled(app());
    // The run here: it begins, streams its reply and ends; the service has
    // the answer first.
    app().executor().began(id);
    app().executor().preview(id, answer);
    service.control("PATCH", QStringLiteral("/__control/chat/conversations/") + id,
                    QJsonObject{{"state", "completed"}, {"result", answer}});
    app().executor().ended(id);
    expected.append(answer);
    ASSERT_TRUE(waitUntil([&] { return settledTexts(app()) == expected; })) << unsettled(app());
    EXPECT_EQ(testing::noticesText(app().notices()), QString());
  }
  QSet<QString> ids;
  for (const ChatMessage& m : app().chatMessages()) ids.insert(m.id);
  EXPECT_EQ(ids.size(), expected.size());

  // The answers kept at the service carry the time and place they had as
  // the job's result, after their question and before the next one.
  const QJsonObject now = runSync(rig->cloud->json(page));
  const QJsonArray kept = now.value("results").toArray();
  ASSERT_EQ(kept.size(), 2);
  EXPECT_EQ(kept[0]["text"], QJsonValue("First answer."));
  EXPECT_EQ(kept[0]["result_seq"], first.value("result_seq"));
  EXPECT_GE(kept[0]["result_seq"].toInt(), 1);
  EXPECT_EQ(kept[0]["created_at"], first.value("job")["updated_at"]);
  QMap<QString, int> seqOf;
  QMap<QString, double> timeOf;
  for (const QJsonValue& event : now.value("events").toArray()) {
    seqOf.insert(event["text"].toString(), event["seq"].toInt());
    timeOf.insert(event["text"].toString(), event["created_at"].toDouble());
  }
  EXPECT_LT(kept[0]["result_seq"].toInt(), seqOf.value(turns[0].first));
  EXPECT_EQ(kept[1]["text"], QJsonValue(turns[0].second));
  EXPECT_GT(kept[1]["result_seq"].toInt(), seqOf.value(turns[0].first));
  EXPECT_LT(kept[1]["result_seq"].toInt(), seqOf.value(turns[1].first));
  EXPECT_GE(kept[1]["created_at"].toDouble(), timeOf.value(turns[0].first));
  EXPECT_LE(kept[1]["created_at"].toDouble(), timeOf.value(turns[1].first));
  EXPECT_GT(now.value("result_seq").toInt(), seqOf.value(turns[1].first));
  // Read whole, the conversation is what the reads after each message made.
  const Conversation whole = runSync(app().conversations().read(id, std::nullopt));
  EXPECT_EQ(whole.messages, app().chatMessages());
}

// The end of a run in a conversation of 10,000 events reads only what came
// since the pages held, not the whole conversation again.
TEST_F(ChatService, AReplyInALongConversationReadsOnlyItsNewestPage) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  QJsonArray events;
  for (int i = 0; i < 10000; ++i)
    events.append(QJsonObject{{"kind", "agent"}, {"source", "codex"}, {"text", QStringLiteral("Step %1.").arg(i)}});
  const QString id = conversation({{"state", "completed"}, {"native", ours}, {"events", events}, {"result", "Done."}});
  open(id);
  ASSERT_EQ(app().chatMessages().size(), 10002);
  const QString question = QStringLiteral("And the April figures?");
  send(question);
  ASSERT_EQ(testing::noticesText(app().notices()), QString());
  ASSERT_TRUE(waitUntil([&] { return settledTexts(app()) && settledTexts(app())->last() == question; }));
  ASSERT_TRUE(waitUntil([&] { return !requests("GET", "/api/agents/history").isEmpty(); }));
  QCoreApplication::processEvents();
  service.clearLog();

  const QString answer = QStringLiteral("April was a good month.");
  app().executor().began(id);
  service.control("PATCH", QStringLiteral("/__control/chat/conversations/") + id,
                  QJsonObject{{"state", "completed"}, {"result", answer}});
  app().executor().ended(id);
  ASSERT_TRUE(waitUntil([&] { return settledTexts(app()) && settledTexts(app())->last() == answer; }));
  ASSERT_TRUE(waitUntil([&] { return !requests("GET", "/api/agents/history").isEmpty(); }));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  const QStringList shown = *settledTexts(app());
  ASSERT_EQ(shown.size(), 10004);
  EXPECT_EQ(shown.mid(10000), (QStringList{"Step 9999.", "Done.", question, answer}));
  // One page of the conversation, its native record and the list's newest
  // page: every GET the reply cost.
  EXPECT_EQ(requests("GET", "/api/agents/" + id).size(), 1);
  EXPECT_EQ(requests("GET", "/api/native/agents/" + id).size(), 1);
  EXPECT_EQ(requests("GET", "/api/agents/history").size(), 1);
  EXPECT_EQ(requests("GET", "/").size(), 3);
}

TEST_F(ChatService, RefusalsShowTheirTextAndPostNothing) {
  const QJsonObject worker = rig->worker();
  const QJsonObject theirs{{"protocol", 1}, {"connection_id", randomUuidString()},
                           {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  const QJsonObject stuck{{"protocol", 1}, {"can_transfer", false}, {"revision", "1"}};
  struct Refusal {
    const char* name;
    QJsonObject seed;
    QString text;
  };
  const Refusal refusals[] = {
      {"no native record", {{"state", "running"}}, "Start a new local conversation to continue this saved task."},
      {"a legacy record", {{"state", "running"}, {"native", QJsonObject{{"protocol", 1}, {"legacy", true}}}},
       "Start a new local conversation to continue this saved task."},
      {"finished and not transferable", {{"state", "completed"}, {"native", stuck}},
       "Open the original workflow for this conversation."},
      {"revision not a string", {{"state", "terminated"}, {"native", QJsonObject{{"protocol", 1}, {"can_transfer", true}, {"revision", 3}}}},
       "Open the original workflow for this conversation."},
      {"another connection's run", {{"state", "running"}, {"native", theirs}},
       "Run this queued conversation locally before replying, or wait for its current agent to finish."},
      {"a preparation",
       {{"state", "completed"}, {"native", QJsonObject{{"protocol", 1}, {"workflow", "today_preparation"}}}},
       "Open the original task to review or refresh its preparation."},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const QString id = conversation(refusal.seed);
    open(id);
    service.clearLog();
    app().setNotices({});
    send("A reply.");
    EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), refusal.text);
    EXPECT_TRUE(requests("POST", "/api/agents").isEmpty());
    EXPECT_TRUE(requests("POST", "/api/native/agents").isEmpty());
    EXPECT_FALSE(receiptOnDisk());
    EXPECT_FALSE(app().chatSubmitting());
    EXPECT_EQ(app().chatInput(), QStringLiteral("A reply."));
    app().setChatInput(QString());
  }

  // Message length in characters as the owner sees them.
  app().newChat(QStringLiteral("wendrel"));
  app().setNotices({});
  service.clearLog();
  const QString accented = QString(2001, 'e').replace("e", "e\u0301");
  send(accented);
  EXPECT_TRUE(requests("POST", "/api/native/agents").isEmpty());
  // Refused with its reason, never dropped in silence.
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Reduce the message to 2,000 characters before sending it."));
  EXPECT_EQ(app().chatInput(), accented);
  EXPECT_FALSE(app().pendingChat());
  send(QString(2000, 'e').replace("e", "e\u0301"));
  EXPECT_EQ(requests("POST", "/api/native/agents").size(), 1) << testing::noticesText(app().notices()).toStdString();

  // Without the agent: the settings page, and the status line says why.
  app().newChat(QStringLiteral("wendrel"));
  app().setAgentConnected(false);
  service.clearLog();
  send("Hello");
  EXPECT_EQ(app().page(), Page::Settings);
  EXPECT_EQ(app().agentStatus(), QStringLiteral("AI is unavailable. Retry in Settings."));
  EXPECT_TRUE(requests("POST", "/api/").isEmpty());
}

TEST_F(ChatService, ALostReplyIsRetriedWithTheSameRequestAndCreatesOneConversation) {
  app().newChat(QStringLiteral("wendrel"));
  // The network layer resends a request whose connection closed without a
  // reply on its own: every copy loses its reply.
  service.setFaults(QJsonArray{QJsonObject{{"method", "POST"}, {"path", "/api/native/agents"}, {"times", 0},
                                           {"action", QJsonObject{{"drop", true}}}}});
  send("Plan the week.");
  service.setFaults({});
  EXPECT_FALSE(testing::noticesText(app().notices()).isEmpty());
  ASSERT_TRUE(app().pendingChat());
  ASSERT_TRUE(receiptOnDisk());
  const QByteArray saved = PrivateFile::read(directory + "/pending-message.json", 1 << 20).bytes;
  EXPECT_EQ(QJsonDocument::fromJson(saved).object().value("phase").toString(), QStringLiteral("pending"));

  // A changed text, another conversation or a new chat is refused; the
  // receipt stays as written.
  app().setChatInput("Plan the month.");
  runSync(app().sendChat(std::nullopt));
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Retry the pending message before sending another."));
  EXPECT_EQ(PrivateFile::read(directory + "/pending-message.json", 1 << 20).bytes, saved);
  const QString other = conversation({{"state", "completed"}});
  open(other);
  send("Plan the week.");
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Return to the pending conversation before retrying its message."));

  // The new conversation has no row yet: New chat is the way back to it,
  // with the pending text in its composer, and the exact retry settles it.
  const QString id = app().pendingChat()->id;
  app().setNotices({});
  app().setChatInput("Something else for the other one.");
  app().newChat(QStringLiteral("wendrel"));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(app().selectedChatID(), std::nullopt);
  EXPECT_EQ(app().page(), Page::Chat);
  EXPECT_EQ(app().chatInput(), QStringLiteral("Plan the week."));
  EXPECT_EQ(app().chatDrafts().value(other), QStringLiteral("Something else for the other one."));
  EXPECT_EQ(PrivateFile::read(directory + "/pending-message.json", 1 << 20).bytes, saved);
  runSync(app().sendChat(std::nullopt));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_FALSE(app().pendingChat());
  EXPECT_FALSE(receiptOnDisk());
  const auto posts = requests("POST", "/api/native/agents");
  ASSERT_GE(posts.size(), 2);
  for (const QJsonObject& post : posts) {
    QJsonObject first = body(posts.first());
    QJsonObject later = body(post);
    first.remove("worker_revision");
    later.remove("worker_revision");
    EXPECT_EQ(first, later);
  }
  int created = 0;
  for (const QJsonValue& c : service.control("GET", "/__control/chat").value("conversations").toArray())
    created += c.toString() == id ? 1 : 0;
  EXPECT_EQ(created, 1);
  EXPECT_EQ(stored(id).value("chat").toObject().value("task").toString(), QStringLiteral("Plan the week."));
}

// The service's definitive no (a 4xx other than 401, 408 and 429) is
// certain: the message is settled as refused, its text goes back to where it
// was typed and the owner goes on. A 5xx answer, a timeout, a throttle or a
// lost connection leave delivery unknown: the message stays pending.
TEST_F(ChatService, ADefinitiveRefusalSettlesThePendingMessageAndAnUncertainOneStays) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  struct Row {
    const char* name;
    int status;  // 0: the connection drops
    const char* text;
    bool settles;
  };
  const Row rows[] = {
      {"409 conversation ended", 409, "This conversation has ended.", true},
      {"409 worker on another connection", 409, "This local worker is on another connection.", true},
      {"400", 400, "The message is not valid.", true},
      {"403", 403, "This conversation belongs to another account.", true},
      {"404", 404, "No such conversation.", true},
      {"422", 422, "The message could not be taken.", true},
      {"408 timeout", 408, "The request timed out.", false},
      {"429 throttled", 429, "Too many requests.", false},
      {"500", 500, "Internal error.", false},
      {"503", 503, "Unavailable.", false},
      {"lost connection", 0, nullptr, false},
  };
  for (const bool fresh : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (fresh ? " (new conversation)" : " (follow-up)"));
      QString id;
      QString path = QStringLiteral("/api/native/agents");
      if (fresh) {
        app().newChat(QStringLiteral("wendrel"));
      } else {
        id = conversation({{"state", "running"}, {"native", ours}});
        path = QStringLiteral("/api/agents/") + id + QStringLiteral("/control");
        open(id);
      }
      const QJsonObject action = row.status == 0
                                     ? QJsonObject{{"drop", true}}
                                     : QJsonObject{{"status", row.status}, {"body", QJsonObject{{"error", row.text}}}};
      service.setFaults(QJsonArray{QJsonObject{{"method", "POST"}, {"path", path}, {"times", 0}, {"action", action}}});
      app().setNotices({});
      rig->recorder->log.clear();
      send(QStringLiteral("Check the figures. "));
      service.setFaults({});
      EXPECT_FALSE(app().chatSubmitting());
      if (row.settles) {
        EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QString::fromUtf8(row.text));
        EXPECT_FALSE(app().pendingChat());
        EXPECT_FALSE(receiptOnDisk());
        // The untrimmed text as typed, in the composer it was typed in.
        EXPECT_EQ(app().selectedChatID(), fresh ? std::nullopt : std::optional<QString>(id));
        EXPECT_EQ(app().chatInput(), QStringLiteral("Check the figures. "));
        EXPECT_EQ(app().chatDrafts().value(fresh ? QStringLiteral("new") : id), QStringLiteral("Check the figures. "));
        // Nothing holds the owner: New chat opens, and another message goes.
        app().setNotices({});
        app().newChat(QStringLiteral("wendrel"));
        EXPECT_EQ(testing::noticesText(app().notices()), QString());
        if (!fresh) open(id);
        service.clearLog();
        send(QStringLiteral("Another message."));
        EXPECT_EQ(testing::noticesText(app().notices()), QString());
        EXPECT_FALSE(app().pendingChat());
        EXPECT_EQ(requests("POST", fresh ? "/api/native/agents" : path).size(), 1);
      } else {
        EXPECT_FALSE(testing::noticesText(app().notices()).isEmpty());
        ASSERT_TRUE(app().pendingChat());
        EXPECT_TRUE(receiptOnDisk());
        EXPECT_EQ(app().chatInput(), QStringLiteral("Check the figures. "));
        // New chat returns to a pending new conversation; a follow-up's
        // conversation has its row, and New chat waits for it.
        app().setNotices({});
        app().newChat(QStringLiteral("wendrel"));
        EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)),
                  fresh ? QString() : QStringLiteral("Retry the pending message before starting another conversation."));
        EXPECT_EQ(app().chatInput(), QStringLiteral("Check the figures. "));
        app().setNotices({});
        send(QStringLiteral("Check the figures. "));
        EXPECT_EQ(testing::noticesText(app().notices()), QString());
        EXPECT_FALSE(app().pendingChat());
        EXPECT_FALSE(receiptOnDisk());
      }
      app().setChatInput(QString());
    }
  }
}

// After a restart the pending message is put back for an exact retry; a
// refusal then settles it as well. An accepted receipt settles at sign-in
// without posting anything, whatever the service would answer.
TEST_F(ChatService, ARefusalOfARestoredMessageSettlesItAfterARestart) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  struct Row {
    const char* name;
    bool fresh;
    const char* phase;
  };
  const Row rows[] = {{"new conversation, pending", true, "pending"},
                      {"follow-up, pending", false, "pending"},
                      {"new conversation, accepted", true, "accepted"},
                      {"follow-up, accepted", false, "accepted"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString id = row.fresh ? randomUuidString() : conversation({{"state", "running"}, {"native", ours}});
    const QString path = row.fresh ? QStringLiteral("/api/native/agents") : "/api/agents/" + id + "/control";
    const QJsonObject payload =
        row.fresh ? QJsonObject{{"id", id}, {"task", "Plan the week."}, {"varrow_id", "wendrel"}, {"file_ids", QJsonArray()},
                                {"connection_id", *rig->recorder->verified}, {"worker_id", worker.value("worker_id")}}
                  : QJsonObject{{"action", "message"}, {"message", "Plan the week."}, {"message_id", randomUuidString()},
                                {"file_ids", QJsonArray()}};
    testing::onDisk(PendingMessageFile::write({id, path, payload, QStringLiteral("Plan the week."),
                                               QString::fromLatin1(row.phase), row.fresh ? QStringLiteral("new") : id,
                                               QStringLiteral("Plan the week.")},
                                              app().account()));
    service.setFaults(QJsonArray{QJsonObject{
        {"method", "POST"}, {"path", path}, {"times", 0},
        {"action", QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "This conversation has ended."}}}}}}});
    rig.reset();
    rig = std::make_unique<ChatRig>(service);
    service.clearLog();
    ASSERT_TRUE(rig->signIn());
    if (QLatin1String(row.phase) == QLatin1String("accepted")) {
      EXPECT_FALSE(app().pendingChat());
      EXPECT_FALSE(receiptOnDisk());
      EXPECT_TRUE(requests("POST", path).isEmpty());
    } else {
      EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Message delivery is unconfirmed. Retry this exact message."));
      ASSERT_TRUE(app().pendingChat());
      EXPECT_EQ(app().chatInput(), QStringLiteral("Plan the week."));
      app().setAgentConnected(true);
      runSync(app().sendChat(std::nullopt));
      EXPECT_EQ(requests("POST", path).size(), 1);
      EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("This conversation has ended."));
      EXPECT_FALSE(app().pendingChat());
      EXPECT_FALSE(receiptOnDisk());
      EXPECT_EQ(app().chatInput(), QStringLiteral("Plan the week."));
      EXPECT_EQ(app().selectedChatID(), row.fresh ? std::nullopt : std::optional<QString>(id));
      // And after another restart nothing is pending: the text waits as a draft.
      rig.reset();
      rig = std::make_unique<ChatRig>(service);
      ASSERT_TRUE(rig->signIn());
      EXPECT_FALSE(app().pendingChat());
      EXPECT_EQ(testing::noticesText(app().notices()), QString());
      EXPECT_EQ(app().chatDrafts().value(row.fresh ? QStringLiteral("new") : id), QStringLiteral("Plan the week."));
    }
    service.setFaults({});
  }
}

TEST_F(ChatService, SettlementKeepsWhatTheOwnerDidMeanwhile) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  const QString id = conversation({{"state", "running"}, {"native", ours}});
  const QString other = conversation({{"state", "completed"}});

  // Typing while the message is in flight: the new text stays and becomes
  // the conversation's draft.
  open(id);
  service.setFaults(QJsonArray{QJsonObject{{"method", "POST"}, {"path", "/api/agents/" + id + "/control"},
                                           {"action", QJsonObject{{"hold", true}}}}});
  app().setChatInput("First question.");
  const auto first = startSend();
  ASSERT_TRUE(waitUntil([&] { return requests("POST", "/api/agents/" + id + "/control").size() == 1; }));
  EXPECT_TRUE(app().chatIsWorking());
  app().setChatInput("Second question, not sent yet.");
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return *first; }));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(app().chatInput(), QStringLiteral("Second question, not sent yet."));
  EXPECT_EQ(app().chatDrafts().value(id), QStringLiteral("Second question, not sent yet."));
  EXPECT_FALSE(receiptOnDisk());

  // Opening another conversation meanwhile: it stays open.
  app().setChatInput("Third question.");
  service.setFaults(QJsonArray{QJsonObject{{"method", "POST"}, {"path", "/api/agents/" + id + "/control"},
                                           {"action", QJsonObject{{"hold", true}}}}});
  service.clearLog();
  const auto third = startSend();
  ASSERT_TRUE(waitUntil([&] { return requests("POST", "/api/agents/" + id + "/control").size() == 1; }));
  runSync(app().openChat(other, std::nullopt, true));
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return *third; }));
  EXPECT_EQ(app().selectedChatID(), other);
  EXPECT_EQ(app().chatDrafts().value(id), QString());
  EXPECT_FALSE(requests("GET", "/api/agents/history").isEmpty());
  EXPECT_EQ(stored(id).value("messages").toArray().size(), 2);
}

// A drafts file that cannot be read keeps drafts from being saved for the
// session; the composer still empties once the message was accepted, so the
// next Ctrl+Return cannot send it again.
TEST_F(ChatService, TheComposerEmptiesAfterASendWhenDraftsCannotBeSaved) {
  testing::writeFile(directory + "/chat-drafts.json", QByteArray("[1]"), 0600);
  rig.reset();
  rig = std::make_unique<ChatRig>(service);
  ASSERT_TRUE(rig->signIn());
  ASSERT_EQ(testing::noticesText(app().notices()), QStringLiteral("Saved drafts could not be read. Their file has been preserved."));
  app().setNotices({});
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  const QString id = conversation({{"state", "running"}, {"native", ours}});
  open(id);
  service.clearLog();
  send("Only once, please.");
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(requests("POST", "/api/agents/" + id + "/control").size(), 1);
  EXPECT_EQ(app().chatInput(), QString());
  EXPECT_FALSE(receiptOnDisk());
  // The damaged file is kept as it was.
  QFile file(directory + "/chat-drafts.json");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("[1]"));
  file.close();

  // Typing during the send still counts as the owner's new text.
  app().setChatInput("Sent.");
  service.setFaults(QJsonArray{QJsonObject{{"method", "POST"}, {"path", "/api/agents/" + id + "/control"},
                                           {"action", QJsonObject{{"hold", true}}}}});
  const auto sent = startSend();
  ASSERT_TRUE(waitUntil([&] { return requests("POST", "/api/agents/" + id + "/control").size() == 2; }));
  app().setChatInput("Typed meanwhile.");
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return *sent; }));
  EXPECT_EQ(app().chatInput(), QStringLiteral("Typed meanwhile."));
}

// The length limit belongs to one draft: a conversation holding more than
// 16,000 characters keeps its text and its refusal, and every other draft
// saves and sends as before.
TEST_F(ChatService, AnOverLongDraftIsRefusedAloneAndTheOthersSaveAndSend) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  const QString a = conversation({{"state", "running"}, {"native", ours}});
  const QString b = conversation({{"state", "running"}, {"native", ours}});
  const QString reduce = QStringLiteral("Reduce the draft to 16,000 characters before saving it.");
  const auto saved = [&] {
    HeldFile::flushAll();
    QFile file(directory + "/chat-drafts.json");
    if (!file.open(QIODevice::ReadOnly)) return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
  };
  open(a);
  app().setChatInput(QStringLiteral("An earlier note."));
  app().persistDraft();
  EXPECT_EQ(saved().value(a).toString(), QStringLiteral("An earlier note."));
  const QString longText = QString(16050, 'x');
  app().setChatInput(longText);
  app().persistDraft();
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), reduce);
  // The file keeps the last text of A that fitted.
  EXPECT_EQ(saved().value(a).toString(), QStringLiteral("An earlier note."));

  open(b);
  app().setChatInput(QStringLiteral("A short reply."));
  app().persistDraft();
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(saved().value(b).toString(), QStringLiteral("A short reply."));
  EXPECT_EQ(app().chatDrafts().value(a), longText);

  service.clearLog();
  send(QStringLiteral("A short reply."));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(requests("POST", "/api/agents/" + b + "/control").size(), 1);
  EXPECT_FALSE(app().pendingChat());
  EXPECT_FALSE(receiptOnDisk());

  // Back in A, its text and its refusal are there.
  open(a);
  EXPECT_EQ(app().chatInput(), longText);
  app().persistDraft();
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), reduce);
  // A new conversation can still be started.
  app().newChat(QStringLiteral("wendrel"));
  EXPECT_NE(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Retry the pending message before starting another conversation."));
  EXPECT_EQ(app().selectedChatID(), std::nullopt);
}

// The pending message exists only once its receipt is on the disk: a failure
// before that leaves nothing pending, the text in the composer and the reason
// shown, and the next message goes out as usual.
TEST_F(ChatService, AFailureBeforeTheReceiptIsWrittenLeavesNoPendingMessage) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  const QString id = conversation({{"state", "running"}, {"native", ours}});
  open(id);
  // The receipt cannot be written: a folder stands where its file goes.
  const QString receiptPath = directory + QStringLiteral("/pending-message.json");
  ASSERT_TRUE(QDir().mkpath(receiptPath));
  service.clearLog();
  send(QStringLiteral("Kept for the next try."));
  EXPECT_FALSE(testing::noticesText(app().notices()).isEmpty());
  EXPECT_FALSE(app().pendingChat());
  EXPECT_FALSE(app().chatSubmitting());
  EXPECT_EQ(app().chatInput(), QStringLiteral("Kept for the next try."));
  EXPECT_TRUE(requests("POST", "/api/agents/").isEmpty());
  ASSERT_TRUE(QDir(receiptPath).removeRecursively());

  // Nothing holds back the next message, here or in a new conversation.
  app().setNotices({});
  send(QStringLiteral("Kept for the next try."));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(requests("POST", "/api/agents/" + id + "/control").size(), 1);
  EXPECT_FALSE(app().pendingChat());
}

// The draft limit guards what the composer keeps, not a short message's
// trailing blanks.
TEST_F(ChatService, TrailingBlanksPastTheDraftLimitDoNotStopAShortMessage) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  struct Case {
    const char* name;
    QString composer;
  };
  const Case cases[] = {
      {"spaces", QStringLiteral("Short.") + QString(16100, ' ')},
      {"new lines", QStringLiteral("Short.") + QString(16100, '\n')},
      {"blanks before and after", QString(8100, ' ') + QStringLiteral("Short.") + QString(8100, '\t')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = conversation({{"state", "running"}, {"native", ours}});
    open(id);
    service.clearLog();
    app().setNotices({});
    send(c.composer);
    EXPECT_EQ(testing::noticesText(app().notices()), QString());
    const auto posts = requests("POST", "/api/agents/" + id + "/control");
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(body(posts[0]).value("message").toString(), QStringLiteral("Short."));
    EXPECT_FALSE(app().pendingChat());
  }
}

// After a send, the list is read again only as far as the message can have
// changed it: the newest page when it holds the conversation, else the
// whole list.
TEST_F(ChatService, AfterASendTheListReadsOnlyTheNewestPageWhenItHoldsTheConversation) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  const double now = double(QDateTime::currentSecsSinceEpoch());
  const QString newest = conversation({{"state", "running"}, {"native", ours}, {"created_at", now + 3600}});
  const QString oldest = conversation({{"state", "running"}, {"native", ours}, {"created_at", 1000}});
  service.control("PUT", "/__control/chat/settings", QJsonObject{{"history_page_size", 2}});
  runSync(app().refreshChats());
  const qsizetype listed = app().chats().size();
  ASSERT_EQ(listed, 8) << testing::noticesText(app().notices()).toStdString();
  const auto titleOf = [&](const QString& id) {
    for (const CloudRecord& row : app().chats())
      if (row.id() == id) return row["title"];
    return QStringLiteral("(missing)");
  };

  open(newest);
  service.control("PATCH", QStringLiteral("/__control/chat/conversations/") + newest,
                  QJsonObject{{"title", "Renamed at the service"}});
  service.clearLog();
  send(QStringLiteral("A follow-up."));
  ASSERT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(requests("GET", "/api/agents/history").size(), 1);
  EXPECT_EQ(app().chats().size(), listed);
  EXPECT_EQ(titleOf(newest), QStringLiteral("Renamed at the service"));
  EXPECT_NE(titleOf(oldest), QStringLiteral("(missing)"));

  // An older conversation is past the newest page: the whole list is read.
  open(oldest);
  service.clearLog();
  send(QStringLiteral("Another."));
  ASSERT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_EQ(requests("GET", "/api/agents/history").size(), 4);
  EXPECT_EQ(app().chats().size(), listed);
}

// One passing fault on a page of the list at sign-in: that page is asked
// again by itself, the sidebar says so meanwhile, no part of the list is
// shown as the whole one, and once the page answers the whole list is
// there, the oldest conversation with it.
TEST_F(ChatService, AListPageThatFailsAtSignInIsAskedAgainUntilTheWholeListIsThere) {
  service.control("PUT", "/__control/chat/settings", QJsonObject{{"history_page_size", 2}});
  const QString oldest = conversation({{"state", "completed"}, {"created_at", 1000}});
  conversation({{"state", "completed"}, {"created_at", 2000}});
  conversation({{"state", "completed"}, {"created_at", 3000}});
  const qsizetype all = 9;  // the six of the demo and these, five pages
  struct Case {
    const char* name;
    int skip;  // the pages that answer first
    int times;
    QJsonObject action;
  };
  const Case cases[] = {
      {"the first page answered 500", 0, 1, {{"status", 500}, {"body", QJsonObject{{"error", "scripted"}}}}},
      {"the third page answered 503", 2, 1, {{"status", 503}}},
      // Four times: the network layer sends a read up to three times more
      // by itself when the connection closes under it.
      {"the fourth page's connection dropped", 3, 4, {{"drop", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(signInAgainWith(QJsonArray{QJsonObject{{"method", "GET"},
                                                                   {"path", "/api/agents/history"},
                                                                   {"skip", c.skip},
                                                                   {"times", c.times},
                                                                   {"action", c.action}}}));
    // The sign-in has ended; the list is being read again.
    EXPECT_EQ(app().chatListNotice().kind, ReadNotice::Kind::retrying);
    EXPECT_EQ(app().chatListNotice().text, QStringLiteral("Could not load the conversations — retrying."));
    EXPECT_TRUE(app().chats().isEmpty());
    EXPECT_FALSE(app().chatsWhole());
    ASSERT_TRUE(passWaitsUntil([&] { return app().chats().size() == all; })) << testing::noticesText(app().notices()).toStdString();
    EXPECT_EQ(app().chatListNotice(), ReadNotice{});
    EXPECT_TRUE(app().chatsWhole());
    EXPECT_EQ(app().chats().last().id(), oldest);
    service.setFaults({});
  }
}

// A list read at sign-in that failed for good says so, with its Retry. A new
// conversation's listing then reads the rest of the list instead of putting
// its newest page in place of the whole; when the rest fails too, the newest
// page is shown and said to be only that, and Retry brings the whole list.
TEST_F(ChatService, AfterAFailedListANewChatReadsTheRestAndAPartOfTheListIsSaidToBeOne) {
  service.control("PUT", "/__control/chat/settings", QJsonObject{{"history_page_size", 2}});
  const QString oldest = conversation({{"state", "completed"}, {"created_at", 1000}});
  const QJsonObject failing{{"method", "GET"}, {"path", "/api/agents/history"}, {"times", 0},
                            {"action", QJsonObject{{"status", 500}}}};
  const auto startNewChat = [&](const QString& text) {
    app().newChat(QStringLiteral("wendrel"));
    app().setNotices({});
    send(text);
  };

  ASSERT_NO_FATAL_FAILURE(signInAgainWith(QJsonArray{failing}));
  ASSERT_TRUE(passWaitsUntil([&] { return app().chatListNotice().kind == ReadNotice::Kind::failed; }));
  EXPECT_EQ(app().chatListNotice().text,
            QStringLiteral("Could not load the conversations: the Sylvarin service is not answering."));
  EXPECT_TRUE(app().chats().isEmpty());
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::program()), QStringLiteral("Cloud request failed (500)."));
  service.setFaults({});
  service.clearLog();
  startNewChat(QStringLiteral("Start with the figures."));
  ASSERT_EQ(testing::noticesText(app().notices()), QString()) << testing::noticesText(app().notices()).toStdString();
  EXPECT_EQ(app().chats().size(), 8) << "the demo's six, the oldest and the new one";
  EXPECT_EQ(app().chats().last().id(), oldest);
  EXPECT_EQ(app().chats().first().id(), *app().selectedChatID());
  EXPECT_EQ(requests("GET", "/api/agents/history").size(), 4);
  EXPECT_TRUE(app().chatsWhole());
  EXPECT_EQ(app().chatListNotice(), ReadNotice{});

  // Again, now with every page past the newest failing.
  ASSERT_NO_FATAL_FAILURE(signInAgainWith(QJsonArray{failing}));
  ASSERT_TRUE(passWaitsUntil([&] { return app().chatListNotice().kind == ReadNotice::Kind::failed; }));
  QJsonObject pastTheNewest = failing;
  pastTheNewest.insert("skip", 1);
  service.setFaults(QJsonArray{pastTheNewest});
  startNewChat(QStringLiteral("And the second plan."));
  ASSERT_TRUE(passWaitsUntil([&] { return app().chatListNotice().kind == ReadNotice::Kind::incomplete; }));
  EXPECT_EQ(app().chatListNotice().text,
            QStringLiteral("Could not load all of the conversations: only the newest are listed."));
  EXPECT_TRUE(app().chatListNotice().offersRetry());
  ASSERT_EQ(app().chats().size(), 2) << "the newest page";
  EXPECT_TRUE(app().chats()[0].id() == *app().selectedChatID() || app().chats()[1].id() == *app().selectedChatID());
  EXPECT_FALSE(app().chatsWhole());
  service.setFaults({});
  app().retryChatList();
  ASSERT_TRUE(passWaitsUntil([&] { return app().chatListNotice() == ReadNotice{}; }));
  EXPECT_EQ(app().chats().size(), 9);
  EXPECT_EQ(app().chats().last().id(), oldest);
  EXPECT_TRUE(app().chatsWhole());
}

// A send has ended once the service has the message. With the read that
// follows it held at the service, the composer is free at once: a second
// message in the same conversation and one in another are posted, each
// once, and the held read, once it answers, holds back nothing.
TEST_F(ChatService, ASendEndsBeforeItsReadAndAHeldReadHoldsBackNoOtherMessage) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  const QString first = conversation({{"state", "running"}, {"native", ours}});
  const QString other = conversation({{"state", "running"}, {"native", ours}});
  const auto posts = [&](const QString& id) {
    QStringList texts;
    for (const QJsonObject& e : requests("POST", "/api/agents/" + id + "/control"))
      texts.append(body(e).value("message").toString());
    return texts;
  };
  const auto settled = [&] { return !app().chatSubmitting() && !app().pendingChat(); };
  open(first);
  service.clearLog();
  service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/agents/" + first}, {"times", 0},
                                           {"action", QJsonObject{{"hold", true}}}}});
  app().setChatInput(QStringLiteral("One."));
  const auto one = startSend();
  ASSERT_TRUE(waitUntil([&] { return requests("GET", "/api/agents/" + first).size() == 1; }))
      << "the read after the send is out";
  ASSERT_TRUE(waitUntil(settled)) << "the send waits for its read";
  EXPECT_EQ(posts(first), QStringList{"One."});
  EXPECT_EQ(app().chatInput(), QString());
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_FALSE(*one) << "its read runs on";

  app().setChatInput(QStringLiteral("Two."));
  const auto two = startSend();
  ASSERT_TRUE(waitUntil([&] { return posts(first).size() == 2 && settled(); }));
  EXPECT_EQ(posts(first), (QStringList{"One.", "Two."}));

  open(other);
  app().setChatInput(QStringLiteral("Three."));
  const auto three = startSend();
  ASSERT_TRUE(waitUntil([&] { return *three; }));
  EXPECT_EQ(posts(other), QStringList{"Three."});
  EXPECT_EQ(testing::noticesText(app().notices()), QString());

  service.setFaults({});
  service.control("POST", "/__control/release");
  ASSERT_TRUE(waitUntil([&] { return *one && *two; }));
  EXPECT_EQ(app().selectedChatID(), other);
  EXPECT_EQ(posts(first).size(), 2);
  open(first);
  QStringList mine;
  for (const ChatMessage& m : app().chatMessages())
    if (m.role == QLatin1String("You") && m.text.endsWith('.') && m.text.size() <= 5) mine.append(m.text);
  EXPECT_EQ(mine, (QStringList{"One.", "Two."}));
}

// The read after an accepted message that meets a passing fault is asked
// again by itself, the banner saying so, while the composer stays free.
TEST_F(ChatService, AFailedReadAfterASendIsAskedAgainAndSaysSoWithoutHoldingTheComposer) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case& c : {Case{"a follow-up's read of the newest", true}, Case{"a new conversation's first read", false}}) {
    SCOPED_TRACE(c.name);
    if (c.existing) {
      open(conversation({{"state", "running"}, {"native", ours}}));
    } else {
      app().newChat(QStringLiteral("wendrel"));
    }
    app().setNotices({});
    // Only a conversation's read asks for its native record.
    service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/native/agents/*"},
                                             {"action", QJsonObject{{"status", 500}}}}});
    const QString text = QStringLiteral("Read it back, please.");
    app().setChatInput(text);
    const auto sent = startSend();
    ASSERT_TRUE(waitUntil([&] { return testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)) == AppState::chatReadRetryingText; })) << testing::noticesText(app().notices()).toStdString();
    EXPECT_FALSE(app().chatSubmitting());
    EXPECT_FALSE(app().pendingChat());
    EXPECT_EQ(app().chatInput(), QString());
    EXPECT_FALSE(*sent);
    ASSERT_TRUE(passWaitsUntil([&] { return *sent; }));
    EXPECT_EQ(testing::noticesText(app().notices()), QString());
    ASSERT_TRUE(app().conversation());
    const QList<ChatMessage>& shown = app().chatMessages();
    const auto it = std::find_if(shown.cbegin(), shown.cend(), [&](const ChatMessage& m) { return m.text == text; });
    ASSERT_NE(it, shown.cend());
    EXPECT_FALSE(it->id.contains(":sending:")) << "the service's copy";
  }
}

// Failures of the network and of the reply read as sentences, not as the
// network layer's or the parser's words.
TEST_F(ChatService, ADroppedConnectionAndAReplyThatIsNoJSONReadAsSentences) {
  const QString id = conversation({{"state", "completed"}});
  struct Case {
    const char* name;
    QJsonObject action;
    QString text;
  };
  const Case cases[] = {
      {"a dropped connection", {{"drop", true}}, "The network connection was lost."},
      {"a reply cut short", {{"malformed", true}}, "The server's reply could not be read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app().setNotices({});
    // For every try: the network layer sends a read again once when a
    // kept-alive connection closes under it.
    service.setFaults(QJsonArray{
        QJsonObject{{"method", "GET"}, {"path", "/api/agents/" + id}, {"times", 0}, {"action", c.action}}});
    runSync(app().openChat(id, std::nullopt, true));
    service.setFaults({});
    EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), c.text);
    EXPECT_FALSE(app().conversation());
  }
}

// Preparing the upload gives a composer a draft even without files; a send
// that ended, accepted or refused, leaves none of them behind.
TEST_F(ChatService, ASendLeavesNoEmptyAttachmentDraftBehind) {
  const QString legacy = conversation({{"state", "running"}});
  open(legacy);
  send("Refused after the upload step.");
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Start a new local conversation to continue this saved task."));
  EXPECT_FALSE(app().attachments().drafts().contains(legacy));

  app().setNotices({});
  app().newChat(QStringLiteral("wendrel"));
  send("A new conversation.");
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_TRUE(app().attachments().drafts().isEmpty());
}

TEST_F(ChatService, AnUntrustedReceiptBlocksSendingUntilTheNextAcceptance) {
  const QString id = randomUuidString();
  const QByteArray receipt = QJsonDocument(QJsonObject{{"id", id}, {"path", "/api/native/agents"},
                                                       {"payload", QJsonObject{}}, {"text", "hi"}})
                                 .toJson();
  SetupWrites::around([&] { PrivateJSONFile::write(receipt, directory, QStringLiteral("pending-message.json")); });
  ASSERT_EQ(::chmod(QFile::encodeName(directory + "/pending-message.json").constData(), 0644), 0);
  rig.reset();
  rig = std::make_unique<ChatRig>(service);
  rig->signIn();
  const QString refused =
      QStringLiteral("A pending message could not be read. Review its saved receipt before submitting another.");
  EXPECT_EQ(testing::noticesText(app().notices()), refused);
  app().setAgentConnected(true);
  rig->recorder->verified = randomUuidString();
  app().newChat(QStringLiteral("wendrel"));
  app().setNotices({});
  service.clearLog();
  send("Another message.");
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), refused);
  EXPECT_TRUE(requests("POST", "/api/").isEmpty());
  QFile file(directory + "/pending-message.json");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), receipt);
}

TEST_F(ChatService, AttachedFilesTravelWithTheMessageButNeverWithAnAnswer) {
  const QString file = testing::makePrivateDirectory(QStringLiteral("attach")) + QStringLiteral("/figures.csv");
  testing::writeFile(file, "month,total\nmarch,1240\n");

  // A question open in the conversation: refused before anything is uploaded.
  const QString asking = conversation({{"state", "queued"}, {"question", QJsonObject{{"id", "q-2"}, {"message", "Which week?"}}}});
  open(asking);
  runSync(app().attachments().add(QStringList{file}, asking));
  ASSERT_EQ(app().attachments().files(asking).size(), 1) << app().attachments().error().toStdString();
  service.clearLog();
  send("The first week.");
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Answer the question without attachments."));
  EXPECT_TRUE(requests("PUT", "/api/chat-files/").isEmpty());
  EXPECT_TRUE(requests("POST", "/api/").isEmpty());

  // A composer of only spaces with a file sends the file with a fixed text.
  app().setNotices({});
  app().newChat(QStringLiteral("wendrel"));
  runSync(app().attachments().add(QStringList{file}, std::nullopt));
  ASSERT_EQ(app().attachments().files(std::nullopt).size(), 1);
  service.clearLog();
  send("   ");
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  const auto posts = requests("POST", "/api/native/agents");
  ASSERT_EQ(posts.size(), 1);
  const QJsonObject sent = body(posts[0]);
  EXPECT_EQ(sent.value("task").toString(), QStringLiteral("Please read the attached files."));
  ASSERT_EQ(sent.value("file_ids").toArray().size(), 1);
  EXPECT_EQ(requests("PUT", "/api/chat-files/" + sent.value("id").toString() + "/").size(), 1);
  const QJsonArray files = stored(sent.value("id").toString()).value("chat").toObject().value("files").toArray();
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files[0].toObject().value("name").toString(), QStringLiteral("figures.csv"));
  // Sent files leave the composer.
  EXPECT_TRUE(app().attachments().files(std::nullopt).isEmpty());
  EXPECT_TRUE(app().attachments().files(sent.value("id").toString()).isEmpty());
}

// At step `heldFrom` what came before is put on the disk and a gate keeps
// what follows from it; at step `checkedAt` the file at `path` is read as
// the disk has it then (nothing: not there).
std::function<void(const QString&)> watchSteps(const QString& path, const char* heldFrom, const char* checkedAt,
                                               std::optional<testing::HeldFilesGate>& gate,
                                               std::optional<std::optional<QByteArray>>& seen) {
  return [=, &gate, &seen](const QString& step) {
    if (step == QLatin1String(heldFrom)) {
      HeldFile::flushAll();
      gate.emplace();
    }
    if (step == QLatin1String(checkedAt)) {
      const PrivateFile file = PrivateFile::read(path, 1 << 20);
      seen = file.status == PrivateFile::Status::Read ? std::optional<QByteArray>(file.bytes) : std::nullopt;
    }
  };
}

// Each step of a send waits for its file before the next one begins: the
// held files' writer is held from the step before, and let go only once the
// state has handed the change over; a step that went on without waiting
// would find the disk as the step before left it. (The POST follows "pending-written" and
// "accepted-written" on the same call, and the receipt's removal
// "drafts-emptied".)
TEST_F(ChatService, EachStepOfASendWaitsUntilItsFileIsOnTheDisk) {
  const QString text = QStringLiteral("Plan the week, ") + randomUuidString();
  const QString attached = randomUuidString() + QStringLiteral(".csv");
  using Disk = std::optional<QByteArray>;
  struct Row {
    const char* name;
    const char* heldFrom;  // the step after which the writer is held
    const char* file;      // within the account's folder
    const char* checkedAt;
    std::function<bool(const Disk&)> holds;
  };
  const Row rows[] = {
      {"the pending receipt, before the POST", "drafts-saved", "pending-message.json", "pending-written",
       [](const Disk& d) { return d && d->contains(R"("phase":"pending")"); }},
      {"the accepted receipt", "replied", "pending-message.json", "accepted-written",
       [](const Disk& d) { return d && d->contains(R"("phase":"accepted")"); }},
      {"the sent files forgotten", "accepted-written", "ChatAttachments/drafts.json", "attachments-sent",
       [&](const Disk& d) { return d && !d->contains(attached.toUtf8()); }},
      {"the sent draft emptied, before the receipt goes", "attachments-sent", "chat-drafts.json", "drafts-emptied",
       [&](const Disk& d) { return d && !d->contains(text.toUtf8()); }},
      {"the receipt removed", "drafts-emptied", "pending-message.json", "receipt-removed",
       [](const Disk& d) { return !d; }},
  };
  const QString source = testing::makePrivateDirectory(QStringLiteral("sources")) + u'/' + attached;
  testing::writeFile(source, "month,total\nmarch,1240\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app().newChat(QStringLiteral("wendrel"));
    runSync(app().attachments().add({source}, std::nullopt));
    ASSERT_EQ(app().attachments().error(), QString());
    app().setChatInput(text);
    app().persistDraft();
    HeldFile::flushAll();
    const QString path = directory + u'/' + QString::fromLatin1(row.file);
    std::optional<testing::HeldFilesGate> gate;
    std::optional<Disk> seen;
    rig->onBoundary = watchSteps(path, row.heldFrom, row.checkedAt, gate, seen);
    bool done = false;
    spawn([](AppState& state, bool& done) -> QCoro::Task<> {
      QCoro::Task<> sending = state.sendChat(std::nullopt);
      co_await std::move(sending);
      done = true;
    }(app(), done));
    ASSERT_TRUE(waitUntil([&] { return gate && HeldFile::at(path).held(); }));
    gate.reset();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    rig->onBoundary = nullptr;
    EXPECT_EQ(testing::noticesText(app().notices()), QString());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(row.holds(*seen)) << (*seen ? (*seen)->toStdString() : std::string("no file"));
  }
  EXPECT_EQ(requests("POST", "/api/native/agents").size(), std::size(rows));
}

// --- Deletion --------------------------------------------------------------

TEST_F(ChatService, DeletionSendsItsReceiptOnceAndForgetsTheConversation) {
  const QString id = conversation({{"state", "completed"}, {"title", "Old chat"}, {"navigation_revision", 3},
                                   {"title_revision", 2}});
  runSync(app().refreshChats());
  open(id);
  app().setChatInput("draft to drop");
  const auto canDelete = [&] {
    for (const CloudRecord& row : app().chats())
      if (row.id() == id) return app().canDeleteChat(row);
    return false;
  };
  EXPECT_TRUE(canDelete());
  service.clearLog();
  rig->boundaries.clear();
  runSync(app().deleteChat(id, std::nullopt));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  const auto deletes = requests("DELETE", "/api/agents/" + id);
  ASSERT_EQ(deletes.size(), 1);
  EXPECT_EQ(body(deletes[0]), (QJsonObject{{"confirm", id}, {"revision", 3}, {"title_revision", 2}}));
  EXPECT_EQ(rig->boundaries,
            (QStringList{"receipt-saved", "delete-replied", "accepted-saved", "retired", "drafts-saved", "receipt-removed"}));
  EXPECT_TRUE(app().deletedChats().contains(id));
  EXPECT_TRUE(app().chatDeletionPending(id));
  EXPECT_FALSE(app().chatDeletionPending(std::nullopt));
  EXPECT_FALSE(app().chatDrafts().contains(id) && !app().chatDrafts().value(id).isEmpty());
  EXPECT_EQ(app().page(), Page::Graph);
  EXPECT_FALSE(app().selectedChatID());
  EXPECT_EQ(app().chatInput(), QString());
  EXPECT_TRUE(app().pendingChatDeletes().isEmpty());
  EXPECT_EQ(PrivateFile::read(directory + "/pending-chat-deletes.json", 1 << 20).bytes, QByteArray("{}"));
  runSync(app().refreshChats());
  for (const CloudRecord& row : app().chats()) EXPECT_NE(row.id(), id);
}

TEST_F(ChatService, DeletionRefusalsKeepOrDropTheReceiptAsTheServiceSaid) {
  // Not final at the service although the list says so: no receipt.
  const QString running = conversation({{"state", "completed"}});
  runSync(app().refreshChats());
  service.control("PATCH", "/__control/chat/conversations/" + running, QJsonObject{{"state", "running"}});
  runSync(app().deleteChat(running, std::nullopt));
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(app().page())), QStringLiteral("Stop the task and wait for it to end before deleting this chat."));
  EXPECT_TRUE(app().pendingChatDeletes().isEmpty());

  // 409: the receipt goes, the conversation stays.
  const QString refused = conversation({{"state", "failed"}});
  runSync(app().refreshChats());
  service.setFaults(QJsonArray{QJsonObject{
      {"method", "DELETE"}, {"path", "/api/agents/" + refused},
      {"action", QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "This conversation changed. Reload it."}}}}}}});
  runSync(app().deleteChat(refused, std::nullopt));
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(app().page())), QStringLiteral("This conversation changed. Reload it."));
  EXPECT_TRUE(app().pendingChatDeletes().isEmpty());
  EXPECT_FALSE(app().chatDeletionPending(refused));
  EXPECT_FALSE(stored(refused).isEmpty());

  // An answer that is not {"deleted": true}: the receipt stays; the next
  // delete sends the same request without reading again; a lost reply to a
  // deletion that took effect is answered from the tombstone.
  const QString unverified = conversation({{"state", "terminated"}, {"navigation_revision", 5}});
  runSync(app().refreshChats());
  service.setFaults(QJsonArray{QJsonObject{{"method", "DELETE"}, {"path", "/api/agents/" + unverified},
                                           {"action", QJsonObject{{"status", 200}, {"body", QJsonObject{{"deleted", false}}}}}}});
  runSync(app().deleteChat(unverified, std::nullopt));
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(app().page())), QStringLiteral("Could not verify chat deletion. Retry this chat."));
  ASSERT_TRUE(app().pendingChatDeletes().contains(unverified));
  EXPECT_FALSE(app().pendingChatDeletes().value(unverified).accepted);
  EXPECT_TRUE(app().chatDeletionPending(unverified));
  // Sending into it is refused.
  open(unverified);
  app().setNotices({});
  send("Still there?");
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Finish the current chat change before sending."));

  service.setFaults(QJsonArray{QJsonObject{{"method", "DELETE"}, {"path", "/api/agents/" + unverified}, {"times", 0},
                                           {"action", QJsonObject{{"drop", true}}}}});
  service.clearLog();
  runSync(app().deleteChat(unverified, std::nullopt));
  service.setFaults({});
  EXPECT_FALSE(testing::noticesText(app().notices()).isEmpty());
  EXPECT_TRUE(app().pendingChatDeletes().contains(unverified));
  service.clearLog();
  app().setNotices({});
  runSync(app().deleteChat(unverified, std::nullopt));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  EXPECT_TRUE(requests("GET", "/api/agents/" + unverified).isEmpty());
  const auto deletes = requests("DELETE", "/api/agents/" + unverified);
  ASSERT_EQ(deletes.size(), 1);
  EXPECT_EQ(body(deletes[0]), (QJsonObject{{"confirm", unverified}, {"revision", 5}, {"title_revision", 0}}));
  EXPECT_TRUE(app().deletedChats().contains(unverified));
  EXPECT_TRUE(app().pendingChatDeletes().isEmpty());
}

// Each step of a deletion waits for its file before the next one begins, as
// a send's do. (The DELETE follows "receipt-saved" on the same call.)
TEST_F(ChatService, EachStepOfADeletionWaitsUntilItsFileIsOnTheDisk) {
  using Disk = std::optional<QByteArray>;
  struct Row {
    const char* name;
    const char* heldFrom;  // the step after which the writer is held; "" from the start
    const char* file;      // within the account's folder
    const char* checkedAt;
    std::function<bool(const Disk&, const QString& id)> holds;
  };
  const Row rows[] = {
      {"the receipt, before the DELETE", "", "pending-chat-deletes.json", "receipt-saved",
       [](const Disk& d, const QString& id) { return d && d->contains(id.toUtf8()); }},
      {"the accepted receipt", "delete-replied", "pending-chat-deletes.json", "accepted-saved",
       [](const Disk& d, const QString& id) { return d && d->contains(id.toUtf8()) && d->contains(R"("accepted":true)"); }},
      {"the chat's files retired", "accepted-saved", "ChatAttachments/drafts.json", "retired",
       [](const Disk& d, const QString& id) { return d && !d->contains(id.toUtf8()); }},
      {"the chat's draft forgotten", "retired", "chat-drafts.json", "drafts-saved",
       [](const Disk& d, const QString& id) { return d && !d->contains(id.toUtf8()); }},
      {"the receipt removed", "drafts-saved", "pending-chat-deletes.json", "receipt-removed",
       [](const Disk& d, const QString& id) { return d && !d->contains(id.toUtf8()); }},
  };
  const QString source = testing::makePrivateDirectory(QStringLiteral("sources")) + QStringLiteral("/notes.txt");
  testing::writeFile(source, "notes");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString id = conversation({{"state", "completed"}, {"title", "Old chat"}});
    runSync(app().refreshChats());
    open(id);
    runSync(app().attachments().add({source}, id));
    ASSERT_EQ(app().attachments().error(), QString());
    app().setChatInput("a draft of a reply");
    app().persistDraft();
    HeldFile::flushAll();
    const QString path = directory + u'/' + QString::fromLatin1(row.file);
    std::optional<testing::HeldFilesGate> gate;
    std::optional<Disk> seen;
    rig->onBoundary = watchSteps(path, row.heldFrom, row.checkedAt, gate, seen);
    if (!*row.heldFrom) gate.emplace();
    bool done = false;
    spawn([](AppState& state, QString id, bool& done) -> QCoro::Task<> {
      QCoro::Task<> deleting = state.deleteChat(id, std::nullopt);
      co_await std::move(deleting);
      done = true;
    }(app(), id, done));
    ASSERT_TRUE(waitUntil([&] { return gate && HeldFile::at(path).held(); }));
    gate.reset();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    rig->onBoundary = nullptr;
    EXPECT_EQ(testing::noticesText(app().notices()), QString());
    EXPECT_TRUE(app().deletedChats().contains(id));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(row.holds(*seen, id)) << (*seen ? (*seen)->toStdString() : std::string("no file"));
  }
}

TEST_F(ChatService, AnUnconfirmedReceiptSurvivesASignInAndKeepsItsRow) {
  const QString id = randomUuidString();
  ChatDeleteReceipt receipt{id, QStringLiteral("Gone at the service"), QStringLiteral("completed"), 1, 0, {}, false};
  const QString finished = conversation({{"state", "completed"}});
  ChatDeleteReceipt accepted{finished, QStringLiteral("Half done"), QStringLiteral("completed"), 0, 0, {}, true};
  testing::onDisk(ChatDeleteReceipts::save({{id, receipt}, {finished, accepted}}, app().account()));
  rig.reset();
  rig = std::make_unique<ChatRig>(service);
  service.clearLog();
  ASSERT_TRUE(rig->signIn());
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  // The accepted one finished without a request.
  EXPECT_TRUE(app().deletedChats().contains(finished));
  EXPECT_TRUE(requests("DELETE", "/api/agents/").isEmpty());
  EXPECT_EQ(app().pendingChatDeletes().keys(), QStringList{id});
  runSync(app().refreshChats());
  bool shown = false;
  for (const CloudRecord& row : app().chats()) {
    if (row.id() == id) shown = row.name() == QLatin1String("Gone at the service");
    EXPECT_NE(row.id(), finished);
  }
  EXPECT_TRUE(shown);
}

// --- Handing a conversation over -------------------------------------------

TEST_F(ChatService, RunLocallyAdoptsWithSixKeysOrJustSwitchesTheWorkerOn) {
  const QJsonObject worker = rig->worker();
  const QString connection = *rig->recorder->verified;

  // Nothing open: the settings page, no request.
  app().newChat(QStringLiteral("wendrel"));
  service.clearLog();
  runSync(app().runConversationLocally(std::nullopt));
  EXPECT_EQ(app().page(), Page::Settings);
  EXPECT_TRUE(requests("POST", "/api/native/agents").isEmpty());

  const QString queued = conversation({{"state", "queued"},
                                       {"native", QJsonObject{{"protocol", 1}, {"connection_id", randomUuidString()},
                                                              {"native_worker_id", worker.value("worker_id")},
                                                              {"can_transfer", true}, {"revision", "2"}}}});
  open(queued);
  service.clearLog();
  runSync(app().runConversationLocally(std::nullopt));
  EXPECT_EQ(testing::noticesText(app().notices()), QString());
  const auto adopts = requests("POST", "/api/native/agents/" + queued + "/control");
  ASSERT_EQ(adopts.size(), 1);
  const QJsonObject sent = body(adopts[0]);
  EXPECT_EQ(sortedKeys(sent),
            (QStringList{"action", "connection_id", "request_id", "revision", "worker_id", "worker_revision"}));
  EXPECT_EQ(sent.value("action").toString(), QStringLiteral("adopt"));
  EXPECT_EQ(sent.value("revision").toString(), QStringLiteral("2"));
  EXPECT_TRUE(app().workerEnabled());
  const QJsonObject native = stored(queued).value("chat").toObject().value("native").toObject();
  EXPECT_EQ(native.value("connection_id").toString(), connection);

  // Already this worker's: no second hand-over (the worker, switched on
  // again, may go on with its own requests meanwhile).
  app().setWorkerEnabled(false);
  service.clearLog();
  runSync(app().runConversationLocally(std::nullopt));
  for (const auto& request : requests("POST", "/api/native/agents/" + queued + "/control"))
    EXPECT_NE(body(request).value("action").toString(), QStringLiteral("adopt"));
  EXPECT_TRUE(app().workerEnabled());

  const QString fixed = conversation({{"state", "queued"},
                                      {"native", QJsonObject{{"protocol", 1}, {"can_transfer", false}, {"revision", "1"}}}});
  open(fixed);
  runSync(app().runConversationLocally(std::nullopt));
  EXPECT_EQ(testing::noticeOf(app().notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Review this conversation before continuing locally."));
}

// --- The state going away mid-request ---------------------------------------

// The root client outlives the state here, as in the program: a reply that
// arrives after the state was destroyed resumes the send or the deletion,
// which must then touch nothing of the state, not even its step observer.
TEST_F(ChatService, AReplyAfterTheStateWentAwayTouchesNothingOfIt) {
  const QJsonObject worker = rig->worker();
  const QJsonObject ours{{"protocol", 1}, {"connection_id", *rig->recorder->verified},
                         {"native_worker_id", worker.value("worker_id")}, {"can_transfer", true}, {"revision", "1"}};
  struct Row {
    const char* name;
    QJsonObject seed;
    QString method;
    QString suffix;
  };
  const Row rows[] = {
      {"send", {{"state", "running"}, {"native", ours}}, "POST", "/control"},
      {"delete", {{"state", "completed"}, {"title", "Old chat"}}, "DELETE", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!rig) {
      wipe();
      rig = std::make_unique<ChatRig>(service);
      ASSERT_TRUE(rig->signIn()) << testing::noticesText((*rig)->notices()).toStdString();
    }
    const QString id = conversation(row.seed);
    runSync(app().refreshChats());
    open(id);
    const QString path = "/api/agents/" + id + row.suffix;
    service.setFaults(QJsonArray{QJsonObject{{"method", row.method}, {"path", path},
                                             {"action", QJsonObject{{"hold", true}}}}});
    service.clearLog();
    if (row.method == QLatin1String("POST")) {
      app().setChatInput("Are the figures final?");
      spawn(app().sendChat(std::nullopt));
    } else {
      spawn(app().deleteChat(id, std::nullopt));
    }
    ASSERT_TRUE(waitUntil([&] { return requests(row.method, path).size() == 1; }));

    auto* network = rig->cloud->findChild<QNetworkAccessManager*>();
    ASSERT_NE(network, nullptr);
    int finished = 0;
    QObject::connect(network, &QNetworkAccessManager::finished, network, [&finished] { ++finished; });
    rig->boundaries.clear();
    rig->state.reset();
    QCoreApplication::sendPostedEvents();
    service.control("POST", "/__control/release");
    ASSERT_TRUE(waitUntil([&] { return finished >= 1; }));
    // One more round trip on the same client, so the held reply's
    // continuation has certainly run.
    runSync(rig->cloud->request(QStringLiteral("/api/session"), QStringLiteral("GET"), std::nullopt,
                                QStringLiteral("application/json")));
    EXPECT_EQ(rig->boundaries, QStringList());
    service.setFaults(QJsonArray{});
    rig.reset();
  }
}

// --- Predicates ------------------------------------------------------------

TEST(ChatPredicates, WorkingAndStoppableFollowTheSelectedJob) {
  MemoryCredentialStore keyring;
  Cloud cloud(keyring.store());
  testing::StateUnderTest s(&cloud);
  const QString id = randomUuidString();
  struct Row {
    const char* name;
    bool selected;
    QString state;
    bool question;
    bool working;
    bool stoppable;
  };
  const Row rows[] = {
      {"nothing selected", false, "running", false, false, false},
      {"queued", true, "queued", false, false, true},
      {"running", true, "running", false, true, true},
      {"stopping", true, "stopping", false, true, true},
      {"waiting for an answer", true, "running", true, false, true},
      {"completed", true, "completed", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation c;
    c.job = CloudRecord(QJsonObject{{"id", id}, {"state", row.state}});
    if (row.question) c.projection.insert("question", QJsonObject{{"id", "q"}});
    s->setConversation(c);
    s->setSelectedChatID(row.selected ? std::optional<QString>(id) : std::nullopt);
    EXPECT_EQ(s->chatIsWorking(), row.working);
    EXPECT_EQ(s->canStopConversation(), row.stoppable);
  }
}

}  // namespace
}  // namespace sylvarin
