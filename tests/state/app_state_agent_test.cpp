// The owner's agent controls of AppState over a fake network and recording
// neighbours: the worker switch, the stops, the connect's refusals and its
// stale passes, the workspace folder choice and the run folders.
#include "app_state_test_support.h"
#include "cloud/account_directory.h"
#include "cloud_test_support.h"
#include "platform/promise.h"
#include "platform/run_sync.h"
#include "platform/sha256.h"
#include "platform/spawn.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "support/held_lock.h"
#include "volume_test_support.h"
#include "workspace/workspace_isolation.h"
#include "workspace/workspace_volume_store.h"
#include "ui/resources.h"
#include "platform/private_file.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include "cloud/vault.h"
#include "execution/voza_executor_rules.h"
#include "support/notice_text.h"
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace sylvarin {
namespace {

using testing::FakeCloud;
using testing::FakeResponse;
using testing::SeenRequest;
using testing::StateUnderTest;
using testing::waitUntil;

// AppState gives this same text for a malformed id, an incomplete private target, a stale session
// and a signed-out client, so the tests below compare all those refusals with one constant.
const QString accountChangedText = QStringLiteral("Connect the signed-in Sylvarin account.");
const QString unavailableText =
    QStringLiteral("The local workspace is unavailable. Reconnect it before running commands.");

// The service of a signed-out client that signs in as "acct-1"; every other
// request is written down and answered by `reply`.
struct Service {
  // Holds just the requests that reach the control branch of Agent's handler. Sign-in traffic and
  // the reads of a conversation are answered earlier and are not added, so a size of 1 means one
  // stop was sent.
  QList<SeenRequest> seen;
  std::function<FakeResponse(const SeenRequest&)> reply = [](const SeenRequest&) {
    return FakeResponse::json(200, "{}");
  };
};

// Opens up the executor's inner state to the tests: whether it is claiming, and whether a claim
// loop exists. The loop is only a cancellation source, so hasQueue() can be checked before and
// after a switch without a real claim running.
class ExposedExecutor : public testing::RecordingExecutor {
 public:
  using RecordingExecutor::RecordingExecutor;
  void setClaiming(bool claiming) { claiming_ = claiming; }
  // A claim loop that is there but never claims.
  void pretendQueue() { queueTask_ = std::make_shared<CancellationSource>(); }
};

// A runtime whose close waits for the test while `held` is set.
class HeldRuntime : public testing::RecordingRuntime {
 public:
  // The base class is initialised before r_, so it takes its copy of the recorder before the
  // pointer is moved from. The gate is a shared pointer to an optional, which lets a test set or
  // clear it after AppState has taken ownership of the runtime.
  HeldRuntime(std::shared_ptr<testing::Recorder> r, std::shared_ptr<std::optional<Promise<void>>> gate)
      : RecordingRuntime(r), r_(std::move(r)), gate_(std::move(gate)) {}
  // The log entry is written before the wait, so a test can see that a close has begun while it is
  // still held. The promise is copied out of the optional first: a test may reset the gate during
  // the wait, and the waiting close then still depends on its own copy, while later closes pass
  // straight through.
  QCoro::Task<> close() override {
    r_->log.append(QStringLiteral("runtime.close"));
    if (*gate_) {
      Promise<void> waiting = **gate_;
      QCoro::Task<> task = waiting.wait();
      co_await std::move(task);
    }
  }

 private:
  std::shared_ptr<testing::Recorder> r_;
  std::shared_ptr<std::optional<Promise<void>>> gate_;
};

// One AppState with its fake surroundings. The cloud, the preferences and the clock are handed
// over as bare pointers, so they are declared before state and outlive it. The makers and
// callbacks hold addresses of this struct's members, so an Agent must stay where it was built and
// must not be copied or moved.
struct Agent {
  FakeCloud cloud;
  std::shared_ptr<Service> service = std::make_shared<Service>();
  std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
  std::shared_ptr<std::optional<Promise<void>>> closeGate = std::make_shared<std::optional<Promise<void>>>();
  testing::MemoryCredentialStore keyring;
  std::unique_ptr<UserDefaults> defaults;
  ManualClock clock;
  std::unique_ptr<AppState> state;
  // Borrowed pointer to the executor that AppState owns; it is filled in by the maker and dangles
  // once state is reset.
  ExposedExecutor* queue = nullptr;
  // Borrowed like queue, and null until AppState has had its desktop worker made. Tests that fire
  // its callbacks therefore call a->desktop() first and assert the pointer.
  DesktopWorker* desktopWorker = nullptr;
  int panels = 0;
  // The folder the chooser returns; with no value the chooser behaves as if the owner had
  // cancelled it.
  std::optional<QString> panelAnswer;
  QStringList revealed;

  class RecordingRevealer : public FileRevealer {
   public:
    explicit RecordingRevealer(QStringList* log) : log_(log) {}
    void open(const QString& folder) override { log_->append(QStringLiteral("open:") + folder); }
    // Logs the path before answering, so a refused reveal is still visible in the log.
    QCoro::Task<bool> reveal(QString path) override {
      log_->append(QStringLiteral("reveal:") + path);
      co_return answer;
    }
    // What the desktop says to a reveal.
    bool answer = true;

   private:
    QStringList* log_;
  };
  // Shared with AppState, so a test can change the answer after construction and the next reveal
  // uses it.
  std::shared_ptr<RecordingRevealer> revealer;

  // Builds the AppState in the order it needs: the network handler first, because signing in
  // already uses it, then the preferences, the makers and the state. Notices from the sign-in and
  // entries in the recorder are cleared at the end, so a test that expects an empty log sees what
  // it caused itself. With signIn false the state stays signed out.
  explicit Agent(bool signIn = true, QString resources = QString(), bool desktopKeyring = false) {
    // The handler keeps its own shared pointer to the service and looks up reply at the time of
    // each request, so a test can replace the reply after the Agent is built.
    auto seen = service;
    cloud.network->handler = [seen](const SeenRequest& request) {
      const QString path = request.url().path();
      if (path == QLatin1String("/api/session"))
        return FakeResponse::json(200, R"({"authenticated":false,"csrf":"t0"})");
      if (path == QLatin1String("/api/login")) {
        FakeResponse r = FakeResponse::json(
            200, R"({"authenticated":true,"csrf":"t1","account_id":"acct-1","email":"owner@example.test"})");
        r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
        return r;
      }
      // Opening a conversation reads it; these tests count what the stop sends.
      if (request.verb == "GET" && path.startsWith(QLatin1String("/api/agents/")))
        return FakeResponse::json(200, QStringLiteral(R"({"job":{"id":"%1","state":"running"}})")
                                           .arg(path.mid(int(qstrlen("/api/agents/"))))
                                           .toUtf8());
      // This read is answered with a 404 and, like the one above, returns before the recording
      // branch below.
      if (request.verb == "GET" && path.startsWith(QLatin1String("/api/native/agents/")))
        return FakeResponse::json(404, R"({"error":"Not found."})");
      // No tool connection is minted here: a refusal, which no retry asks
      // again, ends a connect at the cloud connection.
      if (path == QLatin1String("/api/native/connection"))
        return FakeResponse::json(403, R"({"error":"No tool connection is minted here."})");
      // This test must come after the GET branches. A GET of /api/agents/c1 has already returned
      // by now, while a POST to /api/agents/<id>/control falls through to here, is recorded and
      // gets the test's reply.
      if (path.startsWith(QLatin1String("/api/agents/")) || path.startsWith(QLatin1String("/api/native/executions/"))) {
        seen->seen.append(request);
        return seen->reply(request);
      }
      // A request no branch knows fails with a 500, so a call the tests did not plan for does not
      // look like a success.
      return FakeResponse::json(500, R"({"error":"The workspace is unavailable."})");
    };
    defaults = std::make_unique<UserDefaults>(testing::makePrivateDirectory(QStringLiteral("prefs")) +
                                              QStringLiteral("/preferences.json"));
    AppState::Makers makers;
    auto r = recorder;
    makers.mcp = [r] { return std::make_unique<testing::RecordingConnection>(r); };
    // The makers capture the address of the member and write the bare pointer through it when
    // AppState asks for the object; ownership goes to AppState with the returned unique_ptr.
    DesktopWorker** worker = &desktopWorker;
    makers.desktop = [r, worker](Cloud*) {
      auto made = std::make_unique<testing::RecordingWorker>(r);
      *worker = made.get();
      return made;
    };
    ExposedExecutor** slot = &queue;
    makers.executor = [r, slot](VozaExecutionRuntime*, VezivudConnection*, Cloud*) {
      auto made = std::make_unique<ExposedExecutor>(r);
      *slot = made.get();
      return made;
    };
    makers.audio = [r] { return std::make_unique<testing::RecordingAudio>(r); };
    makers.clock = &clock;
    // With desktopKeyring set, the credentials maker is left untouched, so the in-memory store is
    // not used and a saved key can be looked up from outside the process.
    if (!desktopKeyring) makers.credentials = keyring.store();
    makers.resourcesRoot = resources;
    // The recorder's volume function is looked up at each preparation, so a test can install or
    // swap it between two connects. Without one the preparation throws, which makes a plain
    // connectAgent end with unavailableText.
    makers.prepareVolume = [r](const QString& root, const QString& source) -> std::shared_ptr<WorkspaceIsolation> {
      if (r->volume) return r->volume(root, source);
      throw SylvarinError::message(unavailableText);
    };
    state = std::make_unique<AppState>(cloud.cloud.get(), std::make_unique<HeldRuntime>(r, closeGate), false,
                                       defaults.get(), std::move(makers));
    state->chooseFolder = [this] {
      ++panels;
      return panelAnswer;
    };
    revealer = std::make_shared<RecordingRevealer>(&revealed);
    state->fileRevealer = revealer;
    if (signIn) {
      runSync(state->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
      // Drops whatever the sign-in reported, so that tests can compare the whole notice text.
      state->setNotices({});
    }
    recorder->log.clear();
  }
  // The state goes first, while the cloud, preferences and clock it points to still exist. Events
  // posted by then are delivered here, so they do not run in the event loop of the next test.
  ~Agent() {
    state.reset();
    QCoreApplication::sendPostedEvents();
  }
  AppState* operator->() const { return state.get(); }
};

// Sets the id and the kind and leaves the other fields at their defaults; a test that needs a
// stopped run sets that flag itself.
VozaLocalExecutor::Run heldRun(const QString& id, const QString& kind = QStringLiteral("chat")) {
  VozaLocalExecutor::Run run;
  run.id = id;
  run.kind = kind;
  return run;
}

// Takes a function that makes the task, not the task itself, so an exception thrown while the task
// is being created is caught too. The result is the text the owner would read, or an empty string
// when the work finished.
QString failureOf(const std::function<QCoro::Task<>()>& work) {
  try {
    runSync(work());
  } catch (const std::exception&) {
    return AppState::describe(std::current_exception());
  }
  return QString();
}

// --- Callbacks ------------------------------------------------------------

TEST(AppStateAgentCallbacks, StatusAndDisconnection) {
  struct Row {
    const char* name;
    bool connectedBefore;
    bool flag;
    bool connectedAfter;
  };
  // The connected flag can take a connection away but cannot give one: false with true stays
  // false, and true with false becomes false. The status text is taken over in each case.
  const Row rows[] = {
      {"connected true leaves a connected agent", true, true, true},
      {"connected true does not connect", false, true, false},
      {"connected false disconnects", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a->setAgentConnected(row.connectedBefore);
    a->mcp().status(QStringLiteral("Connected"), row.flag);
    EXPECT_EQ(a->agentStatus(), QStringLiteral("Connected"));
    EXPECT_EQ(a->agentConnected(), row.connectedAfter);
  }

  Agent a;
  // A run held for review leaves the agent connected, for the looks at it;
  // without a verified connection id nothing reaches the service.
  a->setAgentConnected(true);
  a->setAgentBusy(true);
  a.queue->quarantined();
  EXPECT_TRUE(a->agentConnected());
  EXPECT_FALSE(a->agentBusy());
  // A switch-off would be started from the event loop, so the loop is turned once before the empty
  // log is trusted to mean that nothing was sent.
  QCoreApplication::processEvents();
  EXPECT_TRUE(a.recorder->log.isEmpty()) << a.recorder->log.join(u'|').toStdString();

  // With one the worker is switched off at the service while it is held,
  // and the tool connection is kept.
  a.recorder->verified = QStringLiteral("conn-1");
  a.queue->quarantined();
  ASSERT_TRUE(waitUntil([&] { return !a.recorder->log.isEmpty(); }));
  // Turns the loop again after the first entry, so that a second switch-off would appear in the
  // log and break the exact comparison below.
  QCoreApplication::processEvents();
  EXPECT_EQ(a.recorder->log, QStringList{QStringLiteral("desktop.disable:acct-1:conn-1")});
  EXPECT_TRUE(a->agentConnected());
}

TEST(AppStateAgentCallbacks, AHeldRunSettlingSwitchesTheWorkerOnAgainAsTheOwnerHadIt) {
  const QString held = QStringLiteral(
      "Sylvarin could not confirm this operation (500). Sylvarin is checking with the service again how the local "
      "task ended; queued tasks go on by themselves once it knows. Retry checks now.");
  // Both rows begin with the worker chosen on; they differ in whether the owner switches it off
  // while the run is held. Resuming must follow the choice saved at that moment and not the one
  // from before the hold.
  struct Row {
    const char* name;
    bool chosen;  // the owner's saved choice when it settles
  };
  const Row rows[] = {{"the worker chosen on", true}, {"switched off meanwhile", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a->setWorkerEnabled(true);
    a->setAgentConnected(true);
    QCoreApplication::processEvents();
    // The order matters for what is checked: quarantined() shows the worker as off, and the notice
    // that follows supplies the text for the status and for the queue's own notice.
    a.queue->quarantined();
    a.queue->notice(held);
    // Beside the switch: what is happening, and the switch shows the worker
    // off as the service has it, the choice kept.
    EXPECT_EQ(a->agentStatus(), held);
    EXPECT_EQ(testing::noticeOf(a->notices(), NoticeOwner::queue()), held);
    EXPECT_FALSE(a->workerEnabled());
    // The saved preference is separate from what the switch shows. It stays true during the hold,
    // which is how resumed() can bring the worker back.
    EXPECT_EQ(a.defaults->boolValue(a->workerPreferenceKey()), true);
    if (!row.chosen) a->setWorkerEnabled(false);
    // Settling gives the status "Ready" in both rows and removes the queue's notice, even when the
    // worker stays off.
    a.queue->resumed();
    EXPECT_EQ(a->workerEnabled(), row.chosen);
    EXPECT_EQ(a->agentStatus(), QStringLiteral("Ready"));
    EXPECT_TRUE(testing::noticesText(a->notices()).isEmpty()) << testing::noticesText(a->notices()).toStdString();
  }
}

TEST(AppStateAgentCallbacks, PermissionsOfAStoppedRunAreCancelledWithoutASheet) {
  Agent a;
  a.queue->run = heldRun(QStringLiteral("r"));
  // With the held run marked as stopped, a permission request is answered at once with the
  // cancelled reply. Nothing is shown or left waiting, so the stop does not hang on a question to
  // the owner.
  a.queue->run->stopped = true;
  QList<QJsonObject> answers;
  const QJsonObject request{{"toolCall", QJsonObject{{"title", "ls"}}}};
  a->agent().permission(request, PermissionOrigin::agent, [&](const QJsonObject& o) { answers.append(o); });
  EXPECT_EQ(answers, QList<QJsonObject>{VozaPermissionSheets::cancelled()});
  EXPECT_FALSE(a->permissionSheets().isShowing());
  EXPECT_EQ(a->permissionSheets().waitingCount(), 0);

  // With no run held the request reaches the sheets.
  a.queue->run.reset();
  answers.clear();
  a->agent().permission(request, PermissionOrigin::agent, [&](const QJsonObject& o) { answers.append(o); });
  // Accepts a request that is showing, waiting or already answered, since the point is just that
  // it reached the sheets. The checks after permissionsEnded() are the strict ones.
  EXPECT_TRUE(a->permissionSheets().isShowing() || a->permissionSheets().waitingCount() > 0 || !answers.isEmpty());
  // Ending the permissions has to answer the open request, exactly once and with the cancelled
  // reply; an agent left without an answer would go on waiting.
  a->agent().permissionsEnded();
  EXPECT_FALSE(a->permissionSheets().isShowing());
  EXPECT_EQ(answers, QList<QJsonObject>{VozaPermissionSheets::cancelled()});
}

// The open conversation is read again from what it holds (its newest pages
// only), not opened again.
TEST(AppStateAgentCallbacks, EndedRereadsTheOpenConversationBeforeTheListReloads) {
  Agent a;
  runSync(a->openChat(QStringLiteral("c1"), std::nullopt, false));
  a.queue->began(QStringLiteral("c1"));
  a.queue->preview(QStringLiteral("c1"), QStringLiteral("almost"));
  // Remembers how many calls there were, so that mid(before) compares just those made after the
  // run ended. The opening of c1 above is in the same list and would otherwise be part of it.
  const qsizetype before = a->calls().size();
  a.queue->ended(QStringLiteral("c1"));
  // refreshChats is the last of the expected calls, so waiting for it means that the re-read
  // before it is in the list as well.
  ASSERT_TRUE(waitUntil([&] { return a->calls().contains(QStringLiteral("refreshChats")); }));
  EXPECT_EQ(a->calls().mid(before), QStringList({"rereadConversation:c1", "refreshChats"}));
  EXPECT_TRUE(a->replyPreviews().isEmpty());
  EXPECT_FALSE(a->agentBusy());
  EXPECT_FALSE(a->activeChatID());

  // A conversation that is not on screen gets an empty seed and no reopening.
  a.queue->began(QStringLiteral("c2"));
  const qsizetype later = a->calls().size();
  a.queue->ended(QStringLiteral("c2"));
  ASSERT_TRUE(waitUntil([&] { return a->calls().size() > later; }));
  EXPECT_EQ(a->calls().mid(later), QStringList{QStringLiteral("refreshChats")});
}

// A run's failure belongs to its conversation: it stays through the re-read
// that follows the run's end, shows only while that conversation is open,
// never replaces another's, and goes when a later run of it begins.
TEST(AppStateAgentCallbacks, ARunsFailureStaysWithItsOwnConversation) {
  Agent a;
  const QString limit = QStringLiteral("The local agent stopped at its limit of 256 model requests for one turn.");
  const QString other = QStringLiteral("The model service refused the request (HTTP 400): The context is too long.");
  runSync(a->openChat(QStringLiteral("c1"), std::nullopt, false));
  a.queue->began(QStringLiteral("c1"));
  // The failure is reported before the run ends. ended() then re-reads the conversation, and the
  // wait for refreshChats makes sure the failure is checked after that re-read.
  a.queue->runFailed(QStringLiteral("c1"), limit);
  a.queue->ended(QStringLiteral("c1"));
  ASSERT_TRUE(waitUntil([&] { return a->calls().contains(QStringLiteral("refreshChats")); }));
  EXPECT_EQ(a->shownRunFailure(), limit);

  // Another conversation's failure shows in that one alone.
  a.queue->began(QStringLiteral("c2"));
  a.queue->runFailed(QStringLiteral("c2"), other);
  a.queue->ended(QStringLiteral("c2"));
  // c1 is still the open conversation, so the failure of c2 is stored without being shown; opening
  // c2 then brings it up.
  EXPECT_EQ(a->shownRunFailure(), limit);
  runSync(a->openChat(QStringLiteral("c2"), std::nullopt, false));
  EXPECT_EQ(a->shownRunFailure(), other);
  runSync(a->openChat(QStringLiteral("c3"), std::nullopt, false));
  // c3 had no run, so there is nothing to show, but the failures of c1 and c2 are still kept, as
  // the return to c1 proves.
  EXPECT_EQ(a->shownRunFailure(), QString());
  runSync(a->openChat(QStringLiteral("c1"), std::nullopt, false));
  EXPECT_EQ(a->shownRunFailure(), limit);

  // The next run of the conversation starts with its line gone.
  a.queue->began(QStringLiteral("c1"));
  EXPECT_EQ(a->shownRunFailure(), QString());
  EXPECT_EQ(a->notices().text(NoticeOwner::ofRun(QStringLiteral("c1"))), QString());
  EXPECT_EQ(a->notices().text(NoticeOwner::ofRun(QStringLiteral("c2"))), other);
  // A run's words are never the window's banner, on any page.
  for (const Notice& shown : a->notices().banner(sylvarin::Page::Chat))
    EXPECT_FALSE(shown.owner.kind == NoticeOwner::Kind::Run) << shown.text.toStdString();
}

// --- The worker switch --------------------------------------------------

TEST(AppStateAgentWorker, SwitchingStoresTheChoiceAndOnlyAVerifiedConnectionIsSwitchedOff) {
  Agent a;
  ASSERT_TRUE(a->authenticated());
  // Not connected: switching on stores the choice and registers nothing.
  a->setWorkerEnabled(true);
  EXPECT_EQ(a.defaults->boolValue(a->workerPreferenceKey()), true);
  // Turns the loop before looking, because a registration with the service would be started from
  // there and would otherwise be missed.
  QCoreApplication::processEvents();
  EXPECT_FALSE(a.queue->hasQueue());
  EXPECT_TRUE(a.recorder->log.filter(QStringLiteral("desktop.")).isEmpty());

  // Off without a verified connection only ends the claim loop.
  a.queue->pretendQueue();
  a->setWorkerEnabled(false);
  EXPECT_FALSE(a.queue->hasQueue());
  QCoreApplication::processEvents();
  EXPECT_TRUE(a.recorder->log.filter(QStringLiteral("desktop.")).isEmpty());
  EXPECT_EQ(a.defaults->boolValue(a->workerPreferenceKey()), false);

  // With one, the switch-off reaches the service, for the latest switch only.
  a.recorder->verified = QStringLiteral("conn-1");
  // Off, on and off again without a turn of the event loop in between: three switches must give
  // one desktop.disable entry. The first switch-off is outdated by the time it could be sent.
  a->setWorkerEnabled(false);
  a->setWorkerEnabled(true);
  a->setWorkerEnabled(false);
  ASSERT_TRUE(waitUntil([&] { return !a.recorder->log.filter(QStringLiteral("desktop.disable")).isEmpty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(a.recorder->log.filter(QStringLiteral("desktop.disable")),
            QStringList{QStringLiteral("desktop.disable:acct-1:conn-1")});
}

// The switch shows the worker as the service lists it: off once the service
// has it off (switching on again is the retry), on while it lists it enabled
// though nothing is claimed (a refused claim: Retry connects again and
// claims; a service not heard: the heartbeat goes on asking).
TEST(AppStateAgentWorker, TheSwitchShowsTheWorkerAsTheServiceListsIt) {
  // shownOff says whether the switch must read off after the failure. retryOffered says whether
  // the queue counts as stopped, which is expected in one row only: a claim refused while
  // connected, with no claim loop present.
  struct Row {
    const char* name;
    std::function<void(Agent&)> failure;
    bool shownOff;
    bool retryOffered = false;
  };
  const QString changed = QStringLiteral("The local worker changed. Reconnect before running more tasks.");
  const QString refused =
      QStringLiteral("Sylvarin could not confirm this operation (409). The service says: This worker is switched off.");
  const Row rows[] = {
      {"the heartbeat finds the worker off at the service",
       [&](Agent& a) {
         // Has the desktop worker made, so that its callback exists and can be fired by hand.
         a->desktop();
         ASSERT_TRUE(a.desktopWorker);
         a.desktopWorker->unavailable(changed);
       },
       true},
      {"a claim refused while connected",
       [&](Agent& a) {
         // No pretend queue here, unlike in the row of the failed execution. Connected, chosen on
         // and without a claim loop, the notice leaves the queue stopped, so Retry is offered.
         a->setAgentConnected(true);
         a.queue->notice(refused);
       },
       false, true},
      {"the heartbeat stops hearing the service",
       [&](Agent& a) {
         a->setAgentConnected(true);
         // The claim loop is there before the silence, so the check below shows that unanswered()
         // ends it. The switch still reads on, and no Retry is offered, although nothing is being
         // claimed.
         a.queue->pretendQueue();
         a->desktop();
         ASSERT_TRUE(a.desktopWorker);
         a.desktopWorker->unanswered(DesktopWorker::unansweredText());
         EXPECT_FALSE(a.queue->hasQueue());  // nothing is claimed meanwhile
         EXPECT_EQ(a->agentStatus(), DesktopWorker::unansweredText());
       },
       false},
      {"a run held for review, the worker off at the service",
       [&](Agent& a) {
         a->setAgentConnected(true);
         // No verified connection id is set in this row, so the switch must show the worker off
         // without depending on a request to the service.
         a.queue->quarantined();
       },
       true},
      {"a failed execution, the queue going on",
       [&](Agent& a) {
         a->setAgentConnected(true);
         // With a claim loop present the same kind of notice does not stop the queue: the worker
         // stays on and no Retry is offered.
         a.queue->pretendQueue();
         a.queue->notice(QStringLiteral("The AI task ended without a confirmed result."));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    // Stores the owner's choice as on before the failure. The preference is read again afterwards,
    // so a failure that overwrote it would be caught.
    a->setWorkerEnabled(true);
    QCoreApplication::processEvents();
    row.failure(a);
    EXPECT_EQ(a->workerEnabled(), !row.shownOff);
    EXPECT_EQ(a->agentQueueStopped(), row.retryOffered);
    // The owner's choice is kept for the next start.
    EXPECT_EQ(a.defaults->boolValue(a->workerPreferenceKey()), true);
    // Retry (a new connect) and the switch both leave the stopped queue behind.
    a->setWorkerEnabled(true);
    EXPECT_FALSE(a->agentQueueStopped());
  }
}

// The heartbeat that stopped hearing the service tells so in the status and
// the banner; once the service answers again the notice goes and the queue
// is asked for again, as the switch shows.
TEST(AppStateAgentWorker, AWorkerHeardAgainEndsItsNotice) {
  Agent a;
  a->setWorkerEnabled(true);
  a->setAgentConnected(true);
  // The status is set by hand so that the test can tell whether it is given back after the outage.
  a->setAgentStatus(QStringLiteral("Ready"));
  a->desktop();
  ASSERT_TRUE(a.desktopWorker);
  // The silence is told as a notice owned by the worker, while the switch stays on, because the
  // service has not said that the worker is off.
  a.desktopWorker->unanswered(DesktopWorker::unansweredText());
  EXPECT_EQ(testing::noticeOf(a->notices(), NoticeOwner::worker()), DesktopWorker::unansweredText());
  EXPECT_TRUE(a->workerEnabled());
  a.desktopWorker->answeredAgain();
  EXPECT_EQ(a->agentStatus(), QStringLiteral("Ready"));
  EXPECT_TRUE(testing::noticesText(a->notices()).isEmpty()) << testing::noticesText(a->notices()).toStdString();
  EXPECT_TRUE(a->workerEnabled());
  // A notice of something else stays.
  a->raiseNotice(NoticeOwner::program(), QStringLiteral("Something else."));
  // The service answers again with no worker notice left to end. The unrelated notice must
  // survive, which shows that the notice is ended by its owner and not by clearing the list.
  a.desktopWorker->answeredAgain();
  EXPECT_EQ(testing::noticesText(a->notices()), QStringLiteral("Something else."));
}

// Each notice of the local agent is ended by its own owner's report that the
// state it told of is gone, whatever was told since, and ends nothing else:
// a page's notice and the program's stay, and the status beside the switch
// is given back.
TEST(AppStateAgentNotices, EachAgentNoticeEndsWhenItsOwnerReportsTheStateGone) {
  const QString refused409 = QStringLiteral(
      "Sylvarin could not confirm this operation (409). The service says: This worker is claimed elsewhere.");
  const QString refused401 = QStringLiteral("Your session expired. Sign in again.");
  const QString held = QStringLiteral("Sylvarin is checking with the service again how the local task ended; queued "
                                      "tasks go on by themselves once it knows. Retry checks now.");
  const QString failed =
      QStringLiteral("The task failed because an operation could not be confirmed. Review the conversation before "
                     "continuing.");
  // raise brings about the state and its notice, and end is the report that the state is gone.
  // owner and text name the notice that must exist between the two and be missing afterwards.
  struct Row {
    const char* name;
    NoticeOwner owner;
    QString text;
    std::function<void(Agent&)> raise;
    std::function<void(Agent&)> end;
  };
  const Row rows[] = {
      {"a leftover execution, then the queue claims again", NoticeOwner::queue(),
       VozaExecutorRules::leftoverNeedsReview(false),
       [](Agent& a) { a.queue->claimNotice(VozaExecutorRules::leftoverNeedsReview(false)); },
       [](Agent& a) { a.queue->claimed(); }},
      {"a claim refused (409), then the worker claims again", NoticeOwner::queue(), refused409,
       [&](Agent& a) { a.queue->claimNotice(refused409); }, [](Agent& a) { a.queue->claimed(); }},
      {"a claim refused (401), then the worker claims again", NoticeOwner::queue(), refused401,
       [&](Agent& a) { a.queue->claimNotice(refused401); }, [](Agent& a) { a.queue->claimed(); }},
      {"the service not answering, a claim refused since, then it answers", NoticeOwner::worker(),
       DesktopWorker::unansweredText(),
       [&](Agent& a) {
         // Two notices overlap here. The queue's refusal is raised and ended while the service is
         // silent, and the worker's notice must still be standing after that; just answeredAgain()
         // may end it.
         a.desktopWorker->unanswered(DesktopWorker::unansweredText());
         a.queue->claimNotice(refused409);
         a.queue->claimed();
       },
       [](Agent& a) { a.desktopWorker->answeredAgain(); }},
      {"a run held for review, then settled", NoticeOwner::queue(), held,
       [&](Agent& a) {
         a.queue->quarantined();
         a.queue->notice(held);
       },
       [](Agent& a) { a.queue->resumed(); }},
      {"a failed pass, then a later execution runs", NoticeOwner::queue(), failed,
       [&](Agent& a) { a.queue->notice(failed); },
       [](Agent& a) { a.queue->began(QStringLiteral("00000000-0000-4000-8000-000000000002")); }},
  };
  const QString tasks = QStringLiteral("This task changed. Reload it.");
  const QString program = QStringLiteral("This API key will not be remembered: the keyring is locked or unavailable.");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a->setWorkerEnabled(true);
    a->setAgentConnected(true);
    a->setAgentStatus(QStringLiteral("Ready"));
    a->desktop();
    // Both objects are made before the scenario, because the rows call their callbacks directly
    // through the borrowed pointers.
    a->executor();
    ASSERT_TRUE(a.desktopWorker);
    ASSERT_TRUE(a.queue);
    // Two notices that do not belong to the agent are put in place first: one tied to the Tasks
    // page and one of the program. They are the ones that must be left when the agent's own notice
    // ends.
    a->setPage(Page::Tasks);
    a->raiseNotice(NoticeOwner::onPage(Page::Tasks), tasks);
    a->raiseNotice(NoticeOwner::program(), program);
    row.raise(a);
    // An assertion rather than an expectation: if the notice was not raised, its absence later
    // would prove nothing.
    ASSERT_EQ(testing::noticeOf(a->notices(), row.owner), row.text);
    // The agent's notice is checked in the banner of Settings although the current page is Tasks,
    // so it is not bound to one page.
    EXPECT_TRUE(Notices::joined(a->notices().banner(Page::Settings)).contains(row.text));

    row.end(a);
    EXPECT_EQ(testing::noticeOf(a->notices(), row.owner), QString());
    // Compares the complete text, so both an agent notice left behind and a foreign one removed
    // would fail here.
    EXPECT_EQ(testing::noticesText(a->notices()), tasks + u'\n' + program);
    EXPECT_NE(a->agentStatus(), row.text);
  }
}

TEST(AppStateAgentWorker, SwitchingOffDuringARunLeavesTheRunAlone) {
  Agent a;
  // The executor has a run and a claim loop at the same time. Switching off must end the loop, so
  // no new work is taken, but leave the run in place and ask for no stop.
  a.queue->run = heldRun(QStringLiteral("11111111-1111-4111-8111-111111111111"));
  a.queue->pretendQueue();
  a->setWorkerEnabled(false);
  EXPECT_FALSE(a.queue->hasQueue());
  EXPECT_TRUE(a.queue->run.has_value());
  EXPECT_TRUE(a.recorder->log.filter(QStringLiteral("executor.stop")).isEmpty());
}

// --- Stopping executions ------------------------------------------------

TEST(AppStateAgentStop, RefusedTargetsSendNothing) {
  const QString id = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c001");
  const QString worker = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c002");
  struct Row {
    const char* name;
    std::function<QCoro::Task<>(AppState&)> stop;
  };
  // The targets differ from a valid one in one respect each, so a refusal can be traced to a
  // single check. The braced id matters because QUuid parses that form too, so parsing alone would
  // let it through; the stale session has a good id and a random token.
  const Row rows[] = {
      {"an id that is no UUID", [](AppState& s) { return s.stopExecution(QStringLiteral("c-1"), std::nullopt); }},
      {"a braced id", [id](AppState& s) { return s.stopExecution(u'{' + id + u'}', std::nullopt); }},
      {"a stale session", [id](AppState& s) { return s.stopExecution(id, QUuid::createUuid()); }},
      {"a private target without its worker",
       [id, worker](AppState& s) {
         return s.stopPrivateExecution(QJsonObject{{"id", id}, {"connection_id", worker}}, std::nullopt);
       }},
      {"a private target whose connection is no UUID",
       [id, worker](AppState& s) {
         // The id and the worker are proper UUIDs, so the refusal can only come from the
         // connection "c".
         return s.stopPrivateExecution(QJsonObject{{"id", id}, {"worker_id", worker}, {"connection_id", "c"}},
                                       std::nullopt);
       }},
      {"a private target whose id is a number",
       [worker](AppState& s) {
         // A JSON number is not a string: read with toString() it would become empty, and it must
         // be refused like a missing id.
         return s.stopPrivateExecution(QJsonObject{{"id", 7}, {"worker_id", worker}, {"connection_id", worker}},
                                       std::nullopt);
       }},
  };
  Agent a;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf([&] { return row.stop(*a.state); }), accountChangedText);
  }
  // Checked once after the loop, on one Agent shared by the rows: none of the refused stops may
  // have reached the service.
  EXPECT_TRUE(a.service->seen.isEmpty());

  // A valid id does not help without a session; the signed-out client refuses with the same text.
  Agent signedOut(false);
  EXPECT_EQ(failureOf([&] { return signedOut->stopExecution(id, std::nullopt); }), accountChangedText);
}

TEST(AppStateAgentStop, TheOwnRunGoesToTheExecutorAndTheLoopKeepsRunning) {
  const QString id = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c001");
  Agent a;
  a.queue->run = heldRun(id, QStringLiteral("chat"));
  a.queue->pretendQueue();
  a->setReplyPreviews({{id, QStringLiteral("half")}});
  // Passes the current session token, which must be accepted just as the missing token in the
  // other calls is; the stale one is covered by the refusals above.
  EXPECT_EQ(failureOf([&] { return a->stopExecution(id, a->sessionToken()); }), QString());
  // The log is exactly one executor stop. The claim loop survives it, so the next queued task can
  // still be taken.
  EXPECT_EQ(a.recorder->log, QStringList{QStringLiteral("executor.stop(false)")});
  EXPECT_TRUE(a.queue->hasQueue());
  EXPECT_TRUE(a->replyPreviews().isEmpty());

  // The run is still held, because the recording executor just writes the stop down. The private
  // target names the same id, so it goes to the executor again, which makes the count 2, and the
  // service still sees nothing.
  const QJsonObject target{{"id", id}, {"worker_id", id}, {"connection_id", id}};
  EXPECT_EQ(failureOf([&] { return a->stopPrivateExecution(target, std::nullopt); }), QString());
  EXPECT_EQ(a.recorder->log.count(QStringLiteral("executor.stop(false)")), 2);
  EXPECT_TRUE(a.service->seen.isEmpty());
}

TEST(AppStateAgentStop, AnotherDevicesRunIsTerminatedAtTheService) {
  const QString id = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c001");
  const QString worker = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c002");
  const QString connection = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c003");
  struct Row {
    const char* name;
    int status;
    QByteArray reply;
    QString expected;
  };
  // The rows cover the outcomes of a reply: an object succeeds, an array with status 200 fails for
  // its shape, and an error status gives the owner the service's own words.
  const Row rows[] = {
      {"an object", 200, "{\"ok\":true}", QString()},
      {"a JSON array", 200, "[]", QStringLiteral("Invalid cloud response.")},
      {"a refusal", 500, "{\"error\":\"Execution is final.\"}", QStringLiteral("Execution is final.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    // Captures the row by reference, which holds because the Agent with this reply is destroyed at
    // the end of the same pass of the loop.
    a.service->reply = [&row](const SeenRequest&) { return FakeResponse::json(row.status, row.reply); };
    a->setReplyPreviews({{id, QStringLiteral("half")}});
    EXPECT_EQ(failureOf([&] { return a->stopExecution(id, std::nullopt); }), row.expected);
    // The preview goes whatever the service answers.
    EXPECT_TRUE(a->replyPreviews().isEmpty());
    ASSERT_EQ(a.service->seen.size(), 1);
    EXPECT_EQ(a.service->seen[0].verb, QByteArray("POST"));
    EXPECT_EQ(a.service->seen[0].url().path(), QStringLiteral("/api/agents/") + id + QStringLiteral("/control"));
    // The body must be exactly this object, so an extra field would fail. The private stop below
    // has to name the worker and the connection as well.
    EXPECT_EQ(QJsonDocument::fromJson(a.service->seen[0].body).object(), QJsonObject({{"action", "terminate"}}));

    // A new preview is set because the first stop removed the old one. A private stop leaves
    // previews alone, so this one has to be there afterwards, whatever the service replied.
    a->setReplyPreviews({{id, QStringLiteral("kept")}});
    const QJsonObject target{{"id", id}, {"worker_id", worker}, {"connection_id", connection}};
    EXPECT_EQ(failureOf([&] { return a->stopPrivateExecution(target, std::nullopt); }), row.expected);
    EXPECT_EQ(a->replyPreviews().value(id), QStringLiteral("kept"));
    ASSERT_EQ(a.service->seen.size(), 2);
    EXPECT_EQ(a.service->seen[1].url().path(),
              QStringLiteral("/api/native/executions/") + id + QStringLiteral("/control"));
    EXPECT_EQ(QJsonDocument::fromJson(a.service->seen[1].body).object(),
              QJsonObject({{"action", "terminate"}, {"worker_id", worker}, {"connection_id", connection}}));
  }
}

TEST(AppStateAgentStop, StopAgentReopensTheConversationOnlyWhileItIsStillOpen) {
  const QString id = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c001");
  const QString other = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c009");
  {
    // Nothing open and no id: nothing happens.
    Agent a;
    runSync(a->stopAgent(std::nullopt, std::nullopt));
    EXPECT_TRUE(a.service->seen.isEmpty());
  }
  {
    Agent a;
    runSync(a->openChat(id, std::nullopt, false));
    // The count is taken after the first opening. A stop without an id takes the open conversation
    // and reopens it once, hence opened + 1.
    const int opened = a->calls().count(QStringLiteral("openChat:") + id);
    runSync(a->stopAgent(std::nullopt, std::nullopt));
    EXPECT_EQ(a.service->seen.size(), 1);
    EXPECT_EQ(a->calls().count(QStringLiteral("openChat:") + id), opened + 1);
    EXPECT_TRUE(testing::noticesText(a->notices()).isEmpty());
  }
  {
    // Another conversation was opened while the stop was on its way.
    Agent a;
    runSync(a->openChat(id, std::nullopt, false));
    AppState* state = a.state.get();
    // The reply itself opens the other conversation, so the switch happens between the sending of
    // the stop and the handling of its answer. The conversation that was stopped must then not be
    // opened over the new one.
    a.service->reply = [state, other](const SeenRequest&) {
      spawn(state->openChat(other, std::nullopt, false));
      return FakeResponse::json(200, "{}");
    };
    const int opened = a->calls().count(QStringLiteral("openChat:") + id);
    runSync(a->stopAgent(id, std::nullopt));
    EXPECT_EQ(a->calls().count(QStringLiteral("openChat:") + id), opened);
  }
  {
    Agent a;
    // stopAgent does not throw as stopExecution does: the failure of the array reply ends up as a
    // notice on the Chat page, and runSync returns normally.
    a.service->reply = [](const SeenRequest&) { return FakeResponse::json(200, "[1]"); };
    runSync(a->stopAgent(id, std::nullopt));
    EXPECT_EQ(testing::noticeOf(a->notices(), NoticeOwner::onPage(Page::Chat)), QStringLiteral("Invalid cloud response."));
  }
}

// --- Connecting: refusals and stale passes ------------------------------

TEST(AppStateAgentConnect, RefusedStartsChangeNothing) {
  // arrange sets the one condition that forbids a connect. staleSession is a flag of its own
  // because it changes the argument of the call and not the state.
  struct Row {
    const char* name;
    std::function<void(Agent&)> arrange;
    bool staleSession = false;
  };
  const Row rows[] = {
      {"an execution runs", [](Agent& a) { a.queue->run = heldRun(QStringLiteral("r")); }},
      {"the executor claims", [](Agent& a) { a.queue->setClaiming(true); }},
      {"the agent is busy", [](Agent& a) { a->setAgentBusy(true); }},
      {"another connect runs", [](Agent& a) { a->setAgentConnecting(true); }},
      {"a chat message is being sent", [](Agent& a) { a->setChatSubmitting(true); }},
      {"a stale session", [](Agent&) {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    // A marker text: a connect that got past its checks would overwrite it, so finding it again
    // shows that the refusal came first.
    a->setAgentStatus(QStringLiteral("Earlier"));
    row.arrange(a);
    // A refused connect must not end the claim loop of the connection that is already there.
    a.queue->pretendQueue();
    // Read after arrange, because one row sets it to true itself. The refused call must leave that
    // value as it is and not reset it to false.
    const bool connecting = a->agentConnecting();
    runSync(a->connectAgent(row.staleSession ? std::optional<QUuid>(QUuid::createUuid()) : std::nullopt));
    EXPECT_EQ(a->agentStatus(), QStringLiteral("Earlier"));
    EXPECT_EQ(a->agentConnecting(), connecting);
    EXPECT_TRUE(a.queue->hasQueue());
    EXPECT_TRUE(a.recorder->log.isEmpty()) << a.recorder->log.join(u',').toStdString();
  }
}

// With no volume function installed the pass fails at the preparation. It must end with the
// connection, the connecting flag and the claim loop all off, and the cause in the status but not
// in the notices.
TEST(AppStateAgentConnect, AFailedPassEndsClosedWithItsTextAndTheDefaultFolderIsMadeOnce) {
  Agent a;
  a.queue->pretendQueue();
  runSync(a->connectAgent(a->sessionToken()));
  EXPECT_EQ(a->agentStatus(), unavailableText);
  EXPECT_TRUE(testing::noticesText(a->notices()).isEmpty());
  EXPECT_FALSE(a->agentConnected());
  EXPECT_FALSE(a->agentConnecting());
  EXPECT_FALSE(a.queue->hasQueue());
  // The runtime is closed once before the volume is prepared and once more on the failure path,
  // and the tool connection is reset last. Later tests count on there being two closes.
  EXPECT_EQ(a.recorder->log, QStringList({"runtime.close", "runtime.close", "mcp.reset"}));
  // No workspace was configured, so the pass falls back to a folder in the cache location. The
  // hash of the account id is part of the path, which gives each account its own folder.
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                         QStringLiteral("/SylvarinWorkspaceSources/") + sha256Hex("acct-1") +
                         QStringLiteral("/Workspace");
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 includes the setuid, setgid and sticky bits, so the comparison demands exactly
  // owner access and nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The folder given to the volume store is the default one, made once.
  QStringList sources;
  a.recorder->volume = [&sources](const QString&, const QString& source) -> std::shared_ptr<WorkspaceIsolation> {
    sources.append(source);
    throw SylvarinError::message(unavailableText);
  };
  // A file put in the folder between the two passes shows whether the second pass uses the folder
  // as it is or makes it anew.
  testing::writeFile(folder + QStringLiteral("/kept.txt"), "mine");
  runSync(a->connectAgent(std::nullopt));
  EXPECT_EQ(sources, QStringList{folder});
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/kept.txt")));
  // The fallback folder is not written into the configuration by a pass that failed.
  EXPECT_TRUE(a->config().workspace.isEmpty());
}

TEST(AppStateAgentConnect, ASignOutDuringTheVolumePreparationLeavesTheNewSessionAlone) {
  Agent a;
  // Atomic because the volume function sets it away from the main thread while waitUntil reads it
  // here. The function can block on the future without stopping the event loop for that same
  // reason.
  std::atomic<bool> entered{false};
  std::promise<void> release;
  // A shared future can be copied, and the function object that captures it has to be copyable; a
  // plain std::future would not compile.
  std::shared_future<void> released = release.get_future().share();
  a.recorder->volume = [&entered, released](const QString&, const QString&) -> std::shared_ptr<WorkspaceIsolation> {
    entered = true;
    released.wait();
    throw SylvarinError::message(unavailableText);
  };
  bool finished = false;
  // The coroutine takes what it needs as parameters and captures nothing. The lambda object is
  // gone at the end of this statement, but parameters are copied into the coroutine's frame and
  // live as long as it does.
  spawn([](AppState* s, bool* done) -> QCoro::Task<> {
    co_await s->connectAgent(std::nullopt);
    *done = true;
  }(a.state.get(), &finished));
  // The pass reaches the volume through awaited writes: the loop runs.
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  EXPECT_EQ(a->agentStatus(), QStringLiteral("Preparing workspace..."));
  // Signs out while the pass is stuck in the preparation. The text and the cleared log that follow
  // stand for the state after it, which the old pass must not touch.
  runSync(a->signOut(std::nullopt));
  a->setAgentStatus(QStringLiteral("Theirs"));
  a.recorder->log.clear();
  // Now the preparation fails in a session that has ended. The pass has to finish without writing
  // its failure text, closing the runtime again or resetting the tool connection.
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_EQ(a->agentStatus(), QStringLiteral("Theirs"));
  EXPECT_FALSE(a->agentConnecting());
  EXPECT_TRUE(a.recorder->log.isEmpty()) << a.recorder->log.join(u',').toStdString();
}

TEST(AppStateAgentConnect, AFailureWhoseCloseOutlivesTheSessionChangesNothingMore) {
  Agent a;
  // The pass fails at the volume, once released; hold the close of its
  // failure path.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // No gate is set yet, so the close at the start of the pass goes through, and the preparation
  // then waits here.
  a.recorder->volume = [released](const QString&, const QString&) -> std::shared_ptr<WorkspaceIsolation> {
    released.wait();
    throw SylvarinError::message(unavailableText);
  };
  bool finished = false;
  spawn([](AppState* s, bool* done) -> QCoro::Task<> {
    co_await s->connectAgent(std::nullopt);
    *done = true;
  }(a.state.get(), &finished));
  // The first close is over once this status shows, so a gate set from here on holds the close of
  // the failure path and not the one before it.
  ASSERT_TRUE(waitUntil([&] { return a->agentStatus() == QStringLiteral("Preparing workspace..."); }));
  Promise<void> gate;
  *a.closeGate = gate;
  release.set_value();
  // The second entry is written before the close waits, so at this point the failure path is known
  // to be held inside its close.
  ASSERT_TRUE(waitUntil([&] { return a.recorder->log.count(QStringLiteral("runtime.close")) == 2; }));
  // Empties the gate so that the closes of the sign-out and the new sign-in are not held. The
  // close that is already waiting has its own copy of the promise and stays held.
  a.closeGate->reset();
  runSync(a->signOut(std::nullopt));
  runSync(a->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
  ASSERT_TRUE(waitUntil([&] { return a->authenticated(); }));
  a->setAgentStatus(QStringLiteral("New session"));
  a.recorder->log.clear();
  // Lets the old pass go on after its close, now under another session. It must notice that and
  // leave the status and the tool connection as they are.
  gate.resolve();
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_EQ(a->agentStatus(), QStringLiteral("New session"));
  EXPECT_FALSE(a.recorder->log.contains(QStringLiteral("mcp.reset")));
}

TEST(AppStateAgentConnect, TheProviderKeyIsNamedByAccountAndServiceURL) {
  Agent a;
  a->setConfig(AgentConfiguration{QStringLiteral("https://models.example.test/v1"), QStringLiteral("m"), {}});
  // The name is a hash of the account and the address joined by a bar, so changing either one
  // leads to another keyring item. A key saved for one service is thus not found for another.
  EXPECT_EQ(a->providerKey(),
            QStringLiteral("provider-") + sha256Hex(QByteArrayLiteral("acct-1|https://models.example.test/v1")));
}

// --- Connecting with a real volume --------------------------------------

// Detaches every test volume when the test ends, however it ends.
struct VolumesDetached {
  ~VolumesDetached() {
    WorkspaceIsolation::unregisterAllForTesting();
    testing::detachTestVolumes();
  }
};

// Has the signature of the recorder's volume function, so a test switches from the failing default
// to a real volume with one assignment.
std::shared_ptr<WorkspaceIsolation> realVolume(const QString& root, const QString& source) {
  return WorkspaceVolumeStore(root).prepare(source);
}

// Reads at most 1 << 20 bytes, that is 1048576. Content that does not parse gives an empty object,
// which then fails the comparison in the test.
QJsonObject storedConfiguration() {
  const QString path = AgentRuntime::accountDirectory(QStringLiteral("acct-1")) + QStringLiteral("/agent.json");
  return QJsonDocument::fromJson(PrivateFile::read(path, 1 << 20).bytes).object();
}

TEST(AppStateAgentConnect, WithARealVolumeTheKeyTheModelAndTheHelpersAreResolved) {
  if (!testing::canMountVolumes()) GTEST_SKIP() << "real volumes need /dev/fuse and the right to mount (canMountVolumes)";
  const VolumesDetached detached;
  const QString project = testing::makePrivateDirectory(QStringLiteral("project"));
  testing::writeFile(project + QStringLiteral("/notes.txt"), "mine");
  // The workspace starts as the owner's own folder. The pass replaces it with the mounted copy, so
  // the two have to be told apart below.
  const AgentConfiguration configured{QStringLiteral("https://models.example.test/v1"), QStringLiteral("m"), project};
  {
    Agent a;
    a.recorder->volume = realVolume;
    a->setConfig(configured);
    a->setModelProvider(sylvarin::ModelProvider::Custom);
    a->setApiKey(QStringLiteral("sk-typed"));
    runSync(a->connectAgent(std::nullopt));
    // The fake network has no tool endpoint: the pass fails at the cloud
    // connection, after everything local was resolved and kept.
    EXPECT_FALSE(a->agentConnected());
    EXPECT_FALSE(a->agentConnecting());
    EXPECT_NE(a->agentStatus(), QStringLiteral("Enter an API key."));
    EXPECT_NE(a->agentStatus(), QStringLiteral("Reconnect the local agent."));
    // The field is emptied because the key has gone into the keyring, where the next line finds it
    // under the provider's name.
    EXPECT_TRUE(a->apiKey().isEmpty());
    EXPECT_EQ(a.keyring.state->items.value(a->providerKey()), QByteArray("sk-typed"));
    const QString mount = a->config().workspace;
    EXPECT_NE(mount, project);
    EXPECT_TRUE(QFile::exists(mount + QStringLiteral("/notes.txt")));
    // The workspace now points to the mount, but the name shown to the owner is still that of the
    // folder that was chosen.
    EXPECT_EQ(a->workspaceName(), QFileInfo(project).fileName());
    EXPECT_EQ(storedConfiguration(), QJsonObject({{"serviceURL", configured.serviceURL},
                                                  {"model", "m"},
                                                  {"workspace", mount}}));
    EXPECT_EQ(a.defaults->stringValue(QStringLiteral("model-provider:acct-1")), QStringLiteral("Custom API"));
    ASSERT_TRUE(a->agent().configuration);
    const VozaExecutionRuntime::Configuration& made = *a->agent().configuration;
    EXPECT_EQ(made.provider, VozaModelProvider::custom(QStringLiteral("sk-typed")));
    EXPECT_EQ(made.agent.model, QStringLiteral("m"));
    EXPECT_EQ(made.agent.workspace, mount);
    const QString resources = Resources::root();
    EXPECT_EQ(made.executable, resources + QStringLiteral("/Runtime/voza-code/bin/voza"));
    EXPECT_EQ(made.node, resources + QStringLiteral("/Runtime/voza-code/node/bin/node"));
    EXPECT_EQ(made.readOnly, QStringList({QFileInfo(made.launcher).absolutePath(),
                                          resources + QStringLiteral("/Runtime/voza-code")}));
    // cleanPath resolves the two steps up by text alone, so the protected place is the directory
    // two levels above the account's: /a/b/c would give /a.
    EXPECT_EQ(made.protectedLocations,
              QStringList{QDir::cleanPath(AgentRuntime::accountDirectory(QStringLiteral("acct-1")) +
                                          QStringLiteral("/../.."))});
    EXPECT_FALSE(made.instructionText.isEmpty());
    EXPECT_EQ(made.contextLimit, 131072);

    // Vextrel: the runtime alone gets the fixed model; the stored
    // configuration keeps the setting. The mount is found again.
    a->setModelProvider(sylvarin::ModelProvider::Vextrel);
    // Connects again on the same Agent, so the second pass meets a volume that is already mounted
    // and a configuration that already names the mount.
    runSync(a->connectAgent(std::nullopt));
    ASSERT_TRUE(a->agent().configuration);
    EXPECT_EQ(a->agent().configuration->agent.model, QStringLiteral("nuvrel-voza38-27b-fp8-pilot"));
    EXPECT_TRUE(a->agent().configuration->provider.isVextrel());
    EXPECT_EQ(storedConfiguration().value(QStringLiteral("model")), QStringLiteral("m"));
    EXPECT_EQ(a->config().workspace, mount);

    // The stored key is reused; another service URL cannot reach it.
    a->setModelProvider(sylvarin::ModelProvider::Custom);
    // No key is typed this time and the field is empty, so the key in the runtime's configuration
    // must have come from the keyring.
    runSync(a->connectAgent(std::nullopt));
    EXPECT_EQ(a->agent().configuration->provider, VozaModelProvider::custom(QStringLiteral("sk-typed")));
    AgentConfiguration moved = a->config();
    // The address is part of the item's name, so this one leads to a name with nothing stored
    // under it, and the owner is asked for a key.
    moved.serviceURL = QStringLiteral("https://other.example.test/v1");
    a->setConfig(moved);
    runSync(a->connectAgent(std::nullopt));
    EXPECT_EQ(a->agentStatus(), QStringLiteral("Enter an API key."));
    EXPECT_FALSE(a->agentConnected());
  }
  {
    // Resources whose helper programs are missing.
    const QString tree = testing::makePrivateDirectory(QStringLiteral("install"));
    // The install tree links to the real resources, but the bin directory beside them is empty.
    // Everything up to the helpers is found, and the pass then stops at the missing programs.
    ASSERT_TRUE(QFile::link(Resources::root(), tree + QStringLiteral("/Resources")));
    QDir().mkpath(tree + QStringLiteral("/bin"));
    Agent a(true, tree + QStringLiteral("/Resources"));
    a.recorder->volume = realVolume;
    a->setConfig(configured);
    runSync(a->connectAgent(std::nullopt));
    EXPECT_EQ(a->agentStatus(), QStringLiteral("Reconnect the local agent."));
  }
}

// A key the owner types while the pass waits for the volume or the keyring
// is not the one being saved: it stays in the field for the next pass.
TEST(AppStateAgentConnect, AKeyTypedDuringTheWaitsIsKept) {
  if (!testing::canMountVolumes()) GTEST_SKIP() << "real volumes need /dev/fuse and the right to mount (canMountVolumes)";
  const VolumesDetached detached;
  // holdVolume chooses which wait the pass is caught in. typed is what the owner enters during it,
  // and field is what must be left in the input when the pass is over.
  struct Row {
    const char* name;
    bool holdVolume;
    QString typed;
    QString field;
  };
  // In the third row the text typed again equals the key being saved. It is not a newer key, so
  // the field is emptied, while "sk-newer" stays in the other two.
  const Row rows[] = {
      {"typed during the volume preparation", true, QStringLiteral("sk-newer"), QStringLiteral("sk-newer")},
      {"typed during the keyring save", false, QStringLiteral("sk-newer"), QStringLiteral("sk-newer")},
      {"the same key typed again", false, QStringLiteral("sk-typed"), QString()},
  };
  const QString project = testing::makePrivateDirectory(QStringLiteral("typing-project"));
  testing::writeFile(project + QStringLiteral("/notes.txt"), "mine");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // entered can be fulfilled just once; a second set_value would throw. That fits because each
    // row makes one pass with its own promises, and the row's flag is copied into the closure.
    a.recorder->volume = [&entered, released, hold = row.holdVolume](const QString& root, const QString& source) {
      if (hold) {
        entered.set_value();
        released.wait();
      }
      return realVolume(root, source);
    };
    // In the rows that do not hold the volume, the save itself is held, so the pass has already
    // picked up the typed key when the field changes.
    if (!row.holdVolume) a.keyring.gateSaves(true);
    a->setConfig(AgentConfiguration{QStringLiteral("https://models.example.test/v1"), QStringLiteral("m"), project});
    a->setModelProvider(sylvarin::ModelProvider::Custom);
    a->setApiKey(QStringLiteral("sk-typed"));
    bool finished = false;
    spawn([](AppState* s, bool* done) -> QCoro::Task<> {
      co_await s->connectAgent(std::nullopt);
      *done = true;
    }(a.state.get(), &finished));
    // The connection's first checks run on a worker too: the loop turns
    // until the preparation has begun.
    std::future<void> began = entered.get_future();
    // Both branches poll while the event loop turns. wait_for with zero seconds does not block; a
    // blocking wait here would stop the loop that the pass needs to get as far as this point.
    if (row.holdVolume)
      ASSERT_TRUE(waitUntil([&] { return began.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    else
      ASSERT_TRUE(waitUntil([&] { return a.keyring.saves() == 1; }, 60000));
    // The change happens while the pass is held, and the hold is lifted straight afterwards, so
    // the comparison at the end of the pass sees the new text.
    a->setApiKey(row.typed);
    if (row.holdVolume)
      release.set_value();
    else
      a.keyring.gateSaves(false);
    ASSERT_TRUE(waitUntil([&] { return finished; }, 60000));
    EXPECT_EQ(a->apiKey(), row.field);
    // In each row the pass saves and uses the key it started with, whatever has been typed since.
    EXPECT_EQ(a.keyring.item(a->providerKey()), QByteArray("sk-typed"));
    ASSERT_TRUE(a->agent().configuration);
    EXPECT_EQ(a->agent().configuration->provider, VozaModelProvider::custom(QStringLiteral("sk-typed")));
  }
}

// A keyring that does not take the typed key (locked with its prompt
// declined, missing, refusing, or silent) does not make the custom provider
// impossible: the key is held for the run, the owner is told once that it
// will not be remembered, and the next pass uses it without asking the
// keyring again. A silent keyring holds the pass only for the save's bound.
// The sign-out forgets it.
TEST(AppStateAgentConnect, AKeyTheKeyringDoesNotTakeIsHeldForTheRun) {
  if (!testing::canMountVolumes()) GTEST_SKIP() << "real volumes need /dev/fuse and the right to mount (canMountVolumes)";
  const VolumesDetached detached;
  // make puts the in-memory keyring into one kind of failure before the connect. Two rows let the
  // save fail with a message, one locks the keyring, and one leaves its opening unanswered.
  struct Row {
    const char* name;
    std::function<void(testing::MemoryCredentialStore&)> make;
  };
  const Row rows[] = {
      {"locked, its prompt declined", [](testing::MemoryCredentialStore& k) { k.lock(false); }},
      {"no Secret Service",
       [](testing::MemoryCredentialStore& k) {
         k.state->saveFailure = QStringLiteral("The keyring is unavailable. Try opening Sylvarin again.");
       }},
      {"refusing the item",
       [](testing::MemoryCredentialStore& k) {
         k.state->saveFailure = QStringLiteral("Could not save the credential in the keyring.");
       }},
      {"silent", [](testing::MemoryCredentialStore& k) { k.gateOpen(true); }},
  };
  const QString notRemembered = QStringLiteral("This API key will not be remembered: the keyring is locked or unavailable.");
  const QString project = testing::makePrivateDirectory(QStringLiteral("held-key-project"));
  testing::writeFile(project + QStringLiteral("/notes.txt"), "mine");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a.recorder->volume = realVolume;
    row.make(a.keyring);
    a->setConfig(AgentConfiguration{QStringLiteral("https://models.example.test/v1"), QStringLiteral("m"), project});
    a->setModelProvider(sylvarin::ModelProvider::Custom);
    a->setApiKey(QStringLiteral("sk-typed"));
    // The longer limit is for the silent keyring, where the pass goes on only after the save has
    // run out of time.
    runSync(a->connectAgent(std::nullopt), std::chrono::seconds(90));
    // The fake network has no tool endpoint: the pass ends at the cloud
    // connection, with the key resolved.
    EXPECT_NE(a->agentStatus(), QStringLiteral("Enter an API key."));
    // The trouble with the keyring is told in a notice and must not appear as the reason why the
    // connect ended.
    EXPECT_FALSE(a->agentStatus().contains(QStringLiteral("keyring"))) << a->agentStatus().toStdString();
    EXPECT_EQ(testing::noticeOf(a->notices(), NoticeOwner::program()), notRemembered);
    EXPECT_TRUE(a->apiKey().isEmpty());
    ASSERT_TRUE(a->agent().configuration);
    EXPECT_EQ(a->agent().configuration->provider, VozaModelProvider::custom(QStringLiteral("sk-typed")));
    // Nothing was stored, so the key found in the runtime's configuration can only be the one held
    // in memory.
    EXPECT_FALSE(a.keyring.item(a->providerKey()));

    // The next pass: the held key, nothing asked of the keyring, nothing
    // said again.
    a->setNotices({});
    // Removes the configuration of the first pass. Without this the check below could be met by
    // the old one even if the second pass had built nothing.
    a->agent().configuration.reset();
    // The counters are compared after the second pass: equal numbers mean that the keyring was
    // neither read nor written, so a silent one could not delay the pass again.
    const int saves = a.keyring.saves();
    const int reads = a.keyring.reads();
    runSync(a->connectAgent(std::nullopt), std::chrono::seconds(90));
    ASSERT_TRUE(a->agent().configuration);
    EXPECT_EQ(a->agent().configuration->provider, VozaModelProvider::custom(QStringLiteral("sk-typed")));
    EXPECT_EQ(a.keyring.saves(), saves);
    EXPECT_EQ(a.keyring.reads(), reads);
    EXPECT_EQ(testing::noticesText(a->notices()), QString());

    // Signed out and in again: the key went with the account.
    a.keyring.gateOpen(false);
    runSync(a->signOut(std::nullopt), std::chrono::seconds(90));
    runSync(a->signIn(QStringLiteral("owner@example.test"), QStringLiteral("pw")));
    ASSERT_TRUE(a->authenticated());
    // The provider and the address are set again just as before, but no key is typed. If the held
    // key had outlived the sign-out, the pass would go past the key check and not end with this
    // text.
    a->setModelProvider(sylvarin::ModelProvider::Custom);
    a->setConfig(AgentConfiguration{QStringLiteral("https://models.example.test/v1"), QStringLiteral("m"), project});
    runSync(a->connectAgent(std::nullopt), std::chrono::seconds(90));
    EXPECT_EQ(a->agentStatus(), QStringLiteral("Enter an API key."));
  }
}

// The worker id's lock may be held by another process: the pass waits for
// it off the main thread, and the window keeps answering meanwhile.
TEST(AppStateAgentConnect, TheWorkerIdentityIsAwaitedWhileTheWindowKeepsAnswering) {
  if (!testing::canMountVolumes()) GTEST_SKIP() << "real volumes need /dev/fuse and the right to mount (canMountVolumes)";
  const VolumesDetached detached;
  const QString project = testing::makePrivateDirectory(QStringLiteral("identity-project"));
  testing::writeFile(project + QStringLiteral("/notes.txt"), "mine");
  Agent a;
  a.recorder->volume = realVolume;
  a->setConfig(AgentConfiguration{QStringLiteral("https://models.example.test/v1"), QStringLiteral("m"), project});
  a->setModelProvider(sylvarin::ModelProvider::Custom);
  a->setApiKey(QStringLiteral("sk-typed"));
  const QString root = AgentRuntime::accountDirectory(QStringLiteral("acct-1"));
  // Takes the lock before the connect starts, so the pass is certain to meet it held.
  testing::HeldLock lock(root + QStringLiteral("/worker-id.lock"));
  ASSERT_TRUE(lock.held());
  bool finished = false;
  spawn([](AppState* s, bool* done) -> QCoro::Task<> {
    co_await s->connectAgent(std::nullopt);
    *done = true;
  }(a.state.get(), &finished));
  ASSERT_TRUE(waitUntil([&] { return lock.waitedForHere(); }, 60000));
  bool fired = false;
  // The timer can fire only if the event loop runs. Its firing while the lock is still held shows
  // that the wait for the lock does not block the main thread.
  QTimer::singleShot(100, a.state.get(), [&fired] { fired = true; });
  ASSERT_TRUE(waitUntil([&] { return fired; }));
  EXPECT_TRUE(lock.held()) << "the event loop ran again only once the lock was given up";
  EXPECT_TRUE(a->agentConnecting());
  EXPECT_FALSE(finished);
  // Freeing the lock is all the pass needs to go on; it then makes the worker-id file and ends at
  // the cloud connection.
  lock.release();
  ASSERT_TRUE(waitUntil([&] { return finished; }, 60000));
  EXPECT_FALSE(a->agentConnecting());
  // Made once the lock was free; the pass went on to the cloud connection,
  // which the fake network does not serve.
  EXPECT_TRUE(QFile::exists(root + QStringLiteral("/worker-id")));
  EXPECT_NE(a->agentStatus(), QStringLiteral("Could not lock this local worker's identity."));
}

// Run by its own ctest entry inside a private session bus with its own
// gnome-keyring (with_keyring.sh); skipped elsewhere.
TEST(AppStateKeyring, ATypedKeyIsTheProviderItemOfTheDesktopKeyring) {
  if (qEnvironmentVariableIsEmpty("SYLVARIN_KEYRING_SESSION")) GTEST_SKIP() << "runs under with_keyring.sh";
  if (!testing::canMountVolumes()) GTEST_SKIP() << "real volumes need /dev/fuse and the right to mount (canMountVolumes)";
  const VolumesDetached detached;
  {
    // The last argument leaves the in-memory store out, so the key typed below goes to the keyring
    // of the session.
    Agent a(true, QString(), true);
    a.recorder->volume = realVolume;
    a->setConfig(AgentConfiguration{QStringLiteral("https://models.example.test/v1"), QStringLiteral("m"),
                                    testing::makePrivateDirectory(QStringLiteral("keyring-project"))});
    a->setModelProvider(sylvarin::ModelProvider::Custom);
    a->setApiKey(QStringLiteral("sk-in-the-keyring"));
    runSync(a->connectAgent(std::nullopt));
    EXPECT_TRUE(a->apiKey().isEmpty());
    EXPECT_NE(a->agentStatus(), QStringLiteral("Enter an API key."));
    ASSERT_TRUE(a->agent().configuration);
    EXPECT_EQ(a->agent().configuration->provider, VozaModelProvider::custom(QStringLiteral("sk-in-the-keyring")));

    // The item is read back with a separate program, by the service and account attributes. That
    // checks the stored form itself and not just that AppState can read what it wrote.
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"),
                 {QStringLiteral("lookup"), QStringLiteral("service"), Vault::service(), QStringLiteral("account"),
                  a->providerKey()});
    ASSERT_TRUE(lookup.waitForFinished(10000));
    EXPECT_EQ(lookup.exitCode(), 0) << lookup.readAllStandardError().toStdString();
    // Compared byte for byte, so a trailing newline or any other wrapping of the key would fail.
    EXPECT_EQ(lookup.readAllStandardOutput(), QByteArray("sk-in-the-keyring"));
  }
}

// --- The workspace folder -----------------------------------------------

TEST(AppStateAgentWorkspace, NoPanelWhileARunIsHeldOrClaiming) {
  // Each arrangement sets one of the states in which the workspace must not change, on an Agent of
  // its own. The count of panels shows that the refusal comes before the owner is asked for a
  // folder.
  const std::function<void(Agent&)> arrangements[] = {
      [](Agent& a) { a.queue->run = heldRun(QStringLiteral("r")); },
      [](Agent& a) { a.queue->setClaiming(true); },
      [](Agent& a) { a->setAgentConnecting(true); },
      [](Agent& a) { a->setChatSubmitting(true); },
  };
  for (const auto& arrange : arrangements) {
    Agent a;
    arrange(a);
    a->chooseWorkspace();
    EXPECT_EQ(a.panels, 0);
  }
  Agent signedOut(false);
  signedOut->chooseWorkspace();
  EXPECT_EQ(signedOut.panels, 0);
}

TEST(AppStateAgentWorkspace, ACancelledPanelChangesNothingAndAFailedPreparationShowsItsRefusal) {
  Agent a;
  a->setAgentStatus(QStringLiteral("Ready"));
  // panelAnswer has no value yet, so this is the cancelled panel: it was opened once, and neither
  // the status nor the connecting flag has moved.
  a->chooseWorkspace();
  EXPECT_EQ(a.panels, 1);
  EXPECT_EQ(a->agentStatus(), QStringLiteral("Ready"));
  EXPECT_FALSE(a->agentConnecting());

  a.panelAnswer = testing::makePrivateDirectory(QStringLiteral("project"));
  const AgentConfiguration before = a->config();
  // The preparation fails only when released: one that ends before the
  // background call is awaited finishes inside chooseWorkspace itself.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  a.recorder->volume = [released](const QString&, const QString&) -> std::shared_ptr<WorkspaceIsolation> {
    released.wait();
    throw SylvarinError::message(unavailableText);
  };
  // Returns while the preparation is still held, so the status and the flag can be read without
  // turning the event loop.
  a->chooseWorkspace();
  EXPECT_EQ(a->agentStatus(), QStringLiteral("Preparing workspace..."));
  EXPECT_TRUE(a->agentConnecting());
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return !a->agentConnecting(); }));
  // Not "Ready" beside a refusal.
  EXPECT_EQ(a->agentStatus(), unavailableText);
  EXPECT_EQ(testing::noticeOf(a->notices(), NoticeOwner::onPage(Page::Settings)), unavailableText);
  // The refused folder must not have replaced the configured one.
  EXPECT_EQ(a->config(), before);
}

// A folder refused, then imported once mended: the refusal names its cause
// first, and after the import the status is again what it was before the
// refusal ("Ready"), the refusal gone from the banner.
TEST(AppStateAgentWorkspace, AFolderImportedAfterARefusalGivesBackTheEarlierStatus) {
  if (!testing::canMountVolumes()) GTEST_SKIP() << "real volumes need /dev/fuse and the right to mount (canMountVolumes)";
  const VolumesDetached detached;
  Agent a;
  a.recorder->volume = realVolume;
  a->setAgentStatus(QStringLiteral("Ready"));
  const QString project = testing::makePrivateDirectory(QStringLiteral("mended-project"));
  testing::writeFile(project + QStringLiteral("/notes.txt"), "mine");
  // One symbolic link is enough to have the folder refused, and the text expected below names it.
  // The regular file beside it shows that the rest of the folder would have been acceptable.
  ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), project + QStringLiteral("/link")));
  a.panelAnswer = project;
  a->chooseWorkspace();
  ASSERT_TRUE(waitUntil([&] { return !a->agentConnecting(); }, 60000));
  const QString refusal = QStringLiteral("\u201Clink\u201D is a symbolic link. Choose a folder of regular files up to "
                                         "128 MB, without symbolic links or linked files.");
  EXPECT_EQ(a->agentStatus(), refusal);
  EXPECT_EQ(testing::noticeOf(a->notices(), NoticeOwner::onPage(Page::Settings)), refusal);

  // Removes the link itself and not the file it points to, so the folder now holds nothing but the
  // regular file and the same choice can succeed.
  ASSERT_TRUE(QFile::remove(project + QStringLiteral("/link")));
  a->chooseWorkspace();
  ASSERT_TRUE(waitUntil([&] { return !a->agentConnecting(); }, 60000));
  EXPECT_EQ(a->agentStatus(), QStringLiteral("Ready"));
  EXPECT_EQ(testing::noticesText(a->notices()), QString());
  EXPECT_EQ(a->workspaceName(), QFileInfo(project).fileName());
}

TEST(AppStateAgentWorkspace, RevealingAnUnpreparedWorkspaceExplainsItself) {
  Agent a;
  // The folder exists, but it is a plain directory that was put into the configuration without
  // being prepared as a volume. The reveal must refuse it with a notice and hand nothing to the
  // file manager.
  a->setConfig(AgentConfiguration{QStringLiteral("https://x.test/v1"), QStringLiteral("m"),
                                  testing::makePrivateDirectory(QStringLiteral("plain"))});
  a->revealWorkspace();
  EXPECT_EQ(testing::noticeOf(a->notices(), NoticeOwner::onPage(Page::Settings)), QStringLiteral("Connect the workspace before opening it."));
  EXPECT_TRUE(a.revealed.isEmpty());
}

// --- Run folders ----------------------------------------------------------

void writePrivate(const QString& path, const QByteArray& data, QFileDevice::Permissions mode) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(data);
  file.close();
  QFile::setPermissions(path, mode);
}

// An assignment.json naming an execution is what ties a folder to it. The default mode gives
// access to the owner alone; the test of a group-readable file passes its own.
void assignment(const QString& folder, const QString& execution,
                QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner) {
  writePrivate(folder + QStringLiteral("/assignment.json"),
               QJsonDocument(QJsonObject{{"execution_id", execution}}).toJson(), mode);
}

TEST(AppStateAgentArtifacts, OnlyTheExecutionsOwnFolderIsFound) {
  Agent a;
  const QString runs = AgentRuntime::accountDirectory(QStringLiteral("acct-1")) + QStringLiteral("/WorkspaceRuns/");
  const QString outside = testing::makePrivateDirectory(QStringLiteral("outside"));
  struct Row {
    const char* name;
    QString id;
    // Lays out the run folder; returns the expected result relative to it
    // ("" for the folder itself), or none.
    std::function<std::optional<QString>(const QString& folder, const QString& id)> arrange;
  };
  // The name of the artifact folder has to be a UUID too, as the row with other names shows.
  const QString artifact = QStringLiteral("9d4e2c10-5b8a-4f3e-9a7d-2c1b0e3f4a51");
  // The rows that expect nothing use an assignment naming the right execution wherever they can,
  // so the refusal is due to the one thing that is wrong: the size, the mode, the folder's name or
  // the link.
  const Row rows[] = {
      {"the folder itself", QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"),
       [](const QString& f, const QString& id) {
         assignment(f, id);
         return std::optional<QString>(QString());
       }},
      {"an artifact folder", QStringLiteral("aaaaaaaa-0000-4000-8000-000000000002"),
       [artifact](const QString& f, const QString& id) {
         assignment(f + u'/' + artifact, id);
         return std::optional<QString>(u'/' + artifact);
       }},
      {"another execution's assignment, then ours", QStringLiteral("aaaaaaaa-0000-4000-8000-000000000003"),
       [artifact](const QString& f, const QString& id) {
         // The assignment of the run folder names another execution. That must not end the search,
         // since the artifact folder below it has the right one.
         assignment(f, QStringLiteral("aaaaaaaa-0000-4000-8000-00000000ffff"));
         assignment(f + u'/' + artifact, id);
         return std::optional<QString>(u'/' + artifact);
       }},
      {"an oversized assignment", QStringLiteral("aaaaaaaa-0000-4000-8000-000000000004"),
       [](const QString& f, const QString& id) {
         // The padding alone is 16400 characters, so the file is larger than that while still
         // being valid JSON with the right execution id.
         QByteArray big = QJsonDocument(QJsonObject{{"execution_id", id}, {"pad", QString(16400, u'x')}}).toJson();
         writePrivate(f + QStringLiteral("/assignment.json"), big, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
         return std::optional<QString>();
       }},
      {"a group-readable assignment", QStringLiteral("aaaaaaaa-0000-4000-8000-000000000005"),
       [](const QString& f, const QString& id) {
         assignment(f, id, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
         return std::optional<QString>();
       }},
      {"only entries with names that are no UUID", QStringLiteral("aaaaaaaa-0000-4000-8000-000000000006"),
       [](const QString& f, const QString& id) {
         // Both folders hold a matching assignment, but neither name is a UUID: the second is one
         // with an extra x at the end.
         assignment(f + QStringLiteral("/notes"), id);
         assignment(f + QStringLiteral("/9D4E2C10-5B8A-4F3E-9A7D-2C1B0E3F4A51x"), id);
         return std::optional<QString>();
       }},
      {"a linked artifact folder pointing outside", QStringLiteral("aaaaaaaa-0000-4000-8000-000000000007"),
       [artifact, outside](const QString& f, const QString& id) {
         // The target of the link carries a matching assignment, so following the link would find
         // it. The result must be none because the folder lies outside the run.
         assignment(outside, id);
         QDir().mkpath(f);
         QFile::link(outside, f + u'/' + artifact);
         return std::optional<QString>();
       }},
      {"a malformed assignment", QStringLiteral("aaaaaaaa-0000-4000-8000-000000000008"),
       [](const QString& f, const QString&) {
         // The JSON breaks off after the colon, so there is no execution id to compare.
         writePrivate(f + QStringLiteral("/assignment.json"), "{\"execution_id\":", QFileDevice::ReadOwner);
         return std::optional<QString>();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString folder = runs + row.id;
    // An optional with an empty string means the run folder itself, and an optional without a
    // value means that nothing may be found. The two must not be mixed up when a row is added.
    const std::optional<QString> expected = row.arrange(folder, row.id);
    const std::optional<QString> found = a->localArtifacts(row.id);
    if (expected)
      EXPECT_EQ(found, QFileInfo(folder + *expected).canonicalFilePath());
    else
      EXPECT_FALSE(found) << found->toStdString();
  }

  // Ids that are not canonical lowercase UUIDs find nothing, even with a folder.
  const QString upper = QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001");
  EXPECT_FALSE(a->localArtifacts(upper));
  // Joined to the runs path, this would lead back to the folder of the first row, which exists and
  // matches. It is refused for the form of the id.
  EXPECT_FALSE(a->localArtifacts(QStringLiteral("../WorkspaceRuns/aaaaaaaa-0000-4000-8000-000000000001")));
  EXPECT_FALSE(a->localArtifacts(QString()));

  // Revealing shows the found folder selected; nothing when none is found.
  a->revealLocalArtifacts(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000002"));
  // This id has a folder, the one with the oversized assignment. It adds nothing to the log, so
  // the list below has a single entry.
  a->revealLocalArtifacts(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000004"));
  EXPECT_EQ(a.revealed, QStringList{QStringLiteral("reveal:") +
                                    QFileInfo(runs + QStringLiteral("aaaaaaaa-0000-4000-8000-000000000002/") + artifact)
                                        .canonicalFilePath()});
}

// "Local files" on a desktop that shows nothing says so in the error line;
// one that shows the folder leaves no error.
TEST(AppStateAgentArtifacts, ARevealTheDesktopRefusesIsShownAsAnError) {
  struct Row {
    const char* name;
    bool desktopAnswers;
    QString error;
  };
  const Row rows[] = {
      {"shown", true, QString()},
      {"no file manager took it", false, AppState::revealFailedText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    const QString id = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
    const QString folder = AgentRuntime::accountDirectory(QStringLiteral("acct-1")) + QStringLiteral("/WorkspaceRuns/") + id;
    assignment(folder, id);
    // Changes the answer of the revealer that AppState already holds.
    a.revealer->answer = row.desktopAnswers;
    a->revealLocalArtifacts(id);
    // The outcome of the reveal may be handled after the call has returned, so the loop is turned
    // before the notices are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(a.revealed, QStringList{QStringLiteral("reveal:") + QFileInfo(folder).canonicalFilePath()});
    EXPECT_EQ(testing::noticesText(a->notices()), row.error);
  }
}

// The desktop's revealer without a file manager on the bus: the parent
// folder goes to the opener program, whose exit status decides.
TEST(DesktopFileRevealer, TheOpenersOutcomeIsTheReveals) {
  const QString bin = testing::makePrivateDirectory(QStringLiteral("opener"));
  const QString seen = bin + QStringLiteral("/seen");
  // Writes a small shell script that stores its first argument in the seen file and exits with the
  // given status: opener(3) makes open-3, which exits with 3. It uses EXPECT_TRUE because
  // ASSERT_TRUE cannot be used in a function that returns a value.
  const auto opener = [&](int status) {
    const QString path = bin + QStringLiteral("/open-%1").arg(status);
    QFile script(path);
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\nexit %2\n").arg(seen).arg(status).toUtf8());
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
  };
  struct Row {
    const char* name;
    QString opener;
    bool shown;
    // Tells a program that ran and failed apart from one that did not start. Both give shown =
    // false, but only the first leaves a seen file.
    bool ran;
  };
  const Row rows[] = {
      {"the opener opened it", opener(0), true, true},
      {"the opener found no file manager", opener(3), false, true},
      {"the opener failed", opener(4), false, true},
      {"no opener on this desktop", QString(), false, false},
      {"an opener that cannot start", bin + QStringLiteral("/missing"), false, false},
  };
  const QString folder = testing::makePrivateDirectory(QStringLiteral("runs")) + QStringLiteral("/run");
  QDir().mkpath(folder);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes what the row before left behind; otherwise a row whose opener does not run would
    // still find the file.
    QFile::remove(seen);
    const std::unique_ptr<FileRevealer> revealer = FileRevealer::desktop(row.opener, false);
    EXPECT_EQ(runSync(revealer->reveal(folder)), row.shown);
    QFile file(seen);
    // The file can be opened exactly when the script has run, so the result of open() is itself
    // the check.
    EXPECT_EQ(file.open(QIODevice::ReadOnly), row.ran);
    if (row.ran) {
      EXPECT_EQ(QString::fromUtf8(file.readAll()), QFileInfo(folder).absolutePath());
    }
  }
}

TEST(AppStateAgentArtifacts, ADataDirectoryReachedThroughALinkIsFound) {
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  const QString real = testing::makePrivateDirectory(QStringLiteral("data"));
  const QString linked = testing::makePrivateDirectory(QStringLiteral("links")) + QStringLiteral("/data");
  ASSERT_TRUE(QFile::link(real, linked));
  // Set before the Agent is built, so the paths used by the state and by the assignment below both
  // go through the link.
  qputenv("XDG_DATA_HOME", QFile::encodeName(linked));
  {
    Agent a;
    const QString id = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000001");
    assignment(AgentRuntime::accountDirectory(QStringLiteral("acct-1")) + QStringLiteral("/WorkspaceRuns/") + id, id);
    const std::optional<QString> found = a->localArtifacts(id);
    ASSERT_TRUE(found);
    // The result is a canonical path, so it begins with the real directory although the folder was
    // reached through the link. A check that compared it with the linked path would wrongly reject
    // the folder.
    EXPECT_TRUE(found->startsWith(real)) << found->toStdString();
  }
  // Put back after the inner block, when the Agent that used the linked directory has been
  // destroyed.
  qputenv("XDG_DATA_HOME", saved);
}

}  // namespace
}  // namespace sylvarin
