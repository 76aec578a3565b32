/*
 * Checks that ending a session, by quitting or signing out, holds back closing the runtime until
 * the local worker has been switched off. The worker's switch-off blocks on a promise the test
 * holds, and the neighbours write into one shared log, so the order of entries shows who waited
 * for whom. A test starts the teardown, runs the event loop until the switch-off is logged, then
 * either resolves the promise or moves the manual clock.
 */
#include "app_state_test_support.h"
#include "cloud_test_support.h"
#include "platform/promise.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// A local worker whose switch-off at the service takes until the test lets
// it end, so the teardown's wait for it shows in the log's order.
class HeldWorker : public DesktopWorker {
 public:
  HeldWorker(std::shared_ptr<Recorder> r, Promise<void> gate)
      : DesktopWorker(nullptr, Clock::system()), r_(std::move(r)), gate_(std::move(gate)) {}
  QCoro::Task<> disable(QString account, QString connection) override {
    // Logged before the wait, so a test that sees this entry knows the teardown has reached the
    // switch-off.
    r_->log.append(QStringLiteral("desktop.disable:") + connection);
    (void)account;
    QCoro::Task<> waiting = gate_.wait();
    co_await std::move(waiting);
    r_->log.append(QStringLiteral("desktop.disabled"));
  }

 private:
  std::shared_ptr<Recorder> r_;
  Promise<void> gate_;
};

struct HeldState {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Promise<void> gate;
  ManualClock clock;
  std::unique_ptr<UserDefaults> defaults;
  // Declared last and so destroyed first: the state holds plain pointers to the clock and the
  // preferences above.
  std::unique_ptr<AppState> state;

  explicit HeldState(Cloud* cloud) {
    defaults = std::make_unique<UserDefaults>(makePrivateDirectory(QStringLiteral("prefs")) +
                                              QStringLiteral("/preferences.json"));
    AppState::Makers makers;
    makers.clock = &clock;
    auto r = recorder;
    // The copy shares its state with the member, so resolving the fixture's gate releases the
    // worker made from this lambda.
    Promise<void> g = gate;
    makers.mcp = [r] { return std::make_unique<RecordingConnection>(r); };
    makers.desktop = [r, g](Cloud*) { return std::make_unique<HeldWorker>(r, g); };
    makers.executor = [r](VozaExecutionRuntime*, VezivudConnection*, Cloud*) {
      return std::make_unique<RecordingExecutor>(r);
    };
    makers.audio = [r] { return std::make_unique<RecordingAudio>(r); };
    makers.prepareVolume = [](const QString&, const QString&) -> std::shared_ptr<WorkspaceIsolation> {
      throw SylvarinError::message(
          QStringLiteral("The local workspace is unavailable. Reconnect it before running commands."));
    };
    state = std::make_unique<AppState>(cloud, std::make_unique<RecordingRuntime>(r), true, defaults.get(),
                                       std::move(makers));
    // Drops whatever construction logged, as the quit tests compare the whole log.
    recorder->log.clear();
    recorder->verified = QStringLiteral("conn-1");
  }
};

}  // namespace

TEST(AppStateWorker, QuitWaitsForTheWorkerToBeSwitchedOff) {
  FakeCloud cloud;
  HeldState s(cloud.cloud.get());
  QCoro::Task<> quitting = s.state->shutdown();
  ASSERT_TRUE(waitUntil([&] { return s.recorder->log.contains(QStringLiteral("desktop.disable:conn-1")); }));
  // Gives a teardown that did not wait the chance to log the close; without this turn the next
  // check could pass too early.
  QCoreApplication::processEvents();
  EXPECT_FALSE(s.recorder->log.contains(QStringLiteral("runtime.close")));
  s.gate.resolve();
  runSync(std::move(quitting));
  EXPECT_EQ(s.recorder->log, (QStringList{"executor.stop(true)", "desktop.disable:conn-1", "desktop.disabled",
                                          "runtime.close", "audio.off"}));
}

TEST(AppStateWorker, QuitWaitsAbout3SecondsForAServiceThatDoesNotAnswer) {
  // Offline: switching the worker off at the service never ends. The quit
  // goes on after 3 s of its clock; the next start settles what is left.
  FakeCloud cloud;
  HeldState s(cloud.cloud.get());
  bool done = false;
  // The pointers are parameters, not captures: a coroutine keeps its parameters in its frame,
  // while captures would die with the temporary lambda.
  spawn([](bool* done, AppState* state) -> QCoro::Task<> {
    co_await state->shutdown();
    *done = true;
  }(&done, s.state.get()));
  ASSERT_TRUE(waitUntil([&] { return s.recorder->log.contains(QStringLiteral("desktop.disable:conn-1")); }));
  s.clock.advance(std::chrono::milliseconds(2900));
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  // 2900 + 100 = 3000 ms, so the wait must end exactly at its bound.
  s.clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // No "desktop.disabled" here: the gate is still closed when the quit completes.
  EXPECT_EQ(s.recorder->log, (QStringList{"executor.stop(true)", "desktop.disable:conn-1", "runtime.close", "audio.off"}));
  // Answered later, it finishes on its own.
  s.gate.resolve();
  ASSERT_TRUE(waitUntil([&] { return s.recorder->log.contains(QStringLiteral("desktop.disabled")); }));
}

TEST(AppStateWorker, SignOutWaitsForTheWorkerToBeSwitchedOff) {
  FakeCloud cloud;
  HeldState s(cloud.cloud.get());
  QCoro::Task<> signingOut = s.state->signOut(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return s.recorder->log.contains(QStringLiteral("desktop.disable:conn-1")); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(s.recorder->log.contains(QStringLiteral("runtime.close")));
  s.gate.resolve();
  runSync(std::move(signingOut));
  const qsizetype disabled = s.recorder->log.indexOf(QStringLiteral("desktop.disabled"));
  // A missing entry gives -1, and any logged close would then pass as later.
  ASSERT_GE(disabled, 0);
  EXPECT_GT(s.recorder->log.indexOf(QStringLiteral("runtime.close")), disabled);
}
