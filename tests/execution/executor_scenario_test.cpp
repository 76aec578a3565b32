// The executor against the stand-in service over the real cloud tool
// connection, with the execution runtime over stand-in parts and every timer
// on a manual clock.
#include "executor_service_fixture.h"

#include "cloud/account_directory.h"
#include "cloud/transport_error.h"
#include "cloud/voza_error.h"
#include "execution/execution_receipts.h"
#include "execution/voza_local_executor.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"
#include "platform/spawn.h"
#include "support/fsync_recorder.h"

#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>
#include <QSslCertificate>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace sylvarin;
using namespace sylvarin::testing;
using namespace std::chrono_literals;

namespace {

// Ends the program when the main thread stops answering for `limit`: an
// event loop that froze would otherwise hang the test instead of failing it.
// The stand-ins end with the program (their standard input closes).
class FreezeWatch {
 public:
  // The thread starts in the initializer list, so the limit runs from construction and just once:
  // the scope that holds the watch has to end within it. The thread uses the mutex, the condition
  // and the flag at once, which works because those members are declared, and so constructed,
  // before the thread.
  explicit FreezeWatch(std::chrono::seconds limit)
      : thread_([this, limit] {
          // The lock is taken before the flag is looked at and given back while the thread waits,
          // so stop() can set the flag meanwhile.
          std::unique_lock lock(mutex_);
          // With a predicate, the wait returns the flag's value: a spurious wake-up goes back to
          // waiting, and a stop() that came before the wait began is noticed without sleeping.
          // False means the limit passed with the flag still unset.
          if (!woken_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "The main thread stopped answering for %lld s: the event loop froze.\n",
                         static_cast<long long>(limit.count()));
            // The program ends here without destructors or exit handlers. An ordinary exit would
            // run cleanup while the main thread is still stuck somewhere inside the code under
            // test.
            std::_Exit(1);
          }
        }) {}
  // A std::thread destroyed while joinable ends the program, so the destructor goes through
  // stop(), also when a failed ASSERT leaves the guarded scope early.
  ~FreezeWatch() { stop(); }
  void stop() {
    {
      // The flag changes under the mutex, so the change cannot fall between the watcher's look at
      // the flag and its going to sleep, where the notification would be lost. The inner block
      // gives the lock back before the notification, so the woken thread can take it at once.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_all();
    // The check makes a second stop() harmless: after an explicit call the destructor calls it
    // again, and joining a thread that was already joined would throw.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  // Keep this member last. Members are constructed in the order of declaration, and the thread's
  // function touches the three above as soon as it starts.
  std::thread thread_;
};

// Shared ground of the scenarios. The executor's callbacks are turned into lists of strings, the
// service is scripted and read through its control paths, and the agent is held or made to act
// through hooks on the harness. Waiting in wall time does not move the executor's timers: a test
// moves the harness clock itself and then runs the event loop until the effect shows.
class ExecutorScenario : public ExecutorServiceTest {
 protected:
  void SetUp() override {
    ExecutorServiceTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it is asked for
    // here; otherwise the lines below could use an executor that was not made.
    if (HasFatalFailure()) return;
    // Began and ended carry the execution's id and the quarantine does not, so one list shows the
    // order of steps across several executions and can be compared whole, as in "began:A",
    // "quarantined", "ended:A".
    executor->began = [this](const QString& id) { events.append(QStringLiteral("began:") + id); };
    executor->ended = [this](const QString& id) { events.append(QStringLiteral("ended:") + id); };
    executor->notice = [this](const QString& text) { notices.append(text); };
    executor->quarantined = [this] { events.append(QStringLiteral("quarantined")); };
  }

  // Keys in `extra` go in after the account and replace a key of the same name, so a test can add
  // a kind or a context, or override the account itself. The returned id is what the other helpers
  // take.
  QString enqueue(const QJsonObject& extra = {}) {
    QJsonObject body{{"account_id", account}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body.insert(it.key(), it.value());
    return service->control("POST", QStringLiteral("/__control/executions/enqueue"), body).value("id").toString();
  }
  // Reads the service's own list of tool calls with their arguments, in the order it holds them,
  // so tests can index it and compare claim ids. The list grows through a test, which is why
  // looped tests take its size first and look at what lies beyond it.
  QJsonArray calls(const QString& tool) {
    QJsonArray out;
    for (const QJsonValue& call : service->control("GET", QStringLiteral("/__control/executions/calls")).value("calls").toArray())
      if (call.toObject().value("tool").toString() == tool) out.append(call);
    return out;
  }
  // The service's side of an execution: its state, lease and completions. Compare it with
  // receipt(), which reads what the executor wrote on this machine; several tests need the two to
  // differ.
  QJsonObject record(const QString& id) {
    return service->control("GET", QStringLiteral("/__control/executions/") + id);
  }
  // Counts tool calls as HTTP requests to /mcp, from the request log. A request that a fault
  // answers with a status is counted too, so this is the count for attempts, while calls() is the
  // one for what the tool was asked. Clearing the service's log starts it again from zero.
  int toolCalls(const QString& tool) {
    int count = 0;
    for (const QJsonObject& entry : requests(QStringLiteral("/mcp"))) {
      const QJsonObject body = bodyOf(entry);
      if (body.value("method").toString() == QStringLiteral("tools/call") &&
          body.value("params").toObject().value("name").toString() == tool)
        ++count;
    }
    return count;
  }
  bool exists(const QString& name) const { return QFile::exists(root + u'/' + name); }
  QJsonObject receipt(const QString& name) const { return readJson(root + u'/' + name); }
  // Neither a claim in flight nor a run in hand. A loop that sleeps until its next claim is idle
  // as well, and so is the moment between two passes, so tests that need a pass to be over also
  // ask that the next claim lies in the future.
  bool idle() const { return !executor->claiming() && !executor->run; }
  // The agent's turn ends with the execution completed at the service, as
  // when it saved its reply.
  void completeDuringPrompt(const QString& id) {
    // The hook is replaced, not added to: among this helper, holdNextAgentAt and a test's own
    // assignment, the last one set before the agent is made is in force. The id is captured by
    // value because the prompt runs after this function has returned.
    harness.onMake = [this, id](FakeAgent& agent, FakeBridge&) {
      agent.duringPrompt = [this, id] {
        service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                         {{"state", "completed"}});
      };
    };
  }
  // The next call of `tool` is answered only at /__control/release.
  void holdOnce(const char* tool) {
    // One call is held and later ones pass, so a repeated claim can be told from the held one. The
    // fault list is set as a whole, so this also drops faults set earlier in the test.
    service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", tool}, {"times", 1},
                                              {"action", QJsonObject{{"hold", true}}}}});
  }
  // The next agent made holds at `gate` until the test releases it.
  void holdNextAgentAt(FakeAgent*& agent, Gate FakeAgent::*gate) {
    // The gate is closed while the agent is being made, before the executor can reach it. The
    // caller's pointer stays null until then and is captured by reference, so the variable has to
    // outlive the hook and must not be used before a wait has shown that the agent exists.
    harness.onMake = [&agent, gate](FakeAgent& made, FakeBridge&) {
      agent = &made;
      (made.*gate).close();
    };
  }
  // Starts the queue and waits until its run is in its turn, held at the
  // agent's prompt, with the status monitor on.
  bool startHeldAtPrompt(FakeAgent*& agent) {
    // The hook has to be in place before the queue starts, or the agent could be made without its
    // gate closed and run straight through its turn.
    holdNextAgentAt(agent, &FakeAgent::promptGate);
    executor->startQueue(account, configuration);
    // Both conditions are needed: the log entry shows that the prompt reached the agent, the
    // monitor that status polling is armed. A test that moved the clock with just the first would
    // find no poll to trigger.
    return waitUntil([&] { return executor->hasMonitor() && harness.log->entries.join(u'|').contains(QStringLiteral(".prompt:")); });
  }
  bool waitForEnd(const QString& id) {
    // Ids differ between executions, so an "ended" left in the list by an earlier one cannot
    // satisfy this wait. A timeout gives false, which callers turn into a fatal failure with the
    // notices as its text.
    return waitUntil([&] { return events.contains(QStringLiteral("ended:") + id); });
  }
  std::string noticesSaid() const { return notices.join(u'|').toStdString(); }
  // Runs the event loop for a while of wall time, for what must not happen.
  static void settleFor(int milliseconds) {
    // This spends real time and leaves the manual clock alone. It gives network replies and queued
    // work the chance to show an unwanted effect, but a timer of the executor comes due only when
    // a test advances the clock.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // The assertion is fatal for this helper alone: after a timeout the calling test goes on to its
  // own checks.
  void startAndSettle() {
    executor->startQueue(account, configuration);
    // A pass ends either with something told to the owner or with a next claim set in the future.
    // Being idle is not enough, since it can also hold between passes, before the next claim has
    // gone out.
    ASSERT_TRUE(waitUntil([&] { return idle() && (!notices.isEmpty() || executor->nextClaim() > harness.clock.now()); }));
  }

  // Lets the status monitor poll once (its interval), then once after each
  // of `delays`, each after the previous poll failed and the monitor waits
  // again. `polls` and `sleeping` are counted before the first.
  void pollThroughRetries(const std::vector<Clock::Duration>& delays) {
    // Both counts are the base for what follows. The polls give the expected total, and the number
    // of sleepers on the clock, taken while the monitor sleeps, is how the loop recognises that it
    // sleeps again.
    polls = toolCalls(QStringLiteral("vezivud_task_status"));
    sleeping = harness.clock.sleeperCount();
    // The monitor's interval is 15 s, so this brings the first poll, the one that meets the fault
    // the caller has set.
    harness.clock.advance(15s);
    int seen = polls;
    for (const Clock::Duration delay : delays) {
      // Traced with the delays 1, 2, 4 s: the poll at 15 s is the first, the wait of 1 s brings
      // the second and that of 2 s the third. The last advance, 4 s, brings a fourth, which is
      // left to the caller to wait for, because its outcome is what the test is about.
      ++seen;
      ASSERT_TRUE(waitUntil([&] {
        // The request is counted as it arrives, before its failure has been handled here. Only
        // with the sleeper back is the next wait armed; an advance made earlier would move the
        // clock past a wait that had not begun, and the retry would not come.
        return toolCalls(QStringLiteral("vezivud_task_status")) == seen && harness.clock.sleeperCount() == sleeping;
      }));
      // A failed poll that will be asked again must stay quiet; the owner hears of it once the
      // retries are used up.
      EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
      harness.clock.advance(delay);
    }
  }

  QStringList events;
  QStringList notices;
  // Set by pollThroughRetries and read by the tests afterwards to work out the total they expect.
  int polls = 0;
  // The number of sleepers on the manual clock in the settled state. HeldRun uses it in the same
  // way, for the wait before the next look.
  std::size_t sleeping = 0;
};

TEST_F(ExecutorScenario, NoWorkWaitsAtLeast25SecondsAndDropsTheClaimIntent) {
  // Taken before the start, so the 25 s are measured from a moment no later than the answer.
  const auto before = harness.clock.now();
  startAndSettle();
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_GE(executor->nextClaim(), before + 25s);
  EXPECT_FALSE(executor->serverPause());
  // An answer without work settles the claim id, so the intent file goes and the id is forgotten
  // in memory too. The next claim then gets a new one.
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  EXPECT_FALSE(executor->claimID());
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 1);

  // Nothing more before the deadline; the 5 s waits bring the next claim.
  harness.clock.advance(20s);
  // A timer that came due through the advance does its work in the event loop, so without this the
  // check below could pass just because nothing had run yet.
  QCoreApplication::processEvents();
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 1);
  // Together with the 20 s before this makes 30 s, past the 25 s the loop has to wait at least.
  harness.clock.advance(10s);
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 2 && idle(); }));
}

TEST_F(ExecutorScenario, AWorkerPauseKeepsItsScheduleAcrossQueueStarts) {
  // The service speaks in whole seconds since the epoch. They are taken from the harness's wall
  // clock, so that the scripted time and the manual clock lie on one time line.
  const qint64 wall = std::chrono::duration_cast<std::chrono::seconds>(harness.clock.wallNow().time_since_epoch()).count();
  service->control("PUT", QStringLiteral("/__control/executions/script"),
                   {{"answers", QJsonArray{QJsonObject{{"work", QJsonValue::Null}, {"reason", "worker_pause"},
                                                       {"next_claim_at", wall + 100}}}}});
  const auto before = harness.clock.now();
  startAndSettle();
  EXPECT_TRUE(executor->serverPause());
  const auto scheduled = executor->nextClaim();
  // The cast to seconds cuts off a fraction, so the time can be nearer than 100 s. With a wall
  // time of 1000.7 s the service is told 1000 + 100 = 1100, which is 99.3 s ahead; hence a range
  // and not an exact value.
  EXPECT_GT(scheduled, before + 98s);  // the service's time, read against the wall clock once
  EXPECT_LE(scheduled, before + 100s);
  executor->startQueue(account, configuration);
  // Starting the queue again normally asks for an immediate claim, but a pause set by the service
  // outranks it: the same time stands and no second claim goes out.
  EXPECT_EQ(executor->nextClaim(), scheduled);
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 1);
}

TEST_F(ExecutorScenario, AnImmediateClaimAskedDuringANoWorkAnswer) {
  // Asked for while the answer is in flight: a busy worker claims again at
  // once; a pause keeps the service's time.
  const qint64 wall = std::chrono::duration_cast<std::chrono::seconds>(harness.clock.wallNow().time_since_epoch()).count();
  // The field `again` says whether the second start, made while the first claim is held, brings
  // another claim as soon as the answer is in.
  struct Row {
    const char* name;
    QJsonObject answer;
    bool again;
  };
  const std::vector<Row> rows = {
      {"worker busy", {{"work", QJsonValue::Null}, {"reason", "worker_busy"}}, true},
      {"worker pause", {{"work", QJsonValue::Null}, {"reason", "worker_pause"}, {"next_claim_at", wall + 100}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The reset clears what the row before left in the executor, such as a claim time set by its
    // answer, so the order of the rows does not matter.
    executor->reset();
    service->control("PUT", QStringLiteral("/__control/executions/script"), {{"answers", QJsonArray{row.answer}}});
    service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"}, {"times", 1},
                                              {"action", QJsonObject{{"hold", true}}}}});
    // The service's list keeps the calls of the earlier row, so each row counts from its own
    // start.
    const int before = calls(QStringLiteral("vezivud_claim_task")).size();
    executor->startQueue(account, configuration);
    // The claim has to be at the service before the queue is started again; otherwise the second
    // start would come before the claim and not during it, and the test would show nothing.
    ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == before + 1; }));
    // This second start is the immediate claim asked for. It cannot send one now, as a claim is in
    // flight, so the executor has to remember it until the answer comes.
    executor->startQueue(account, configuration);
    service->control("POST", QStringLiteral("/__control/release"));
    if (row.again) {
      // The next turn of the loop claims again without waiting.
      ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == before + 2 && idle(); }));
      EXPECT_FALSE(executor->serverPause());
    } else {
      ASSERT_TRUE(waitUntil([&] { return idle() && executor->serverPause(); }));
      // The pause in the answer wins over the remembered request. The bound is 98 s and not 100 s
      // because the service's time was cut to whole seconds.
      EXPECT_GT(executor->nextClaim(), harness.clock.now() + 98s);
      QCoreApplication::processEvents();
      EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), before + 1);
    }
    // Takes away what is left of the fault list, so a later claim is not held by it.
    service->setFaults({});
  }
}

TEST_F(ExecutorScenario, AQueueStartedAgainDuringAHeldClaimWaitsForItsAnswer) {
  // The worker is switched off and on again (or the heartbeat fails and it
  // is switched on) while a claim is held at the service: the new loop finds
  // that claim still in flight.
  holdOnce("vezivud_claim_task");
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 1; }));
  {
    // Waiting in place for the held claim would block this thread for good, since the release
    // below could then not be sent. The watch turns such a freeze into a failed program after 20
    // s.
    FreezeWatch watch(20s);
    // The cancel lets the old loop go but cannot take back the request already at the service. The
    // start right after it therefore has to wait for that answer without blocking and without
    // sending a claim of its own.
    executor->cancelQueue();
    executor->startQueue(account, configuration);
    // The window goes on answering: timers fire, input is taken.
    bool fired = false;
    // A plain Qt timer in wall time, so it fires when the event loop turns, whatever the manual
    // clock says.
    QTimer::singleShot(100ms, [&] { fired = true; });
    QLineEdit field;
    // A posted event is delivered by the event loop and belongs to Qt from then on, hence the bare
    // new. It is addressed to the field itself, so no window has to be shown or focused for the
    // letter to arrive.
    QCoreApplication::postEvent(&field, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
    // Both effects need a turning loop: the timer for time, the key for input. If either failed to
    // come, the wait would end as false; if the loop stood still, the watch above would end the
    // program.
    ASSERT_TRUE(waitUntil([&] { return fired && field.text() == QStringLiteral("a"); }));
  }
  EXPECT_TRUE(executor->hasQueue());
  EXPECT_TRUE(executor->claiming());
  // Still the one claim: a second one sent beside it would mean two loops at work.
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 1);

  // The held answer, "empty", came after the queue was started again: the
  // one loop claims once more at once, and then waits for the service's time.
  service->control("POST", QStringLiteral("/__control/release"));
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 2 && idle(); }));
  // A second loop left over from the restart would send its claim about now, so the count is
  // looked at again after half a second of wall time.
  settleFor(500);
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 2);
  // An empty answer sets the wait to at least 25 s. The bound of 24 s leaves a little room and
  // still excludes an early claim.
  EXPECT_GE(executor->nextClaim(), harness.clock.now() + 24s);
  EXPECT_TRUE(executor->hasQueue());
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  harness.clock.advance(30s);
  // Exactly one more claim after 30 s: two loops asleep on the clock would have woken together and
  // made it four in all.
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 3 && idle(); }));
}

TEST_F(ExecutorScenario, AQueueLetGoBeforeItsClaimSendsNone) {
  // The worker is switched off while the pass waits for the account check.
  enqueue();
  holdOnce("vezivud_profile");
  // The count is taken first because the account check may have been called before this point,
  // while the fixture was being set up.
  const int checks = toolCalls(QStringLiteral("vezivud_profile"));
  executor->startQueue(account, configuration);
  // The check has arrived and is held, so the pass stands between its account check and its claim.
  // That is the point at which letting the queue go has to take effect.
  ASSERT_TRUE(waitUntil([&] { return toolCalls(QStringLiteral("vezivud_profile")) > checks; }));
  executor->cancelQueue();
  service->control("POST", QStringLiteral("/__control/release"));
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  settleFor(500);
  // Work is queued, so a claim would have been answered with it. The pass has to look after its
  // wait whether the queue is still wanted.
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 0);
  // The intent is written before a claim is sent, so its absence shows that the pass stopped
  // before even preparing one.
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  EXPECT_FALSE(executor->hasQueue());
  EXPECT_TRUE(events.isEmpty()) << events.join(u'|').toStdString();
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
}

TEST_F(ExecutorScenario, WorkClaimedForAQueueLetGoIsLeftToTheNextClaim) {
  // The worker is switched off while the claim is held; the service then
  // answers with work.
  const QString id = enqueue();
  // Set already here, although the run comes much later: the agent is made after the second start,
  // and the hook has to be there by then.
  completeDuringPrompt(id);
  holdOnce("vezivud_claim_task");
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 1; }));
  // The claim is at the service and its answer will bring an execution. From here on that answer
  // belongs to a queue nobody wants.
  executor->cancelQueue();
  service->control("POST", QStringLiteral("/__control/release"));
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  settleFor(500);
  // Nothing started, nothing reported; the claim is kept to be asked again.
  EXPECT_TRUE(events.isEmpty()) << events.join(u'|').toStdString();
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_TRUE(harness.brokers.empty());  // no assignment was started
  EXPECT_FALSE(executor->run);
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  // Read from the disk and then compared with the id in memory: both have to hold the same claim,
  // because either may be the one the next pass starts from.
  const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
  ASSERT_FALSE(claim.isEmpty());
  EXPECT_EQ(executor->claimID(), std::optional<QString>(claim));
  // Kept to show below that the second claim brought the same assignment and not a new one; a
  // second assignment would carry another lease.
  const QString lease = record(id).value("lease").toString();

  // Switched on again: the same claim brings the same execution, which runs.
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitForEnd(id))
      << events.join(u'|').toStdString() << " / " << noticesSaid();
  EXPECT_EQ(events.first(), QStringLiteral("began:") + id);
  const QJsonArray sent = calls(QStringLiteral("vezivud_claim_task"));
  ASSERT_GE(sent.size(), 2);
  // Index 1 is the claim after the restart. The same id is what lets the service answer with the
  // execution it had already handed out. More claims may follow after the run, hence the lower
  // bound on the size.
  EXPECT_EQ(sent[1].toObject().value("claim_id").toString(), claim);
  EXPECT_EQ(record(id).value("lease").toString(), lease);
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
}

TEST_F(ExecutorScenario, TheRunFolderIsDurableBeforeAnythingIsWrittenIntoIt) {
  const QString id = enqueue();
  completeDuringPrompt(id);
  // The recorder lists the paths flushed to disk while the function runs, in order, so the
  // positions in the list can be compared.
  const QStringList flushed = syncedDuring([&] {
    executor->startQueue(account, configuration);
    ASSERT_TRUE(waitForEnd(id))
        << noticesSaid();
  });
  // The search below compares whole strings, so the root is resolved here, links included, to the
  // form the flushed paths have.
  const QString runs = QFileInfo(root).canonicalFilePath() + QStringLiteral("/WorkspaceRuns");
  const QStringList artifacts = QDir(runs + u'/' + id).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  // The run folder's name below the execution's id is not known in advance. That there is exactly
  // one is also what allows the test to take the first.
  ASSERT_EQ(artifacts.size(), 1);
  const QString folder = runs + u'/' + id + u'/' + artifacts.first();
  // The folder of every new level, and the run folder itself, reached the
  // disk before the first file inside the run folder did.
  const qsizetype firstFile = flushed.indexOf(folder + QStringLiteral("/claim.json"));
  ASSERT_GE(firstFile, 0) << flushed.join(u' ').toStdString();
  for (const QString& directory : {runs, runs + u'/' + id, folder}) {
    const qsizetype at = flushed.indexOf(directory);
    // Checked apart from the order, since a folder that was not flushed has position -1, and -1
    // would pass as being before the file.
    EXPECT_GE(at, 0) << directory.toStdString();
    EXPECT_LT(at, firstFile) << directory.toStdString();
  }
}

TEST_F(ExecutorScenario, UnusableClaimsKeepTheClaimIdForTheNextAttempt) {
  struct Row {
    const char* name;
    QJsonObject answer;
    QString notice;
  };
  // The id is well formed, so in the first row the lease is the one thing wrong: it has 63
  // characters where the leases used elsewhere in these tests have 64.
  const QString id = QStringLiteral("5a5a5a5a-0000-4000-8000-000000000001");
  const std::vector<Row> rows = {
      {"short lease", {{"work", QJsonObject{{"id", id}}}, {"lease", QString(63, u'a')}},
       QStringLiteral("Could not verify the assigned execution.")},
      {"unknown reason", {{"work", QJsonValue::Null}, {"reason", "later"}},
       QStringLiteral("Could not verify the Sylvarin response.")},
      {"missing work", {{"reason", "empty"}}, QStringLiteral("Could not verify the Sylvarin response.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    executor->reset();
    // Without this the next row would start from the claim id the row before left behind, and its
    // first attempt would no longer show a new one.
    QFile::remove(root + QStringLiteral("/claim-intent.json"));
    service->control("PUT", QStringLiteral("/__control/executions/script"), {{"answers", QJsonArray{row.answer}}});
    const int before = calls(QStringLiteral("vezivud_claim_task")).size();
    QString claim;
    // The first attempt shows that the id is kept after an answer that cannot be used, the second
    // that the kept id is the one sent. The notices are cleared between them, so each attempt has
    // to tell the owner once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      notices.clear();
      startAndSettle();
      ASSERT_EQ(notices.size(), 1);
      EXPECT_EQ(notices.first(), row.notice);
      // The loop ends on an answer it cannot verify and does not ask again by itself. The second
      // attempt therefore comes from the start in startAndSettle.
      EXPECT_FALSE(executor->hasQueue());
      const QString kept = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
      EXPECT_FALSE(kept.isEmpty());
      if (attempt == 0) claim = kept;
      EXPECT_EQ(kept, claim);
    }
    const QJsonArray sent = calls(QStringLiteral("vezivud_claim_task"));
    // One claim for each attempt and nothing more. Both are then compared with the id found in the
    // file, which ties the receipt on disk to what was sent.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].toObject().value("claim_id").toString(), claim);
    EXPECT_EQ(sent[before + 1].toObject().value("claim_id").toString(), claim);
  }
}

TEST_F(ExecutorScenario, ALostClaimReplyIsAskedAgainWithTheSameClaimId) {
  const QString id = enqueue();
  completeDuringPrompt(id);
  // With no count given the fault is used once. The claim is carried out and the connection then
  // dropped, so the service has an assignment of which the executor knows nothing.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"},
                                            {"action", QJsonObject{{"drop", true}}}}});
  startAndSettle();
  // Claimed at the service, the answer lost: asked again shortly, quietly.
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_TRUE(executor->hasQueue());
  const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
  ASSERT_FALSE(claim.isEmpty());
  // Running at the service while no run exists here. A new claim id at this point would leave this
  // execution orphaned, which is why the old one has to be asked again.
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("running"));
  const QString lease = record(id).value("lease").toString();

  // A reset forgets the claim id in memory; the receipt brings it back.
  executor->reset();
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
  const QJsonArray sent = calls(QStringLiteral("vezivud_claim_task"));
  ASSERT_GE(sent.size(), 2);
  // The second claim carries the id read back from the file, since the reset took it out of
  // memory.
  EXPECT_EQ(sent[1].toObject().value("claim_id").toString(), claim);
  EXPECT_EQ(record(id).value("lease").toString(), lease);  // one claim, one lease
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("completed"));
  // The next claim, right after, finds the queue empty.
  ASSERT_TRUE(waitUntil([&] { return idle() && executor->nextClaim() > harness.clock.now(); }));
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  EXPECT_TRUE(events.contains(QStringLiteral("began:") + id));
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
}

TEST_F(ExecutorScenario, AClaimMetByAPassingFaultIsAskedAgainWithTheSameClaimId) {
  // A lost reply, a failing or overloaded service: the same claim is sent
  // again a second later, on the executor's clock, and its execution runs,
  // with nobody told and nothing run twice.
  struct Row {
    const char* name;
    QJsonObject action;
  };
  const std::vector<Row> rows = {
      {"lost reply", {{"drop", true}}},
      {"500", {{"status", 500}, {"body", QJsonObject{{"error", "down"}}}}},
      {"502", {{"status", 502}, {"body", "Bad gateway"}}},
      {"503", {{"status", 503}, {"body", QJsonObject{{"error", "busy"}}}}},
      {"408", {{"status", 408}, {"body", QJsonObject{{"error", "slow"}}}}},
      {"429", {{"status", 429}, {"body", QJsonObject{{"error", "later"}}}}},
  };
  // Each row is a complete life: a new execution, one failed claim, the wait of 1 s, the repeated
  // claim, the run and its end. The reset at the top also starts the wait at 1 s again for the
  // next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    executor->reset();
    events.clear();
    notices.clear();
    const QString id = enqueue();
    completeDuringPrompt(id);
    service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"},
                                              {"action", row.action}}});
    // The attempts are counted as requests because a claim answered with an error status has to
    // count here too.
    const int before = toolCalls(QStringLiteral("vezivud_claim_task"));
    startAndSettle();
    EXPECT_EQ(toolCalls(QStringLiteral("vezivud_claim_task")), before + 1);
    EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
    EXPECT_TRUE(executor->hasQueue());
    // An exact comparison is possible because the manual clock has not moved since the failure:
    // the first wait of the backoff is 1 s.
    EXPECT_EQ(executor->nextClaim(), harness.clock.now() + 1s);
    const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
    ASSERT_FALSE(claim.isEmpty());
    harness.clock.advance(1s);
    ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
    const QJsonArray sent = calls(QStringLiteral("vezivud_claim_task"));
    ASSERT_FALSE(sent.isEmpty());
    // The rows differ in how far the first request got: a dropped reply leaves a claim the tool
    // has seen, an error status may not. So the id has to be found at least once and no exact
    // number is asked for.
    int withClaim = 0;
    for (const QJsonValue& call : sent) withClaim += call.toObject().value("claim_id").toString() == claim;
    EXPECT_GE(withClaim, 1);
    EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("completed"));
    // One began and one ended: the repeated claim was taken as the same assignment and did not
    // start a second run.
    EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("ended:") + id}));
    EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
    ASSERT_TRUE(waitUntil([&] { return idle() && executor->nextClaim() > harness.clock.now(); }));
    EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  }
}

TEST_F(ExecutorScenario, AClaimKeepsFailingAndIsAskedAgainAtMostEvery30Seconds) {
  // One wait after another: 1, 2, 4, 8, 16 and then 30 s; the first answer
  // ends the backoff, and the next fault starts it at 1 s again.
  const QString id = enqueue();
  completeDuringPrompt(id);
  // Seven faults for the seven waits in the loop, so the eighth claim is the first that gets
  // through and brings the execution.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"}, {"times", 7},
                                            {"action", QJsonObject{{"status", 503}}}}});
  const int before = toolCalls(QStringLiteral("vezivud_claim_task"));
  executor->startQueue(account, configuration);
  int attempt = 0;
  for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(attempt);
    ++attempt;
    // The wait asks for the exact number of requests and for a next claim ahead, so the failure
    // has been handled and the new wait set before the clock moves.
    ASSERT_TRUE(waitUntil([&] {
      return toolCalls(QStringLiteral("vezivud_claim_task")) == before + attempt && idle() &&
             executor->nextClaim() > harness.clock.now();
    }));
    EXPECT_EQ(executor->nextClaim(), harness.clock.now() + delay);
    // One millisecond short of the deadline nothing may be sent; the millisecond that follows
    // brings the next claim. So each wait is checked from both sides and cannot be shorter or
    // longer than stated.
    harness.clock.advance(delay - 1ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(toolCalls(QStringLiteral("vezivud_claim_task")), before + attempt);
    harness.clock.advance(1ms);
  }
  ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  const QString next = enqueue();
  completeDuringPrompt(next);
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"},
                                            {"action", QJsonObject{{"status", 500}}}}});
  // The claim that follows a finished run races with the setting of the fault. Either it met the
  // fault, and the next claim is 1 s away, or it found the queue empty just before, and the next
  // claim is at least 25 s away.
  ASSERT_TRUE(waitUntil([&] { return idle() && executor->nextClaim() > harness.clock.now(); }));
  // More than a second means the second case. Going on by 30 s passes that longer wait, and the
  // claim it brings then meets the fault, so both ways lead to the same check.
  if (executor->nextClaim() > harness.clock.now() + 1s) {
    // The claim after the run found the queue empty before the fault was set.
    harness.clock.advance(30s);
    ASSERT_TRUE(waitUntil([&] { return idle() && executor->nextClaim() > harness.clock.now(); }));
  }
  // Back to 1 s and not 30 s: an answered claim in between has ended the old backoff.
  EXPECT_EQ(executor->nextClaim(), harness.clock.now() + 1s);
  harness.clock.advance(1s);
  ASSERT_TRUE(waitForEnd(next)) << noticesSaid();
}

TEST_F(ExecutorScenario, AClaimRefusedInWordsEndsTheLoopAndKeepsTheClaimId) {
  // A refusal that asking again would only repeat: the owner reads it, the
  // loop waits for the owner or the next heartbeat, the claim id stays.
  struct Row {
    const char* name;
    QJsonObject action;
    QString notice;
  };
  // The rows show how the sentence is built: the status in brackets, then the service's reason
  // when there is one. The reason may be a string or an object with a message, a line break in it
  // becomes a space, and a body that is not JSON adds nothing. An error inside a successful HTTP
  // answer gets a sentence without a status.
  const std::vector<Row> rows = {
      {"409", {{"status", 409}, {"body", QJsonObject{{"error", "This worker is switched off."}}}},
       QStringLiteral("Sylvarin could not confirm this operation (409). The service says: This worker is switched off.")},
      {"400 with its reason on two lines", {{"status", 400}, {"body", QJsonObject{{"error", QJsonObject{{"message", "bad\nclaim"}}}}}},
       QStringLiteral("Sylvarin could not confirm this operation (400). The service says: bad claim")},
      {"403 without a reason", {{"status", 403}, {"body", "no"}},
       QStringLiteral("Sylvarin could not confirm this operation (403).")},
      {"an error result", {{"rpc_result", QJsonObject{{"isError", true}, {"content", QJsonArray{}}}}},
       QStringLiteral("Sylvarin could not complete this operation.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    executor->reset();
    notices.clear();
    // A new claim id for each row, so that the check for a kept id below cannot be satisfied by
    // the file of the row before.
    QFile::remove(root + QStringLiteral("/claim-intent.json"));
    service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"},
                                              {"action", row.action}}});
    startAndSettle();
    EXPECT_EQ(notices, QStringList{row.notice});
    EXPECT_FALSE(executor->hasQueue());
    EXPECT_FALSE(receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString().isEmpty());
    const int sent = toolCalls(QStringLiteral("vezivud_claim_task"));
    // A minute is twice the longest wait of the backoff, so a loop that was still retrying would
    // have sent its next claim by now.
    harness.clock.advance(60s);
    settleFor(100);
    EXPECT_EQ(toolCalls(QStringLiteral("vezivud_claim_task")), sent);
  }
}

// What stopped the claim loop is told as the loop's own notice, and a claim
// the service answers again is reported, which ends it; a claim answered
// before anything stopped the loop reports the same and tells nothing.
TEST_F(ExecutorScenario, ARefusedClaimIsTheLoopsNoticeAndTheNextAnsweredClaimEndsIt) {
  QStringList loopNotices;
  int claimed = 0;
  // With this callback set, what stops the claim loop goes here and not to the general notices,
  // which stay empty below. The test before sets no such callback and finds the same sentence in
  // the general list.
  executor->claimNotice = [&](const QString& text) { loopNotices.append(text); };
  // Called for an answered claim, also when the answer is that there is no work. The queue is
  // empty in this test, so the count reaches 1 without a run.
  executor->claimed = [&] { ++claimed; };
  service->setFaults(QJsonArray{QJsonObject{
      {"path", "/mcp"},
      {"tool_name", "vezivud_claim_task"},
      {"action", QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "This worker is switched off."}}}}}}});
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return idle() && !loopNotices.isEmpty(); }));
  EXPECT_EQ(loopNotices, QStringList{QStringLiteral(
                             "Sylvarin could not confirm this operation (409). The service says: This worker is switched off.")});
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_EQ(claimed, 0);

  service->setFaults({});
  startAndSettle();
  // The first claim was refused and did not count; the second was answered and did. The loop's
  // notice is still the single one from before, so a good answer adds none.
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(loopNotices.size(), 1);
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
}

// The owner reads one reason for a failed turn: the sentence the banner
// shows is the one the saved conversation keeps.
TEST_F(ExecutorScenario, AFailedTurnSavesTheReasonTheOwnerIsShown) {
  const QString id = enqueue();
  const QString reason = QStringLiteral("The AI response was interrupted. Review this conversation before retrying.");
  harness.onMake = [reason](FakeAgent& agent, FakeBridge&) {
    // The agent's turn ends with this error, whose text is meant for the owner. It has to come out
    // the same in two places: the notice here and the error of the completion sent to the service.
    agent.promptError = std::make_exception_ptr(SylvarinError::message(reason));
  };
  startAndSettle();
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first(), reason);
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  ASSERT_EQ(completions.size(), 1);
  // Compared with the same string as the notice above, so a change to one text that forgets the
  // other fails here.
  EXPECT_EQ(completions[0].toObject().value("error").toString(), reason);
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
}

TEST_F(ExecutorScenario, AFailedStartIsSettledAsFailedAndTheQueueGoesOn) {
  const QString id = enqueue();
  // The error comes at the connection, before there is a session or a turn, so the run fails with
  // nothing said by the agent.
  harness.onMake = [](FakeAgent& agent, FakeBridge&) { agent.connectError = std::make_exception_ptr(VozaError::invalidConnection()); };
  startAndSettle();
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first(), QStringLiteral("Reconnect the local agent."));
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  // The two texts differ on purpose: the owner is told what to do on this machine, while the
  // conversation gets the general sentence, without the local cause.
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("error").toString(),
            QStringLiteral("The AI task ended without a confirmed result. Review this conversation before retrying."));
  // The service shows it final, so settling removed the receipt; the
  // completion intent stays as the record of the report.
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  // The file's name goes on after the execution's id with a part the test does not know, hence the
  // pattern.
  const QStringList intents = QDir(root).entryList({QStringLiteral("completion-intent-") + id + QStringLiteral("-*.json")});
  EXPECT_EQ(intents.size(), 1);
  // The failure is known and cost this execution alone: nothing to review,
  // the local agent stays connected and the queue goes on.
  EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("ended:") + id}));
  EXPECT_TRUE(executor->hasQueue());
}

TEST_F(ExecutorScenario, AFailedPassWhoseRunTheServiceShowsOverCostsThatRunAlone) {
  // The turn fails after the service has the execution's outcome (its reply
  // saved, then the save's reply lost), or fails outright: the failed pass
  // reads the service's record, the run ends there once, and the next queued
  // execution is claimed and completes with no owner action.
  struct Row {
    // `saved` says whether the service already has the outcome when the turn fails. From that
    // follow the final state, the number of completions the executor sends and what the owner is
    // told: nothing to send and nothing to tell in the first row, one completion and one notice in
    // the second.
    const char* name;
    bool saved;
    std::exception_ptr error;
    QString state;
    int completes;
    QStringList notices;
  };
  const QString reason = QStringLiteral("The model service refused the request (400): bad input.");
  const std::vector<Row> rows = {
      {"a lost reply on the reply's save", true,
       std::make_exception_ptr(TransportError(QNetworkReply::RemoteHostClosedError, QStringLiteral("closed"))),
       QStringLiteral("completed"), 0, {}},
      {"a turn that failed in words", false, std::make_exception_ptr(SylvarinError::message(reason)),
       QStringLiteral("failed"), 1, {reason}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    notices.clear();
    const QString id = enqueue();
    // Both are queued before the start, so the second can be reached only if the loop goes on by
    // itself after the failed first one.
    const QString next = enqueue();
    harness.onMake = [&](FakeAgent& agent, FakeBridge&) {
      // One hook serves both runs. The agent is captured as a reference to the object itself,
      // because the prompt runs long after the call that handed it over has returned.
      agent.duringPrompt = [&, &agent = agent] {
        const bool first = executor->run && executor->run->id == id;
        // The error is chosen while the prompt is under way, from the run in hand: the first
        // execution fails with the row's error, the second with none.
        agent.promptError = first ? row.error : nullptr;
        // Nothing is saved in this case, so the service still shows the execution running, and it
        // is the executor that has to report it as failed.
        if (first && !row.saved) return;
        service->control("POST", QStringLiteral("/__control/executions/") + (first ? id : next) + QStringLiteral("/force"),
                         {{"state", "completed"}});
      };
    };
    executor->startQueue(account, configuration);
    ASSERT_TRUE(waitForEnd(next)) << events.join(u'|').toStdString() << " / " << noticesSaid() << " / claims "
                                  << calls(QStringLiteral("vezivud_claim_task")).size() << " / "
                                  << record(next).value("state").toString().toStdString() << " / "
                                  << executor->hasQueue() << executor->claiming();
    EXPECT_EQ(record(id).value("state").toString(), row.state);
    EXPECT_EQ(record(next).value("state").toString(), QStringLiteral("completed"));
    int completes = 0;
    // Counted for the first execution's id alone, since the list also holds the calls of the other
    // row.
    for (const QJsonValue& call : calls(QStringLiteral("vezivud_complete_task"))) completes += call.toObject().value("id").toString() == id;
    EXPECT_EQ(completes, row.completes);
    EXPECT_EQ(notices, row.notices);
    EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("ended:") + id,
                                   QStringLiteral("began:") + next, QStringLiteral("ended:") + next}));
    EXPECT_TRUE(executor->hasQueue());
    EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
    // Both are final at the service: their run folders are marked so, for
    // pruning once they are old.
    for (const QString& execution : {id, next})
      EXPECT_TRUE(waitUntil([&] { return exists(QStringLiteral("WorkspaceRuns/") + execution + QStringLiteral("/final")); }));
    // The reset comes after the last pass is over, so that the next row does not start in the
    // middle of a claim.
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    executor->reset();
  }
}

TEST_F(ExecutorScenario, LeftoverReceipts) {
  struct Row {
    const char* name;
    const char* state;
    bool question;
    const char* kind;
    QString notice;  // empty: removed and claimed on
  };
  // A leftover is removed when the service shows the execution over or waiting for the owner's
  // answer. Running, or queued with no question, leaves open what became of it, so the receipt
  // stays and no claim is made.
  const std::vector<Row> rows = {
      {"completed is removed", "completed", false, "task", {}},
      {"queued with a question is removed", "queued", true, "task", {}},
      {"queued without a question stays", "queued", false, "task",
       QStringLiteral("The previous local execution is still open. Stop it from its conversation, on any device; queued tasks go on by themselves once it has ended.")},
      {"running stays", "running", false, "task",
       QStringLiteral("The previous local execution is still open. Stop it from its conversation, on any device; queued tasks go on by themselves once it has ended.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    notices.clear();
    service->clearLog();
    const int claimsBefore = calls(QStringLiteral("vezivud_claim_task")).size();
    const QString id = enqueue({{"kind", row.kind}});
    QJsonObject force{{"state", row.state}};
    if (row.question) force.insert("question", QJsonObject{{"text", "Which one?"}});
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), force);
    // Written out as text so that the file can be compared byte for byte below. The lease is made
    // up and not the service's; the rows turn on the state read back, not on a completion.
    const QByteArray leftover = QStringLiteral(R"({"id":"%1","kind":"%2","phase":"running","lease":"%3","worker_id":"%4"})")
                                    .arg(id, QString::fromLatin1(row.kind), QString(64, u'b'), worker)
                                    .toUtf8();
    writeFile(root + QStringLiteral("/unfinished-execution.json"), leftover);
    startAndSettle();
    if (row.notice.isEmpty()) {
      EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
      EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
      // One claim after the receipt is gone: the same pass that clears it goes on to claim.
      EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore + 1);
    } else {
      ASSERT_EQ(notices.size(), 1);
      EXPECT_EQ(notices.first(), row.notice);
      QFile file(root + QStringLiteral("/unfinished-execution.json"));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      // The same bytes as before: a leftover that stays is not rewritten, so nothing recorded
      // about the run is lost.
      EXPECT_EQ(file.readAll(), leftover);
      EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore);
    }
    QFile::remove(root + QStringLiteral("/unfinished-execution.json"));
    executor->reset();
  }
}

TEST_F(ExecutorScenario, ALeftoverStoppedByTheOwnerElsewhereSettlesByItselfAndTheQueueGoesOn) {
  // A crash left a run open; the service still shows it running.
  const QString id = enqueue();
  const QString lease = QString(64, u'c');
  // The lease is set at the service and put into the receipt below. Without the match the
  // completion sent later could be refused and the run would stay open.
  service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                   {{"state", "running"}, {"lease", lease}});
  writeFile(root + QStringLiteral("/unfinished-execution.json"),
            QStringLiteral(R"({"id":"%1","kind":"task","phase":"running","lease":"%2","worker_id":"%3"})")
                .arg(id, lease, worker)
                .toUtf8());
  const QString next = enqueue();
  completeDuringPrompt(next);
  startAndSettle();
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first(), QStringLiteral("The previous local execution is still open. Stop it from its "
                                            "conversation, on any device; queued tasks go on by themselves once it "
                                            "has ended."));
  // The loop stays alive although it claims nothing: it comes back to look at the leftover, and
  // that is how the stop made elsewhere is found without the owner doing anything here.
  EXPECT_TRUE(executor->hasQueue());
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 0);
  // Looked at again 30 s later: still open, and the owner is not told twice.
  const qsizetype reads = requests(QStringLiteral("/api/agents/") + id).size();
  harness.clock.advance(30s);
  // The read count shows that the look took place. Without it, an unchanged number of notices
  // could simply mean that nothing had happened yet.
  ASSERT_TRUE(waitUntil([&] { return requests(QStringLiteral("/api/agents/") + id).size() > reads && idle(); }));
  settleFor(50);
  EXPECT_EQ(notices.size(), 1);
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 0);

  // The owner stops it from another device: within the next look it is
  // completed as stopped, and the queued execution is claimed and run.
  runSync(cloud->json(QStringLiteral("/api/agents/") + id + QStringLiteral("/control"), QStringLiteral("POST"),
                      QJsonObject{{"action", "terminate"}}));
  harness.clock.advance(30s);
  ASSERT_TRUE(waitForEnd(next)) << noticesSaid();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  EXPECT_EQ(record(next).value("state").toString(), QStringLiteral("completed"));
  // Still the first notice: neither the repeated look nor the settling told the owner again.
  EXPECT_EQ(notices.size(), 1) << noticesSaid();
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
}

TEST_F(ExecutorScenario, AStoppedLeftoverSettlesWhateverConnectionItRanOn) {
  // An owner's stop that was never confirmed here (a quit, a sign-out, a
  // frozen agent) leaves the run behind; every restart or reconnect mints a
  // new connection id, so the old one can never match again.
  const QString review =
      QStringLiteral("The previous local execution is still open. Stop it from its conversation, on any device; queued tasks go on by themselves once it has ended.");
  struct Row {
    const char* name;
    const char* phase;
    const char* state;   // at the service
    bool stopped;        // the receipt's record of the stop
    bool thisWorker;
    bool rightLease;
    bool settles;        // completed as terminated and the claim goes on
    const char* notice;  // when it does not settle
  };
  // Two things are needed to settle: a stop, recorded in the receipt or shown by the service, and
  // the same worker. The third row settles with the service still at running, the fourth has no
  // stop on either side, and the fifth fails on the worker alone. The last one does send its
  // completion and is refused for its lease.
  const std::vector<Row> rows = {
      {"quarantined after an unconfirmed stop", "needsReview", "stopping", true, true, true, true, nullptr},
      {"quit while stopping", "stopRequested", "stopping", true, true, true, true, nullptr},
      {"stop request that never reached the service", "stopRequested", "running", true, true, true, true, nullptr},
      {"held for review, never stopped", "needsReview", "running", false, true, true, false, "review"},
      {"another worker's run", "needsReview", "stopping", true, false, true, false, "review"},
      {"a lease the service refuses", "needsReview", "stopping", true, true, false, false,
       "Sylvarin could not complete this operation."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    notices.clear();
    const int claimsBefore = calls(QStringLiteral("vezivud_claim_task")).size();
    const int completesBefore = calls(QStringLiteral("vezivud_complete_task")).size();
    const QString id = enqueue();
    const QString lease = QString(64, u'c');
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                     {{"state", row.state}, {"lease", lease}});
    // The connection id is a foreign one in each row, also in those that settle, so a match on it
    // cannot be what decides.
    const QJsonObject leftover{{"id", id},
                               {"kind", "task"},
                               {"phase", row.phase},
                               {"lease", row.rightLease ? lease : QString(64, u'd')},
                               {"stopped", row.stopped},
                               {"output", "half a reply"},
                               {"connection_id", "6b6b6b6b-0000-4000-8000-00000000c0de"},
                               {"worker_id", row.thisWorker ? worker : QStringLiteral("someone-else")}};
    writeFile(root + QStringLiteral("/unfinished-execution.json"), QJsonDocument(leftover).toJson());
    startAndSettle();
    int completes = 0;
    const QJsonArray all = calls(QStringLiteral("vezivud_complete_task"));
    // Starts at the size taken before the row, so completions of earlier rows are left out, and
    // counts just those for this execution.
    for (int i = completesBefore; i < all.size(); ++i) completes += all[i].toObject().value("id").toString() == id;
    if (row.settles) {
      EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
      EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
      ASSERT_EQ(completes, 1);
      EXPECT_EQ(all.last().toObject().value("error").toString(), QStringLiteral("Stopped by the owner."));
      // The partial reply in the receipt's output goes to the service with the completion, so what
      // the agent had written before the stop is not lost.
      EXPECT_EQ(record(id).value("completions").toArray().last().toObject().value("result").toString(),
                QStringLiteral("half a reply"));
      EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
      EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore + 1);
    } else {
      ASSERT_EQ(notices.size(), 1);
      // The word "review" in the table stands for the long sentence above; any other text is
      // compared as written.
      EXPECT_EQ(notices.first(), QString::fromUtf8(row.notice) == QStringLiteral("review") ? review
                                                                                            : QString::fromUtf8(row.notice));
      EXPECT_EQ(record(id).value("state").toString(), QString::fromLatin1(row.state));
      EXPECT_TRUE(exists(QStringLiteral("unfinished-execution.json")));
      EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore);
    }
    QFile::remove(root + QStringLiteral("/unfinished-execution.json"));
    // An execution left running or stopping would still be open at the service when the next row
    // enqueues its own, so it is made final here.
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                     {{"state", "failed"}});
    executor->reset();
  }
}

TEST_F(ExecutorScenario, AReceiptsTemporaryLeftByAKillIsRemovedEvenWhenTheQueueStopsForReview) {
  // Killed between writing a receipt's temporary and renaming it: the next
  // start removes it, also when a leftover then stops the queue, and leaves
  // every other file alone.
  const QString id = enqueue();
  service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                   {{"state", "running"}});
  writeFile(root + QStringLiteral("/unfinished-execution.json"),
            QStringLiteral(R"({"id":"%1","kind":"task","phase":"running","lease":"%2","worker_id":"%3"})")
                .arg(id, QString(64, u'b'), worker)
                .toUtf8());
  const QString temporary = QStringLiteral(".execution-receipt-6b6b6b6b-0000-4000-8000-000000000001");
  // Cut off in the middle of the JSON, as a kill during the write would leave it. It must go by
  // its name, since its content cannot be read.
  writeFile(root + u'/' + temporary, R"({"claim_id":)");
  // The same prefix without an id after it: the cleanup has to match the full form of the name, or
  // it would take this file too.
  writeFile(root + QStringLiteral("/.execution-receipt-notes"), "kept");
  startAndSettle();
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first(),
            QStringLiteral("The previous local execution is still open. Stop it from its conversation, on any device; queued tasks go on by themselves once it has ended."));
  EXPECT_FALSE(exists(temporary));
  EXPECT_TRUE(exists(QStringLiteral(".execution-receipt-notes")));
  EXPECT_TRUE(exists(QStringLiteral("unfinished-execution.json")));
}

TEST_F(ExecutorScenario, AClaimIntentOfAnotherWorkerBlocksClaiming) {
  // The claim id is well formed and the worker is not this one. Sending it would claim in another
  // worker's name, and replacing the file would lose a claim that may have been answered.
  const QByteArray other = R"({"claim_id":"6b6b6b6b-0000-4000-8000-000000000002","worker_id":"someone-else"})";
  writeFile(root + QStringLiteral("/claim-intent.json"), other);
  startAndSettle();
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first(), QStringLiteral("Review the pending claim receipt before continuing."));
  QFile file(root + QStringLiteral("/claim-intent.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The file is neither removed nor rewritten, so the owner finds it as it was.
  EXPECT_EQ(file.readAll(), other);
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 0);
}

TEST_F(ExecutorScenario, AHappyChatIsClaimedRunAndSettledWithoutACompletionCall) {
  const QString id = enqueue({{"context", QJsonObject{{"conversation_turn", QJsonObject{{"message_id", "m-1"}, {"instruction", "Hello"}}}}}});
  // Two executions in the queue show that the loop claims the next one after a normal end, with no
  // wait between them.
  const QString second = enqueue();
  QStringList prompts;
  harness.onMake = [&](FakeAgent& agent, FakeBridge&) {
    // The hook serves both runs and completes whichever of the two the service shows running,
    // which is the one being worked on, because they run one after the other.
    agent.duringPrompt = [&, &agent = agent] {
      prompts.append(harness.log->entries.isEmpty() ? QString() : harness.log->entries.last());
      // The agent saved its reply: the service shows the execution completed.
      for (const QString& execution : {id, second})
        if (record(execution).value("state").toString() == QStringLiteral("running"))
          service->control("POST", QStringLiteral("/__control/executions/") + execution + QStringLiteral("/force"),
                           {{"state", "completed"}});
      (void)agent;
    };
  };
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitForEnd(second))
      << events.join(u'|').toStdString() << " / " << noticesSaid() << " / "
      << harness.log->entries.join(u'|').left(2000).toStdString();
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  // The order matters as much as the entries: the second must not begin before the first has
  // ended.
  EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("ended:") + id,
                                 QStringLiteral("began:") + second, QStringLiteral("ended:") + second}));
  // The service already shows the execution completed when the turn returns, so the executor only
  // reads that and sends no completion. No completion intent is written either.
  EXPECT_EQ(calls(QStringLiteral("vezivud_complete_task")).size(), 0);
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_TRUE(QDir(root).entryList({QStringLiteral("completion-intent-*")}).isEmpty());
  // The claim is kept whole beside the run.
  const QStringList runs = QDir(root + QStringLiteral("/WorkspaceRuns/") + id).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  ASSERT_EQ(runs.size(), 1);
  const QJsonObject claim = readJson(root + QStringLiteral("/WorkspaceRuns/") + id + u'/' + runs.first() + QStringLiteral("/claim.json"));
  // The copy of the claim in the run folder outlives the receipts, so the lease can still be found
  // there after everything else has been cleaned up.
  EXPECT_EQ(claim.value("lease").toString(), record(id).value("lease").toString());
  // Each claim came at once after the previous execution was settled; the
  // third found the queue empty.
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 3 && idle(); }));
  EXPECT_GE(executor->nextClaim(), harness.clock.now() + 24s);
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  ASSERT_GE(prompts.size(), 1);
}

TEST_F(ExecutorScenario, AnOwnerMessageBecomesOneSteeringTurnOfTheSameSession) {
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  holdNextAgentAt(agent, &FakeAgent::promptGate);
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return executor->hasMonitor() && harness.log->entries.join(u'|').contains(QStringLiteral(".prompt:")); }));
  // The message waits at the service. The executor learns of it from its next status poll, which
  // is what the advance of 15 s brings.
  service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/message"),
                   {{"message", "Also add the figures."}, {"message_id", "m-9"}});
  harness.clock.advance(15s);
  // The message's id is noted while the first turn is still held, so the steering turn can follow
  // as soon as that turn returns.
  ASSERT_TRUE(waitUntil([&] { return executor->run && executor->run->steering == QStringLiteral("m-9"); }));
  // The running turn has been asked to end for the message, and the watch limits how long that may
  // take. It also has to be off again once the turn returns, or it would quarantine the run later.
  EXPECT_TRUE(executor->hasStopWatch());
  // The first turn returns; the steering turn saves the reply.
  agent->duringPrompt = [&] {
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "completed"}});
  };
  // The hook above was set while the first turn already stood at the gate, so it acts for the
  // second turn and not for this one.
  agent->promptGate.release();
  ASSERT_TRUE(waitForEnd(id))
      << noticesSaid() << " / " << harness.log->entries.join(u'|').toStdString();
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  QStringList prompts;
  for (const QString& entry : harness.log->entries)
    if (entry.startsWith(QStringLiteral("agent1.prompt:"))) prompts.append(entry.mid(14));
  ASSERT_EQ(prompts.size(), 2);
  EXPECT_EQ(prompts[1], VozaExecutorRules::steeringPrompt(QStringLiteral("m-9")));
  EXPECT_EQ(calls(QStringLiteral("vezivud_complete_task")).size(), 0);
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
}

TEST_F(ExecutorScenario, AnOwnerMessageAfterAnAcceptedEndGetsNoSteeringTurn) {
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  holdNextAgentAt(agent, &FakeAgent::promptGate);
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return executor->hasMonitor() && harness.log->entries.join(u'|').contains(QStringLiteral(".prompt:")); }));
  service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/message"),
                   {{"message", "One more thing."}, {"message_id", "m-3"}});
  harness.clock.advance(15s);
  // Steering is already due at this point. What follows has to cancel it, or a turn would be spent
  // on an execution that is over.
  ASSERT_TRUE(waitUntil([&] { return executor->run && executor->run->steering == QStringLiteral("m-3"); }));
  // Within the same turn the agent's tool call finds the execution finished:
  // the tool host accepts the end of the pass.
  service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "completed"}});
  ASSERT_FALSE(harness.brokers.empty());
  ASSERT_TRUE(harness.brokers.back()->handler);
  // The test speaks for the agent here: a tool call in JSON-RPC, handed to the handler the broker
  // was given, with the run's own id and lease.
  const QJsonObject call{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                         {"params", QJsonObject{{"name", "vezivud_task_status"},
                                                 {"arguments", QJsonObject{{"id", id}, {"lease", record(id).value("lease")}}}}}};
  const std::optional<QByteArray> answer =
      runSync(harness.brokers.back()->handler(QJsonDocument(call).toJson(QJsonDocument::Compact)));
  ASSERT_TRUE(answer);
  // Awaited before the gate opens. Once the turn returns the executor decides about the steering
  // turn, and by then the accepted end has to be known.
  ASSERT_TRUE(runSync(harness.runtime->hasAcceptedEnd())) << answer->toStdString();
  agent->promptGate.release();
  ASSERT_TRUE(waitForEnd(id))
      << noticesSaid() << " / " << harness.log->entries.join(u'|').toStdString();
  int prompts = 0;
  // The comparison adds 0 or 1 for each log entry, so the sum is the number of prompts; a steering
  // turn would make it 2.
  for (const QString& entry : harness.log->entries) prompts += entry.startsWith(QStringLiteral("agent1.prompt:"));
  EXPECT_EQ(prompts, 1);
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_EQ(calls(QStringLiteral("vezivud_complete_task")).size(), 0);
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
}

TEST_F(ExecutorScenario, AnOwnerMessageArrivingDuringASteeringTurnGetsOneMoreTurn) {
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  holdNextAgentAt(agent, &FakeAgent::promptGate);
  // Read anew at each use, so the waits below see the prompts as they come. Their number tells
  // which turn the agent is in.
  const auto prompts = [&] {
    QStringList out;
    for (const QString& entry : harness.log->entries)
      if (entry.startsWith(QStringLiteral("agent1.prompt:"))) out.append(entry.mid(14));
    return out;
  };
  const auto message = [&](const char* messageID) {
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/message"),
                     {{"message", "More, please."}, {"message_id", messageID}});
  };
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return executor->hasMonitor() && prompts().size() == 1; }));
  message("m-1");
  harness.clock.advance(15s);
  ASSERT_TRUE(waitUntil([&] { return executor->run && executor->run->steering == QStringLiteral("m-1"); }));
  // The steering turn holds; meanwhile the agent acknowledges m-1 and the
  // owner adds m-2.
  agent->duringPrompt = [&] { agent->promptGate.close(); };
  // The hook set just above closes the gate again from within the next turn. It runs before the
  // agent reaches the gate, so the steering turn is held there as the first one was.
  agent->promptGate.release();
  ASSERT_TRUE(waitUntil([&] { return prompts().size() == 2; }));
  EXPECT_EQ(prompts()[1], VozaExecutorRules::steeringPrompt(QStringLiteral("m-1")));
  // The acknowledgement goes out over the fixture's own connection in place of the agent's, and it
  // needs the lease of the running execution to be accepted.
  const QString lease = record(id).value("lease").toString();
  runSync(connection->tool(QStringLiteral("vezivud_task_status"),
                           QJsonObject{{"id", id}, {"lease", lease}, {"ack_message_id", "m-1"}}));
  // Sent after the acknowledgement of the first message, so the next poll finds m-2 as the one
  // still open. It arrives during a steering turn and must lead to another one.
  message("m-2");
  harness.clock.advance(15s);
  ASSERT_TRUE(waitUntil([&] { return executor->run && executor->run->steering == QStringLiteral("m-2"); }));
  agent->duringPrompt = [&] {
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "completed"}});
  };
  agent->promptGate.release();
  ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
  // The first prompt and one for each message: m-1 was not repeated after it had been
  // acknowledged, and m-2 was not lost.
  ASSERT_EQ(prompts().size(), 3);
  EXPECT_EQ(prompts()[2], VozaExecutorRules::steeringPrompt(QStringLiteral("m-2")));
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
}

TEST_F(ExecutorScenario, AnOwnerStopIsReportedAsTerminated) {
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  ASSERT_TRUE(startHeldAtPrompt(agent));
  // Returns once the service has taken the stop, while the agent is still held in its turn. The
  // checks that follow therefore see a run that is stopping and not yet ended.
  runSync(executor->stop(false));
  EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("phase").toString(), QStringLiteral("stopRequested"));
  EXPECT_TRUE(executor->hasStopWatch());
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("stopping"));
  // The gate stands for the time the agent takes to obey. It opens before the clock moves, so the
  // stop is confirmed within the watch's 3 s.
  agent->promptGate.release();  // the cancelled turn returns
  ASSERT_TRUE(waitForEnd(id))
      << noticesSaid();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  // The owner's stop and the returning turn both lead to the end of the run, and the service must
  // still get a single completion.
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("state").toString(), QStringLiteral("terminated"));
  EXPECT_EQ(completions[0].toObject().value("error").toString(), QStringLiteral("Stopped by the owner."));
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_EQ(QDir(root).entryList({QStringLiteral("completion-intent-") + id + QStringLiteral("-*.json")}).size(), 1);
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  // A stop watch that fires after the run was settled changes nothing.
  harness.clock.advance(3s);
  // The 3 s of the watch have now passed with the run already settled. Had it stayed armed, the
  // quarantine would show up here.
  QCoreApplication::processEvents();
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
}

namespace receipt_steps {

// What the receipts' worker did, in order, with the thread that did it.
struct Step {
  std::thread::id thread;
  QString text;
};
// The steps are noted on the receipts' thread and read on the test's, so both sides take this
// lock. The list lives at namespace scope because the watcher is a plain function with nothing
// captured.
std::mutex mutex;
std::vector<Step> steps;

void record(const char* step, const QString& path) {
  QString text = QString::fromLatin1(step) + u' ' + QFileInfo(path).fileName();
  // For the run's receipt the phase is read back from the file, since one file name passes through
  // several phases and the name alone would not show their order.
  if (QLatin1String(step) == QLatin1String("save") && text.contains(QStringLiteral("unfinished")))
    text += u' ' + readJson(path).value("phase").toString();
  // Taken after the file has been read, so the lock is held just for the append.
  std::lock_guard lock(mutex);
  steps.push_back({std::this_thread::get_id(), text});
}

}  // namespace receipt_steps

TEST_F(ExecutorScenario, TheReceiptsAreWrittenOffTheWindowsThreadInTheirOrder) {
  {
    // The list is global and would keep steps from an earlier run of this test in the same
    // process.
    std::lock_guard lock(receipt_steps::mutex);
    receipt_steps::steps.clear();
  }
  ExecutionReceipts::watchSteps(&receipt_steps::record);
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  ASSERT_TRUE(startHeldAtPrompt(agent));
  // The stop's receipt is on disk before its request reaches the service.
  runSync(executor->stop(false));
  EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("phase").toString(), QStringLiteral("stopRequested"));
  agent->promptGate.release();
  ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
  // Taken off before the list is read, so no later step is added through it, and so that other
  // tests do not write into this list.
  ExecutionReceipts::watchSteps(nullptr);

  std::lock_guard lock(receipt_steps::mutex);
  QStringList texts;
  for (const receipt_steps::Step& step : receipt_steps::steps) {
    // Writing and flushing a receipt can take long on a busy disk, and on this thread it would
    // hold up the window. The id is compared for each step, not just for the first.
    EXPECT_NE(step.thread, std::this_thread::get_id()) << step.text.toStdString();
    texts.append(step.text);
  }
  const QString completion = QDir(root).entryList({QStringLiteral("completion-intent-") + id + QStringLiteral("-*.json")}).value(0);
  ASSERT_FALSE(completion.isEmpty());
  // The order is what makes a kill survivable. The claim intent is there before the claim, the
  // run's receipt is saved before the intent goes, and the completion intent is written before
  // that receipt is removed. So at each point at least one file tells the next start what was
  // under way.
  const QStringList expected = {QStringLiteral("save claim-intent.json"),
                                QStringLiteral("save unfinished-execution.json claimed"),
                                QStringLiteral("remove claim-intent.json"),
                                QStringLiteral("save unfinished-execution.json running"),
                                QStringLiteral("save unfinished-execution.json stopRequested"),
                                QStringLiteral("save ") + completion,
                                QStringLiteral("remove unfinished-execution.json")};
  // A lower bound, because the loop claims again after the run and may add the steps of that next
  // claim; the comparison takes just the first seven.
  ASSERT_GE(texts.size(), expected.size()) << texts.join(u'|').toStdString();
  EXPECT_EQ(texts.mid(0, expected.size()), expected) << texts.join(u'|').toStdString();
}

TEST_F(ExecutorScenario, AStopNotConfirmedWithin3SecondsQuarantinesTheRun) {
  const QString id = enqueue();
  harness.onMake = [&](FakeAgent& made, FakeBridge&) { made.promptGate.close(); };
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return executor->hasMonitor() && harness.log->entries.join(u'|').contains(QStringLiteral(".prompt:")); }));
  // The service's record cannot be read meanwhile, so nothing can settle it.
  service->setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/agents/*"}, {"times", 0},
                                            {"action", QJsonObject{{"hold", true}}}}});
  // Started without waiting for it to finish, since the test has to move the clock and watch the
  // run while the stop is still under way.
  spawn(executor->stop(false));
  ASSERT_TRUE(waitUntil([&] { return record(id).value("state").toString() == QStringLiteral("stopping"); }));
  // One tenth of a second before the watch's 3 s are over. The run is still in hand, and the 100
  // ms that follow end it.
  harness.clock.advance(2900ms);
  QCoreApplication::processEvents();
  EXPECT_TRUE(executor->run);
  harness.clock.advance(100ms);
  ASSERT_TRUE(waitUntil([&] { return !executor->run; }));
  // The quarantine is told before the end, so whoever listens knows at "ended" that this run did
  // not settle.
  EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("quarantined"),
                                 QStringLiteral("ended:") + id}));
  EXPECT_EQ(notices, QStringList{QStringLiteral("The local agent did not answer the stop and was closed. Sylvarin is "
                                                "checking with the service again how the local task ended; queued "
                                                "tasks go on by themselves once it knows. Retry checks now.")});
  const QJsonObject kept = receipt(QStringLiteral("unfinished-execution.json"));
  EXPECT_EQ(kept.value("phase").toString(), QStringLiteral("needsReview"));
  // The stop is kept in the receipt beside the phase. The phase now says needsReview, so without
  // this mark the later completion could not be reported as the owner's stop.
  EXPECT_TRUE(kept.value("stopped").toBool());
  EXPECT_FALSE(executor->hasQueue());
  service->setFaults({});
  service->control("POST", QStringLiteral("/__control/release"));
  // The reads held until now are answered here, after the run was given up. Their results must not
  // touch it any more.
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  QCoreApplication::processEvents();
  // Results of the old epoch are dropped: no second notice, the receipt stays.
  EXPECT_EQ(notices.size(), 1);
  EXPECT_TRUE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_TRUE(executor->held());

  // A second after it was held it is looked at again: the service shows it
  // stopping, so it is completed as the owner's stop and settles by itself.
  executor->resumed = [this] { events.append(QStringLiteral("resumed")); };
  // The look needs no action from the owner: the service is reachable again, and the first wait
  // after the quarantine is 1 s.
  harness.clock.advance(1s);
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("resumed")); })) << noticesSaid();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  // The one completion comes from the look. The stop that was not confirmed had sent none.
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("error").toString(), QStringLiteral("Stopped by the owner."));
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_FALSE(executor->held());
  EXPECT_EQ(notices.size(), 1);
}

// The run's completion could not be confirmed: it is held for review, and
// looked at again by itself until the service's record settles it.
class HeldRun : public ExecutorScenario {
 protected:
  void SetUp() override {
    ExecutorScenario::SetUp();
    if (HasFatalFailure()) return;
    // As the application does: the worker switched on again, the queue
    // started.
    executor->resumed = [this] {
      // Noted before the queue is started, so in the list "resumed" stands ahead of the "began" it
      // leads to.
      events.append(QStringLiteral("resumed"));
      executor->startQueue(account, configuration);
    };
  }
  // Claims `id`, whose turn saves no reply, and quarantines it when its
  // completion meets `fault`; the next execution's turn saves its reply.
  void quarantineOn(const QString& id, const QJsonObject& fault) {
    // The hook is used for the held run and for the one that follows. For `id` it returns at once,
    // so that turn ends without a reply and the executor has to send a completion, which is where
    // the fault waits.
    harness.onMake = [this, id](FakeAgent& agent, FakeBridge&) {
      agent.duringPrompt = [this, id] {
        if (!executor->run || executor->run->id == id) return;
        service->control("POST", QStringLiteral("/__control/executions/") + executor->run->id + QStringLiteral("/force"),
                         {{"state", "completed"}});
      };
    };
    // Used once, so the first completion fails and one sent again by a later look gets through.
    service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_complete_task"}, {"action", fault}}});
    executor->startQueue(account, configuration);
    ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("quarantined")) && idle(); }))
        << events.join(u'|').toStdString() << " / " << noticesSaid();
    // The notices have to be empty when this helper is called; a looped test clears them first. A
    // failure here ends the helper alone, which is why callers ask for fatal failures right after
    // it.
    ASSERT_EQ(notices.size(), 1);
    // Only the end of the sentence is fixed. Its beginning tells the cause, which depends on the
    // fault.
    EXPECT_TRUE(notices.first().endsWith(QStringLiteral(
        "Sylvarin is checking with the service again how the local task ended; queued tasks go on by themselves once it "
        "knows. Retry checks now.")))
        << noticesSaid();
    ASSERT_TRUE(executor->held());
    EXPECT_EQ(executor->held()->id, id);
    EXPECT_FALSE(executor->hasQueue());
    EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("phase").toString(), QStringLiteral("needsReview"));
    // Counted with the wait for the next look already on the clock, so the same number later means
    // that the executor waits again.
    sleeping = harness.clock.sleeperCount();
  }
  qsizetype reads(const QString& id) { return requests(QStringLiteral("/api/agents/") + id).size(); }
  // Moves the clock to just before the next look and sees none, then to it
  // and sees it read the service's record once and wait again.
  void nextLookAfter(const QString& id, Clock::Duration delay) {
    // The reads of the service's record are the trace a look leaves, so looks are counted by them.
    const qsizetype before = reads(id);
    // One millisecond early there must be no look, and with the millisecond after it there must be
    // exactly one. A failing expectation therefore tells too early from too late.
    harness.clock.advance(delay - 1ms);
    settleFor(30);
    EXPECT_EQ(reads(id), before);
    harness.clock.advance(1ms);
    // Waits for the sleeper as well as for the read, so the next call can move the clock without
    // passing a wait that has not begun.
    ASSERT_TRUE(waitUntil([&] { return reads(id) == before + 1 && harness.clock.sleeperCount() == sleeping; }));
  }
  // Completions the service has recorded, not requests sent: one that failed before it was
  // recorded does not count here.
  int completionsOf(const QString& id) { return record(id).value("completions").toArray().size(); }
};

TEST_F(HeldRun, ItSettlesByItselfOnceTheServiceAnswersAndTheNextQueuedExecutionRuns) {
  struct Row {
    const char* name;
    QJsonObject fault;
    int completionRequests;  // of the held run, the first one's among them
  };
  const std::vector<Row> rows = {
      // Committed, then its reply lost: the look reads it failed and sends nothing more.
      {"the completion's reply lost after it was committed", QJsonObject{{"drop", true}}, 1},
      // Never reached the service's record: the look reads it running and
      // sends the same completion again.
      {"the completion met by a failing service",
       QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "down"}}}}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    notices.clear();
    // The requests are compared as a total below, so the log has to start empty in each row.
    service->clearLog();
    const int claimsBefore = calls(QStringLiteral("vezivud_claim_task")).size();
    const QString id = enqueue();
    const QString next = enqueue();
    quarantineOn(id, row.fault);
    if (HasFatalFailure()) return;
    // Nothing claimed while it is held.
    EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore + 1);

    // Looked at a second later, with no owner action.
    harness.clock.advance(1s);
    ASSERT_TRUE(waitForEnd(next)) << events.join(u'|').toStdString() << " / " << noticesSaid();
    EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
    // One recorded completion in both rows. In the second, two requests were sent but the first
    // did not reach the record, so the conversation gets its result once.
    EXPECT_EQ(completionsOf(id), 1);
    EXPECT_EQ(toolCalls(QStringLiteral("vezivud_complete_task")), row.completionRequests);
    const QJsonArray sent = calls(QStringLiteral("vezivud_complete_task"));
    EXPECT_EQ(sent.last().toObject().value("id").toString(), id);
    EXPECT_EQ(record(next).value("state").toString(), QStringLiteral("completed"));
    // The held run ends before the queue resumes, and nothing comes between that and the next run:
    // the order shows that no claim was made while the outcome was open.
    EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("quarantined"), QStringLiteral("ended:") + id,
                                   QStringLiteral("resumed"), QStringLiteral("began:") + next,
                                   QStringLiteral("ended:") + next}));
    EXPECT_EQ(notices.size(), 1) << noticesSaid();
    EXPECT_FALSE(executor->held());
    EXPECT_TRUE(executor->hasQueue());
    EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
    EXPECT_TRUE(waitUntil([&] { return exists(QStringLiteral("WorkspaceRuns/") + id + QStringLiteral("/final")); }));
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    executor->reset();
  }
}

TEST_F(HeldRun, WhileTheServiceKeepsFailingItStaysHeldAndIsAskedLessAndLessOften) {
  const int claimsBefore = calls(QStringLiteral("vezivud_claim_task")).size();
  const QString id = enqueue();
  const QString next = enqueue();
  quarantineOn(id, QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "down"}}}});
  if (HasFatalFailure()) return;
  // A count of 0 keeps the fault on until it is taken away, so each look fails. It covers the
  // reads of this one execution; the tests' own control requests go through.
  service->setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/agents/" + id}, {"times", 0},
                                            {"action", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "busy"}}}}}}});
  // 1, 2, 4 … seconds apart, never more than 30.
  for (const Clock::Duration delay : std::vector<Clock::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    // The waits double from 1 s to 16 s and would next be 32 s, which the bound cuts to 30 s; the
    // second 30 s shows that it stays there.
    nextLookAfter(id, delay);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(executor->held());
  EXPECT_FALSE(executor->hasQueue());
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore + 1);
  // The completion failed before it was recorded, so the service still counts the execution as
  // running, and the next one stays queued behind it.
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("running"));
  EXPECT_EQ(record(next).value("state").toString(), QStringLiteral("queued"));
  EXPECT_TRUE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_EQ(notices.size(), 1) << noticesSaid();
  EXPECT_FALSE(events.contains(QStringLiteral("resumed")));

  // The owner's switch or Retry asks for the queue: it is looked at once,
  // with no wait, and still nothing is claimed.
  const qsizetype before = reads(id);
  // With a run held, a start is taken as a request to look again now. The clock does not move
  // here, so the read cannot come from the timer.
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return reads(id) == before + 1 && harness.clock.sleeperCount() == sleeping; }));
  EXPECT_FALSE(executor->hasQueue());
  EXPECT_TRUE(executor->held());
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore + 1);

  // The service answers again: the next look settles it.
  service->setFaults({});
  // Asks for the look directly, so the test need not wait out the 30 s. The settling then resumes
  // the queue through the callback set in SetUp.
  executor->recheckNow();
  ASSERT_TRUE(waitForEnd(next)) << events.join(u'|').toStdString() << " / " << noticesSaid();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
  EXPECT_EQ(record(next).value("state").toString(), QStringLiteral("completed"));
  EXPECT_FALSE(executor->held());
}

TEST_F(HeldRun, ARecordThatFitsNoRuleIsLookedAtEvery30SecondsUntilTheOwnersStopElsewhereSettlesIt) {
  const QString id = enqueue();
  const QString next = enqueue();
  // The service puts it back in the queue with no question while it runs:
  // a record no settling fits, read twice.
  harness.onMake = [this, id](FakeAgent& agent, FakeBridge&) {
    agent.duringPrompt = [this, id] {
      if (!executor->run) return;
      // The first run is put back to queued, which is neither final nor a question to the owner;
      // the second is completed as usual.
      const bool first = executor->run->id == id;
      service->control("POST", QStringLiteral("/__control/executions/") + executor->run->id + QStringLiteral("/force"),
                       {{"state", first ? "queued" : "completed"}});
    };
  };
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("quarantined")) && idle(); })) << noticesSaid();
  EXPECT_EQ(notices, QStringList{QStringLiteral(
                         "Could not verify the Sylvarin response. Sylvarin is checking with the service again how the "
                         "local task ended; queued tasks go on by themselves once it knows. Retry checks now.")});
  sleeping = harness.clock.sleeperCount();
  // The service answers each look, so they come at the bound, not sooner.
  for (const Clock::Duration delay : std::vector<Clock::Duration>{1s, 30s, 30s}) {
    nextLookAfter(id, delay);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(executor->held());
  EXPECT_EQ(record(next).value("state").toString(), QStringLiteral("queued"));
  EXPECT_EQ(notices.size(), 1) << noticesSaid();

  // The owner stops it from another device: the next look settles it.
  service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                   {{"state", "terminated"}});
  harness.clock.advance(30s);
  ASSERT_TRUE(waitForEnd(next)) << events.join(u'|').toStdString() << " / " << noticesSaid();
  EXPECT_EQ(record(next).value("state").toString(), QStringLiteral("completed"));
  EXPECT_FALSE(executor->held());
  int completes = 0;
  for (const QJsonValue& call : calls(QStringLiteral("vezivud_complete_task"))) completes += call.toObject().value("id").toString() == id;
  // The service already shows it final, so the look just reads that and lets the run go, without a
  // completion of its own.
  EXPECT_EQ(completes, 0);
}

TEST_F(HeldRun, AResetLetsTheHeldRunGoAndLooksNoMore) {
  const QString id = enqueue();
  quarantineOn(id, QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "down"}}}});
  if (HasFatalFailure()) return;
  executor->reset();
  EXPECT_FALSE(executor->held());
  const qsizetype before = reads(id);
  // Twice the longest wait between looks, so one that had survived the reset would have come by
  // now.
  harness.clock.advance(60s);
  settleFor(50);
  EXPECT_EQ(reads(id), before);
  EXPECT_FALSE(events.contains(QStringLiteral("resumed")));
  // The receipt stays for the next start's leftover check.
  EXPECT_TRUE(exists(QStringLiteral("unfinished-execution.json")));
}

// The owner's stop of the end of a session or of the program waits for the
// stopped run to settle, and past its bound leaves what the next claim pass
// completes.
TEST_F(ExecutorScenario, TheStopOfAQuitWaitsForTheRunToSettle) {
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  holdNextAgentAt(agent, &FakeAgent::promptGate);
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return executor->hasMonitor() && harness.log->entries.join(u'|').contains(QStringLiteral(".prompt:")); }));
  bool done = false;
  // The lambda takes its values as parameters and captures nothing. Parameters are copied into the
  // coroutine's frame, whereas captures would live in this temporary lambda and be gone at the
  // first suspension.
  spawn([](bool* done, VozaLocalExecutor* executor) -> QCoro::Task<> {
    co_await executor->stopAndSettle();
    *done = true;
  }(&done, executor.get()));
  ASSERT_TRUE(waitUntil([&] { return record(id).value("state").toString() == QStringLiteral("stopping"); }));
  // Gives a wrong early return the time to show up. The service has already answered the stop, so
  // waiting for that alone would have ended the call.
  settleFor(100);
  EXPECT_FALSE(done);  // the stop request is answered, the run not yet settled
  EXPECT_FALSE(executor->hasQueue());
  // The turn ends, the run is completed as terminated, and only then does the waiting call return.
  agent->promptGate.release();  // the cancelled turn returns
  ASSERT_TRUE(waitUntil([&] { return done; })) << noticesSaid();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  EXPECT_EQ(calls(QStringLiteral("vezivud_complete_task")).last().toObject().value("error").toString(),
            QStringLiteral("Stopped by the owner."));
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));

  // Without a held run it returns at once.
  done = false;
  // There is neither a run nor a queue now, so the call must not wait for an end that will not
  // come.
  spawn([](bool* done, VozaLocalExecutor* executor) -> QCoro::Task<> {
    co_await executor->stopAndSettle();
    *done = true;
  }(&done, executor.get()));
  ASSERT_TRUE(waitUntil([&] { return done; }));
}

TEST_F(ExecutorScenario, AQuitWhoseRunCannotSettleInTimeLeavesItForTheNextClaimPass) {
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  holdNextAgentAt(agent, &FakeAgent::promptGate);
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return executor->hasMonitor() && harness.log->entries.join(u'|').contains(QStringLiteral(".prompt:")); }));
  // The service's record cannot be read: the turn ends, the settling waits.
  service->setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/agents/*"}, {"times", 0},
                                            {"action", QJsonObject{{"hold", true}}}}});
  bool done = false;
  spawn([](bool* done, VozaLocalExecutor* executor) -> QCoro::Task<> {
    co_await executor->stopAndSettle();
    *done = true;
  }(&done, executor.get()));
  ASSERT_TRUE(waitUntil([&] { return record(id).value("state").toString() == QStringLiteral("stopping"); }));
  agent->promptGate.release();
  // The turn has returned and the run is winding down, held up by a record that cannot be read.
  // The flag shows that the agent did answer, so this is not the case the stop watch is for.
  ASSERT_TRUE(waitUntil([&] { return executor->run && executor->run->ending; }));
  // The quit waits 10 s at most: after 9.9 s it still waits, and the remaining 100 ms end it. The
  // 3 s of the stop watch have passed as well, and the run is still there.
  harness.clock.advance(9900ms);
  settleFor(100);
  EXPECT_FALSE(done);
  EXPECT_TRUE(executor->run);  // winding down: no stop watch gave it up
  harness.clock.advance(100ms);
  ASSERT_TRUE(waitUntil([&] { return done; }));
  const QJsonObject kept = receipt(QStringLiteral("unfinished-execution.json"));
  // The run was not settled, so its receipt stays with the phase of the stop. That is what allows
  // the next start to report it as the owner's stop without asking.
  EXPECT_EQ(kept.value("phase").toString(), QStringLiteral("stopRequested"));

  // The program ends there; the next start, on a new connection, completes
  // it as the owner's stop and claims on.
  executor->reset();
  service->setFaults({});
  service->control("POST", QStringLiteral("/__control/release"));
  // Replies that were held for the old run arrive now, after the reset, and must not disturb what
  // the receipt says.
  settleFor(100);
  notices.clear();
  const QString next = enqueue();
  completeDuringPrompt(next);
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitForEnd(next))
      << noticesSaid();
  // The same pass first completes the leftover and then claims, so the new execution runs although
  // an old one was still open at the start.
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  EXPECT_EQ(record(next).value("state").toString(), QStringLiteral("completed"));
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
}

TEST_F(ExecutorScenario, AStopBeforeTheRunIsRunningEndsItAsAStop) {
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  holdNextAgentAt(agent, &FakeAgent::sessionGate);
  executor->startQueue(account, configuration);
  // The agent's session is being made: the run is claimed, not yet running.
  ASSERT_TRUE(waitUntil([&] { return harness.log->entries.join(u'|').contains(QStringLiteral(".session")); }));
  // The run exists from the claim on, before the agent has a session, so a stop has something to
  // act on even this early.
  ASSERT_TRUE(executor->run);
  runSync(executor->stop(false));
  // The start goes on after the stop, and the executor has to notice it there: sending the prompt
  // now would run a task the owner has stopped.
  agent->sessionGate.release();  // the session comes, after the stop
  ASSERT_TRUE(waitForEnd(id))
      << noticesSaid();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("error").toString(), QStringLiteral("Stopped by the owner."));
  // No quarantine: the agent stays connected, the queue goes on, nobody is
  // told of a cancellation.
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
  EXPECT_TRUE(executor->hasQueue());
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  // Past the 3 s of the stop watch, in case one was armed by the stop and left behind.
  harness.clock.advance(3s);
  settleFor(50);
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
}

TEST_F(ExecutorScenario, AStopOrMessageWhileTheRunWindsDownArmsNoStopWatch) {
  struct Row {
    const char* name;
    bool stop;
  };
  for (const Row& row : {Row{"the owner's stop", true}, Row{"an owner message", false}}) {
    SCOPED_TRACE(row.name);
    events.clear();
    notices.clear();
    const QString id = enqueue();
    // An empty hook replaces the one from an earlier row. The turn then returns at once without
    // saving a reply, which is why the message row ends as failed.
    harness.onMake = [](FakeAgent&, FakeBridge&) {};
    // The turn ends well; the settling is slow (the record read is held).
    service->setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/agents/" + id}, {"times", 0},
                                              {"action", QJsonObject{{"hold", true}}}}});
    executor->startQueue(account, configuration);
    // The flag tells that the turn is over and the settling has begun. Both rows act in this
    // window.
    ASSERT_TRUE(waitUntil([&] { return executor->run && executor->run->ending; }));
    if (row.stop) {
      spawn(executor->stop(false));
      ASSERT_TRUE(waitUntil([&] { return record(id).value("state").toString() == QStringLiteral("stopping"); }));
    } else {
      // Tells the executor directly that the owner's message was accepted, where the other tests
      // let a status poll bring it; the monitor is of no use once the turn is over.
      executor->ownerMessageAccepted(id);
    }
    EXPECT_FALSE(executor->hasStopWatch());
    // Longer than the 3 s of a stop watch. With no turn left to interrupt, a watch would give up a
    // run that is merely waiting for the service.
    harness.clock.advance(5s);
    settleFor(100);
    EXPECT_TRUE(executor->run);
    EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
    service->setFaults({});
    service->control("POST", QStringLiteral("/__control/release"));
    ASSERT_TRUE(waitForEnd(id))
        << noticesSaid();
    EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
    EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
    // No reply was saved, so without a stop the run ends as failed. With one it has to be
    // terminated, although the stop came after the turn had ended.
    EXPECT_EQ(record(id).value("state").toString(), row.stop ? QStringLiteral("terminated") : QStringLiteral("failed"));
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
  }
}

TEST_F(ExecutorScenario, ABackgroundCheckIsReusedAndReplacedOnceWhenTheClaimDiffers) {
  struct Row {
    const char* name;
    bool changeRules;
    // The count covers the background check and the claim's own: 1 when the claim matches and the
    // check is used as it is, 2 when the changed rules force a second one.
    int profiles;  // vezivud_profile calls for prepare and the claim
  };
  const Row rows[] = {{"matching claim", false, 1}, {"other business rules", true, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service->control("PATCH", QStringLiteral("/__control/executions/profile"), {});
    const QString id = enqueue();
    harness.onMake = [&](FakeAgent& made, FakeBridge&) {
      made.duringPrompt = [&] {
        service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                         {{"state", "completed"}});
      };
    };
    service->clearLog();
    executor->prepare(account);
    ASSERT_TRUE(executor->hasDiscovery());
    // A repeated call within 25 s adds no check; the single request for the skills awaited next
    // shows it.
    executor->prepare(account);  // within 25 s: the same check
    ASSERT_TRUE(waitUntil([&] { return toolCalls(QStringLiteral("vezivud_get_skills")) == 1; }));
    // Changed after the background check has read the profile, so the claim brings rules that the
    // check does not know.
    if (row.changeRules)
      service->control("PATCH", QStringLiteral("/__control/executions/profile"), {{"rules", "Be brief."}});
    events.clear();
    executor->startQueue(account, configuration);
    ASSERT_TRUE(waitForEnd(id))
        << noticesSaid();
    EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
    // The claim that follows at once (and finds nothing) makes its own check:
    // the background one was consumed.
    const int claims = calls(QStringLiteral("vezivud_claim_task")).size();
    ASSERT_TRUE(waitUntil([&] { return idle() && calls(QStringLiteral("vezivud_claim_task")).size() >= claims; }));
    ASSERT_TRUE(waitUntil([&] { return idle() && executor->nextClaim() > harness.clock.now(); }));
    // The claim after the run adds one check of its own. So the matching row comes to 1 + 1 = 2
    // and the other to 2 + 1 = 3.
    EXPECT_EQ(toolCalls(QStringLiteral("vezivud_profile")), row.profiles + 1);
    executor->reset();
  }
}

TEST_F(ExecutorScenario, AResetDuringTheClaimCallDropsItsReply) {
  enqueue();
  // The reply is delayed and not held, so it arrives by itself while the test waits below.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"},
                                            {"action", QJsonObject{{"stall_ms", 300}}}}});
  executor->startQueue(account, configuration);
  // The intent is written before the request is sent, so the reset falls into the time between the
  // two or into the 300 ms of the delay.
  ASSERT_TRUE(waitUntil([&] { return exists(QStringLiteral("claim-intent.json")); }));
  const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
  executor->reset();
  // The reset does not take back the request: the service still gets the claim and hands out the
  // execution, which is why the intent must stay.
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 1; }));
  QElapsedTimer settle;
  // Twice the delay of the reply, so it has arrived and been dropped before the checks.
  settle.start();
  while (settle.elapsed() < 600) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(executor->run);
  EXPECT_TRUE(events.isEmpty());
  EXPECT_TRUE(notices.isEmpty());
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  // The same id as before the reset, so the next start can ask for the execution the service has
  // already assigned.
  EXPECT_EQ(receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString(), claim);
}

TEST_F(ExecutorScenario, AQuestionForTheOwnerSettlesWithoutCompleting) {
  struct Row {
    const char* name;
    bool question;
    QString notice;
  };
  const Row rows[] = {{"queued with a question", true, {}},
                      {"queued without one", false,
                       QStringLiteral("Could not verify the Sylvarin response. Sylvarin is checking with the service "
                                      "again how the local task ended; queued tasks go on by themselves once it "
                                      "knows. Retry checks now.")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before may leave a receipt for a quarantined run, which would stop the queue of this
    // one before it claims.
    for (const QString& name : QDir(root).entryList({QStringLiteral("*.json")}, QDir::Files)) QFile::remove(root + u'/' + name);
    events.clear();
    notices.clear();
    const QString id = enqueue();
    harness.onMake = [&](FakeAgent& made, FakeBridge&) {
      made.duringPrompt = [&] {
        QJsonObject force{{"state", "queued"}};
        // The question is the one difference between the rows. With it, being queued again is a
        // proper end of the pass; without it, the record contradicts a run that is still in hand.
        if (row.question) force.insert("question", QJsonObject{{"text", "Which quarter?"}});
        service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), force);
      };
    };
    executor->startQueue(account, configuration);
    ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); }));
    int completes = 0;
    for (const QJsonValue& call : calls(QStringLiteral("vezivud_complete_task"))) completes += call.toObject().value("id").toString() == id;
    // In neither row may a completion be sent: the execution is queued at the service and can go
    // on from there.
    EXPECT_EQ(completes, 0);
    if (row.notice.isEmpty()) {
      EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
      EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
    } else {
      EXPECT_EQ(notices, QStringList{row.notice});
      EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("phase").toString(), QStringLiteral("needsReview"));
      EXPECT_TRUE(events.contains(QStringLiteral("quarantined")));
    }
    executor->reset();
    // An execution left queued could be claimed by the next row in place of its own.
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "failed"}});
  }
}

TEST_F(ExecutorScenario, AMailReviewRunsUnderItsNativePathsWithTheMailPrompt) {
  const QString id = enqueue({{"kind", "mail_review:scan"},
                              {"context", QJsonObject{{"mail_review", QJsonObject{{"kind", "scan"}, {"account", "gmail"}}}}}});
  QStringList outputs;
  // Both ways by which an agent's text could reach the owner's views are collected in one list, so
  // the check for an empty list covers them together.
  executor->output = [&](const QString&, const QString& text) { outputs.append(text); };
  executor->preview = [&](const QString&, const QString& text) { outputs.append(text); };
  harness.onMake = [&](FakeAgent& made, FakeBridge&) {
    made.duringPrompt = [&] {
      // The agent's text never reaches the owner's views for a private review.
      harness.runtime->update(QStringLiteral("session-1"),
                              QJsonObject{{"sessionUpdate", "agent_message_chunk"},
                                          {"content", QJsonObject{{"type", "text"}, {"text", "secret"}}}});
      service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                       {{"state", "completed"}});
    };
  };
  service->clearLog();
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_TRUE(outputs.isEmpty());
  // The path follows the execution's kind: a mail review is read under the native path, and the
  // path for ordinary tasks must not be asked for it at all.
  EXPECT_FALSE(requests(QStringLiteral("/api/native/executions/") + id).isEmpty());
  EXPECT_TRUE(requests(QStringLiteral("/api/agents/") + id).isEmpty());
  QString prompt;
  for (const QString& entry : harness.log->entries)
    if (entry.startsWith(QStringLiteral("agent1.prompt:"))) prompt = entry.mid(14);
  EXPECT_TRUE(prompt.startsWith(QStringLiteral("Execute this already-claimed private Sylvarin Mail assignment")));
  EXPECT_TRUE(prompt.contains(QStringLiteral("\n\nCLAIM METADATA:\n{")));
}

TEST_F(ExecutorScenario, AFailedStatusPollInterruptsTheRunAndTellsTheOwner) {
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  holdNextAgentAt(agent, &FakeAgent::promptGate);
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return executor->hasMonitor() && harness.log->entries.join(u'|').contains(QStringLiteral(".prompt:")); }));
  // Set after the run has reached its prompt, so the start is not disturbed, and with a count of
  // 0, so the retries fail as well.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_task_status"}, {"times", 0},
                                            {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "down"}}}}}}});
  // Asked again 1, 2, 4, 8 and 15 s later, two poll intervals in all; then
  // given up as before.
  pollThroughRetries({1s, 2s, 4s, 8s, 15s});
  // The last advance in the helper brought the sixth poll. Its failure uses up the retries, and
  // the owner is told now and not before.
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
  EXPECT_EQ(notices, QStringList{QStringLiteral("Execution authority could not be verified. Review this conversation before continuing.")});
  // The poll at the interval and the five retries. The waits add up to 1 + 2 + 4 + 8 + 15 = 30 s,
  // which is two intervals.
  EXPECT_EQ(toolCalls(QStringLiteral("vezivud_task_status")), polls + 6);
  // The turn has been told to stop and the watch runs, just as for an owner's stop. The run is not
  // marked as stopped by the owner, though, so it ends as failed.
  EXPECT_TRUE(executor->hasStopWatch());
  service->setFaults({});
  agent->promptGate.release();  // the interrupted turn returns
  ASSERT_TRUE(waitForEnd(id));
  // Not stopped by the owner: reported once as failed, and nothing quarantined.
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("state").toString(), QStringLiteral("failed"));
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
  EXPECT_EQ(notices.size(), 1);
}

TEST_F(ExecutorScenario, AStatusPollThatFailsOnceIsAskedAgainAndTheRunGoesOn) {
  struct Row {
    const char* name;
    QJsonObject action;
    // How many polls in a row fail. Up to four are tried here, which the retries cover; the test
    // above shows what happens when they run out.
    int faults;
  };
  const std::vector<Row> rows = {
      {"lost reply", {{"drop", true}}, 1},
      {"500", {{"status", 500}, {"body", QJsonObject{{"error", "down"}}}}, 1},
      {"503 four times", {{"status", 503}}, 4},
      {"429", {{"status", 429}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    notices.clear();
    const QString id = enqueue();
    FakeAgent* agent = nullptr;
    holdNextAgentAt(agent, &FakeAgent::promptGate);
    executor->startQueue(account, configuration);
    // Also asks for the id: a run from the row before would otherwise satisfy the other two
    // conditions, since the agents' log keeps the earlier prompts.
    ASSERT_TRUE(waitUntil([&] {
      return executor->run && executor->run->id == id && executor->hasMonitor() &&
             harness.log->entries.join(u'|').contains(QStringLiteral(".prompt:"));
    }));
    service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_task_status"},
                                              {"times", row.faults}, {"action", row.action}}});
    const std::vector<Clock::Duration> delays = {1s, 2s, 4s, 8s};
    // Takes as many waits as there are faults. For the row with four, the polls at 0, 1, 3 and 7 s
    // after the first fail, and the one at 15 s is answered.
    pollThroughRetries(std::vector<Clock::Duration>(delays.begin(), delays.begin() + row.faults));
    // The answer came: the monitor is back to its interval, nobody was told.
    ASSERT_TRUE(waitUntil([&] {
      // One poll more than the faults, the answered one, and after it the monitor sleeps again.
      // For four faults that makes five polls.
      return toolCalls(QStringLiteral("vezivud_task_status")) == polls + row.faults + 1 &&
             harness.clock.sleeperCount() == sleeping;
    }));
    EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
    EXPECT_FALSE(executor->hasStopWatch());
    ASSERT_TRUE(executor->run);
    // The failures must not have been treated as an end of authority: the turn is still running
    // and has not been told to stop.
    EXPECT_FALSE(executor->run->stopped);
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"),
                     {{"state", "completed"}});
    agent->promptGate.release();
    ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
    EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("completed"));
    EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
    EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    executor->reset();
  }
}

TEST_F(ExecutorScenario, ASettlementReadThatFailsOnceIsAskedAgainAndQuarantinesNothing) {
  // The turn is over; the service's record cannot be read once, and the
  // failed pass reads it again and settles: nothing to review.
  struct Row {
    const char* name;
    bool saved;  // the agent saved its reply (the service shows it completed)
    QString state;
    int completes;
  };
  const std::vector<Row> rows = {
      {"a saved reply", true, QStringLiteral("completed"), 0},
      {"no reply saved", false, QStringLiteral("failed"), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    notices.clear();
    const QString id = enqueue();
    // With a reply saved, the read decides the outcome by itself. Without one the executor also
    // has to report the run as failed.
    if (row.saved)
      completeDuringPrompt(id);
    else
      harness.onMake = [](FakeAgent&, FakeBridge&) {};
    service->setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/agents/" + id},
                                              {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "down"}}}}}}});
    executor->startQueue(account, configuration);
    // The read is asked again a second later, not at once.
    ASSERT_TRUE(waitUntil([&] { return requests(QStringLiteral("/api/agents/") + id).size() == 1; }));
    settleFor(50);
    // One read so far, although the event loop has run: the second waits on the manual clock,
    // which has not moved.
    EXPECT_EQ(requests(QStringLiteral("/api/agents/") + id).size(), 1);
    const Clock::TimePoint failedAt = harness.clock.now();
    QTimer mover;
    // The moment at which the wait is armed cannot be seen from here, so a wall-time timer moves
    // the clock in steps of half a second while the service has seen one read and something sleeps
    // on the clock. It stops by itself at the second read, so the clock does not run far ahead.
    QObject::connect(&mover, &QTimer::timeout, [&] {
      if (requests(QStringLiteral("/api/agents/") + id).size() == 1 && harness.clock.sleeperCount() > 0)
        harness.clock.advance(500ms);
    });
    mover.start(5);
    ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
    mover.stop();
    // A retry before the full second would have ended the moving early and left less than 1 s
    // between the two times.
    EXPECT_GE(harness.clock.now() - failedAt, Clock::Duration(1s));
    ASSERT_TRUE(waitUntil([&] { return idle() && executor->nextClaim() > harness.clock.now(); }));
    // With a saved reply there are two reads, the failed one and the good one. Without one there
    // is a third, after the completion, which confirms that the service shows it final.
    EXPECT_EQ(requests(QStringLiteral("/api/agents/") + id).size(), row.saved ? 2 : 3);
    EXPECT_EQ(record(id).value("state").toString(), row.state);
    int completes = 0;
    for (const QJsonValue& call : calls(QStringLiteral("vezivud_complete_task"))) completes += call.toObject().value("id").toString() == id;
    EXPECT_EQ(completes, row.completes);
    EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
    EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("ended:") + id}));
    EXPECT_TRUE(executor->hasQueue());
    EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
    executor->reset();
  }
}

TEST_F(ExecutorScenario, AStopDuringASlowStartIsNoClosedAgent) {
  // The start takes longer than the stop watch's 3 s (a busy disk): no agent
  // was there to answer, so nothing is quarantined; the start ends as the stop.
  const QString id = enqueue();
  FakeAgent* agent = nullptr;
  holdNextAgentAt(agent, &FakeAgent::sessionGate);
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return harness.log->entries.join(u'|').contains(QStringLiteral(".session")); }));
  ASSERT_TRUE(executor->run);
  runSync(executor->stop(false));
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("stopping"));
  // More than three times the watch's limit, with the agent's session still not made. The run has
  // to survive that, because there is no turn that could have failed to answer.
  harness.clock.advance(10s);
  settleFor(100);
  EXPECT_TRUE(executor->run);
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  // The start goes on and finds the stop, so the run ends as terminated and not as a start that
  // failed.
  agent->sessionGate.release();
  ASSERT_TRUE(waitForEnd(id)) << noticesSaid();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  EXPECT_EQ(calls(QStringLiteral("vezivud_complete_task")).last().toObject().value("error").toString(),
            QStringLiteral("Stopped by the owner."));
  EXPECT_TRUE(notices.isEmpty()) << noticesSaid();
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
  EXPECT_TRUE(executor->hasQueue());
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
}

TEST_F(ExecutorScenario, AClaimKilledAfterItsReceiptAndStoppedByTheOwnerIsNeverRunAgain) {
  // Killed right after the "claimed" receipt: its claim intent is still
  // there. The owner then stops the run; the next start completes it as that
  // stop, drops the claim intent with it and claims the next execution with
  // a new claim id.
  executor.reset();
  // The child process signs in to the same account and works on the same files, so the connection
  // of this process has to be gone first.
  releaseConnection();
  const QString files = makePrivateDirectory(QStringLiteral("crash-claimed"));
  QFile ca(files + QStringLiteral("/ca.pem"));
  ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
  // The child trusts the service's certificate through this file, which is handed to it by path on
  // the command line.
  for (const QSslCertificate& c : service->authority()) ca.write(c.toPem());
  ca.close();
  // Runs the child to its end and gives its exit code, or -1 when it was killed, together with
  // what it printed. The boundary names the point at which it is killed; with "-" it runs until
  // its queue is idle.
  const auto runChild = [&](const QString& boundary) {
    QProcess child;
    child.start(QStringLiteral(SYLVARIN_EXECUTOR_CRASH_CHILD),
                {service->origin().toString(), files + QStringLiteral("/ca.pem"), ownerEmail,
                 StandInService::demoPassword, harness.workspace, boundary});
    EXPECT_TRUE(child.waitForStarted());
    // Waits in the event loop and not in waitForFinished(), so this process can go on serving what
    // depends on its loop while the child runs.
    EXPECT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }));
    child.waitForFinished();
    return std::make_pair(child.exitStatus() == QProcess::CrashExit ? -1 : child.exitCode(),
                          QString::fromUtf8(child.readAllStandardOutput()));
  };
  const QString id = enqueue();
  const auto killed = runChild(QStringLiteral("claimed"));
  // A normal exit code here would mean that the boundary was not reached, and the rest of the test
  // would start from the wrong files.
  EXPECT_EQ(killed.first, -1) << killed.second.toStdString();
  const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
  ASSERT_FALSE(claim.isEmpty());
  // Both files exist at this point, the claim intent and the run's receipt: the second is written
  // before the first is removed, and the kill falls between the two.
  EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("phase").toString(), QStringLiteral("claimed"));
  // A restart before the owner has acted: it prints the notice and changes nothing, so the kept
  // claim id is not sent either.
  const auto blocked = runChild(QStringLiteral("-"));
  EXPECT_EQ(blocked.second,
            QStringLiteral("The previous local execution is still open. Stop it from its conversation, on any device; queued tasks go on by themselves once it has ended."));

  // The owner stops that conversation; more work is queued meanwhile.
  runSync(cloud->json(QStringLiteral("/api/agents/") + id + QStringLiteral("/control"), QStringLiteral("POST"),
                      QJsonObject{{"action", "terminate"}}));
  // The stop is accepted but not carried out, as no executor is there to do it. The next start
  // finds this state and completes the run.
  ASSERT_EQ(record(id).value("state").toString(), QStringLiteral("stopping"));
  const QString next = enqueue();
  const int claimsBefore = calls(QStringLiteral("vezivud_claim_task")).size();
  const qsizetype readsBefore = requests(QStringLiteral("/api/agents/") + id).size();
  const auto settled = runChild(QStringLiteral("-"));
  EXPECT_EQ(settled.first, 0);
  // What the child prints is the notices, so an empty output says that the leftover settled
  // without a word to the owner.
  EXPECT_TRUE(settled.second.isEmpty()) << settled.second.toStdString();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  int completes = 0;
  for (const QJsonValue& call : calls(QStringLiteral("vezivud_complete_task")))
    if (call.toObject().value("id").toString() == id) {
      ++completes;
      EXPECT_EQ(call.toObject().value("error").toString(), QStringLiteral("Stopped by the owner."));
    }
  EXPECT_EQ(completes, 1);
  // Its claim was never sent again, and nothing of it ran: the execution was
  // read twice (before and after its completion) and not again.
  const QJsonArray claims = calls(QStringLiteral("vezivud_claim_task"));
  ASSERT_GT(claims.size(), claimsBefore);
  // The claim intent was still on disk, and sending it again would bring back the stopped
  // execution. So it has to go together with the receipt it belongs to.
  for (int i = claimsBefore; i < claims.size(); ++i)
    EXPECT_NE(claims[i].toObject().value("claim_id").toString(), claim);
  EXPECT_EQ(requests(QStringLiteral("/api/agents/") + id).size(), readsBefore + 2);
  // The first claim after the settling carries a new id, and it is the one the service has
  // recorded for the next execution.
  EXPECT_EQ(record(next).value("claim_id").toString(), claims[claimsBefore].toObject().value("claim_id").toString());
  const QString nextState = record(next).value("state").toString();
  // What matters is that it was claimed and brought to an end; how the child's agent ends its turn
  // is not what this test is about.
  EXPECT_TRUE(nextState == QStringLiteral("completed") || nextState == QStringLiteral("failed")) << nextState.toStdString();
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
}

// The process is killed at each receipt boundary and started again on the
// same home and service until its queue is idle.
TEST_F(ExecutorScenario, CrashMatrix) {
  // One core per account at a time: the child's. The connection's client
  // holds the account's lock until it is gone.
  executor.reset();
  // Without this the child could not take the account's lock and would stop before it reached a
  // boundary.
  releaseConnection();
  const QString files = makePrivateDirectory(QStringLiteral("crash"));
  QFile ca(files + QStringLiteral("/ca.pem"));
  ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
  for (const QSslCertificate& c : service->authority()) ca.write(c.toPem());
  ca.close();
  const auto runChild = [&](const QString& boundary) {
    QProcess child;
    child.start(QStringLiteral(SYLVARIN_EXECUTOR_CRASH_CHILD),
                {service->origin().toString(), files + QStringLiteral("/ca.pem"), ownerEmail,
                 StandInService::demoPassword, harness.workspace, boundary});
    EXPECT_TRUE(child.waitForStarted());
    EXPECT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }));
    child.waitForFinished();
    return std::make_pair(child.exitStatus() == QProcess::CrashExit ? -1 : child.exitCode(),
                          QString::fromUtf8(child.readAllStandardOutput()));
  };
  // The points follow the life of a run, from the claim to the removal of its receipt, with the
  // stop and the quarantine between them. Each row kills the child there and then lets another one
  // run to its end.
  const QStringList boundaries = {QStringLiteral("claim-intent-written"), QStringLiteral("claimed"),
                                  QStringLiteral("claim-intent-removed"), QStringLiteral("running"),
                                  QStringLiteral("stopRequested"), QStringLiteral("needsReview"),
                                  QStringLiteral("completion-intent-written"), QStringLiteral("receipt-removed")};
  const QString review = QStringLiteral("The previous local execution is still open. Stop it from its conversation, on any device; queued tasks go on by themselves once it has ended.");
  for (const QString& boundary : boundaries) {
    SCOPED_TRACE(boundary.toStdString());
    // Removes the receipts in the root but leaves the run folders, so each row starts like a
    // machine that has run tasks before and has none open.
    for (const QString& name : QDir(root).entryList({QStringLiteral("*.json")}, QDir::Files)) QFile::remove(root + u'/' + name);
    const int completesBefore = calls(QStringLiteral("vezivud_complete_task")).size();
    const QString id = enqueue();
    const auto killed = runChild(boundary);
    EXPECT_EQ(killed.first, -1) << killed.second.toStdString();
    // Empty for the boundaries after the intent has been removed. The check of the resent id
    // further down is skipped for those.
    const QString claimAfterKill = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
    const int claimsAtKill = calls(QStringLiteral("vezivud_claim_task")).size();
    const auto again = runChild(QStringLiteral("-"));
    EXPECT_EQ(again.first, 0) << again.second.toStdString();

    const QString state = record(id).value("state").toString();
    const bool final = state == QStringLiteral("completed") || state == QStringLiteral("failed") ||
                       state == QStringLiteral("terminated");
    // Two results are allowed after the restart: the execution is final, or it is still open and
    // then its receipt is kept and the owner has been told. An open execution with neither would
    // be lost.
    if (!final) {
      EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("id").toString(), id) << state.toStdString();
      EXPECT_EQ(again.second, review);
    }
    // A claim id is resent unchanged until answered, and yields one execution.
    const QJsonArray claims = calls(QStringLiteral("vezivud_claim_task"));
    if (!claimAfterKill.isEmpty() && claims.size() > claimsAtKill) {
      // The first claim after the kill is the one that matters, and it has to carry the id found
      // on disk. Later claims have new ids, as that one has been answered by then.
      EXPECT_EQ(claims[claimsAtKill].toObject().value("claim_id").toString(), claimAfterKill);
    }
    EXPECT_FALSE(record(id).value("lease").toString().isEmpty());
    int completes = 0;
    const QJsonArray all = calls(QStringLiteral("vezivud_complete_task"));
    for (int i = completesBefore; i < all.size(); ++i) completes += all[i].toObject().value("id").toString() == id;
    // None is allowed, as a run may still be open at some boundaries. A second one would report
    // the same execution twice.
    EXPECT_LE(completes, 1);
    // The names begin with a dot, so the listing has to include hidden files; without that flag it
    // would be empty whatever was there.
    EXPECT_TRUE(QDir(root).entryList({QStringLiteral(".execution-receipt-*")}, QDir::Files | QDir::Hidden).isEmpty());
    // Whatever was left for review is cleared for the next row.
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "failed"}});
  }

  // A call is committed and its reply held when the process dies: the
  // restart sends the same claim id and gets the same execution and lease,
  // and nothing is reported twice. Rows: the claim; the completion; the tool
  // host's reply receipt written and the reply's update held; the owner's
  // stop ("stopRequested" written) held, which the restart completes as the
  // owner's stop on its new connection.
  struct Held {
    QString boundary;  // what the child does
    QJsonObject fault;  // held until the child is killed: on an MCP tool, once that tool is called
    QString state;  // at the service after the restart
    int completes;
  };
  const auto mcpHold = [](const char* tool) {
    return QJsonObject{{"path", "/mcp"}, {"tool_name", tool}, {"action", QJsonObject{{"hold", true}}}};
  };
  const std::vector<Held> held = {
      {QStringLiteral("-"), mcpHold("vezivud_claim_task"),
       QStringLiteral("failed"), 1},
      {QStringLiteral("-"), mcpHold("vezivud_complete_task"),
       QStringLiteral("failed"), 1},
      {QStringLiteral("reply-intent"), mcpHold("vezivud_update_task"),
       QStringLiteral("completed"), 0},
      {QStringLiteral("stop-held"),
       QJsonObject{{"method", "POST"}, {"path", "/api/agents/*"}, {"action", QJsonObject{{"hold", true}}}},
       QStringLiteral("terminated"), 1},
  };
  for (const Held& row : held) {
    SCOPED_TRACE((row.boundary + u' ' + row.fault.value("tool_name").toString()).toStdString());
    for (const QString& name : QDir(root).entryList({QStringLiteral("*.json")}, QDir::Files)) QFile::remove(root + u'/' + name);
    const QString id = enqueue();
    service->setFaults(QJsonArray{row.fault});
    const int before = calls(QStringLiteral("vezivud_claim_task")).size();
    const int completesBefore = calls(QStringLiteral("vezivud_complete_task")).size();
    const QString tool = row.fault.value("tool_name").toString();
    // Without a tool name the fault is on the owner's stop request, which the call list does not
    // show. In that row the execution's state tells when the point is reached.
    const int toolBefore = tool.isEmpty() ? 0 : calls(tool).size();
    const auto reached = [&] {
      return tool.isEmpty() ? record(id).value("state").toString() == QStringLiteral("stopping")
                            : calls(tool).size() > toolBefore;
    };
    {
      QProcess child;
      child.start(QStringLiteral(SYLVARIN_EXECUTOR_CRASH_CHILD),
                  {service->origin().toString(), files + QStringLiteral("/ca.pem"), ownerEmail,
                   StandInService::demoPassword, harness.workspace, row.boundary});
      ASSERT_TRUE(child.waitForStarted());
      ASSERT_TRUE(waitUntil(reached));
      // An abrupt end with the reply still held: the service has carried out the call and the
      // child has not learned of it. None of the child's own cleanup runs.
      child.kill();
      child.waitForFinished();
    }
    // The fault is taken off and the held reply let go before the restart, so that the second
    // child meets a service that answers normally.
    service->setFaults({});
    service->control("POST", QStringLiteral("/__control/release"));
    // Read before the restart, to show afterwards that the execution was not handed out a second
    // time under a new lease.
    const QString lease = record(id).value("lease").toString();
    const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
    const bool claimHeld = row.fault.value("tool_name").toString() == QStringLiteral("vezivud_claim_task");
    if (claimHeld) {
      ASSERT_FALSE(claim.isEmpty());
    }
    const auto again = runChild(QStringLiteral("-"));
    EXPECT_EQ(again.first, 0) << again.second.toStdString();
    const QJsonArray claims = calls(QStringLiteral("vezivud_claim_task"));
    if (claimHeld) {
      // The claim at `before` is the one that was held, so the restart's first claim is the next
      // one, and it has to carry the same id.
      ASSERT_GT(claims.size(), before + 1);
      EXPECT_EQ(claims[before + 1].toObject().value("claim_id").toString(), claim);
    }
    EXPECT_EQ(record(id).value("lease").toString(), lease);
    const QString state = record(id).value("state").toString();
    // Exact here, unlike the boundaries above: the service had the call in each row, so the
    // outcome after the restart is known beforehand.
    EXPECT_EQ(state, row.state);
    if (row.boundary == QStringLiteral("reply-intent")) {
      const QStringList runs = QDir(root + QStringLiteral("/WorkspaceRuns/") + id).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
      ASSERT_EQ(runs.size(), 1);
      // The tool host's own receipt for the reply, written before the update was sent. It stays in
      // the run folder and is not among the files cleared between rows.
      EXPECT_TRUE(QFile::exists(root + QStringLiteral("/WorkspaceRuns/") + id + u'/' + runs.first() + QStringLiteral("/reply-intent.json")));
      int results = 0;
      for (const QJsonValue& call : calls(QStringLiteral("vezivud_update_task")))
        results += call.toObject().value("id").toString() == id &&
                   call.toObject().value("key").toString() == QStringLiteral("execution_result");
      EXPECT_EQ(results, 1);  // committed while held, and not sent again
    }
    if (state == QStringLiteral("stopping")) {
      // The stop reached the service but was never confirmed here: held for review.
      const QJsonObject kept = receipt(QStringLiteral("unfinished-execution.json"));
      EXPECT_EQ(kept.value("id").toString(), id);
      EXPECT_EQ(kept.value("phase").toString(), QStringLiteral("stopRequested"));
      EXPECT_TRUE(kept.value("stopped").toBool());
      EXPECT_EQ(again.second, review);
      service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "failed"}});
    } else {
      EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
    }
    int completes = 0;
    const QJsonArray all = calls(QStringLiteral("vezivud_complete_task"));
    for (int i = completesBefore; i < all.size(); ++i) completes += all[i].toObject().value("id").toString() == id;
    // The completion that was held counts as the one in its row, so a restart that sent it again
    // would make it two.
    EXPECT_EQ(completes, row.completes);
    EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
    EXPECT_TRUE(QDir(root).entryList({QStringLiteral(".execution-receipt-*")}, QDir::Files | QDir::Hidden).isEmpty());
  }
}

}  // namespace
