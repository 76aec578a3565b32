#pragma once

#include "state/app_state.h"
#include "cloud/sylvarin_error.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "scene/card_logo.h"
#include "support/temporary_home.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>

#include <functional>
#include <memory>

namespace sylvarin::testing {

// Runs the event loop until `done` holds; false when it never does (the
// bound is a failure guard, not a measurement).
inline bool waitUntil(const std::function<bool()>& done, int bound = 20000) {
  QDeadlineTimer deadline(bound);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Neighbours that write what happens to them into one shared log, so tests
// can check the order of a teardown.
struct Recorder {
  QStringList log;
  std::optional<QString> verified;
  bool stopThrows = false;
  // The workspace volume preparation (off the main thread); without one it
  // is refused, so a sign-in's connect ends without making a volume.
  std::function<std::shared_ptr<WorkspaceIsolation>(const QString& root, const QString& source)> volume;
  // The card logos' decoder (on a worker thread); the real one when unset.
  std::function<std::optional<QImage>(const QByteArray& body, QSize box)> decodeLogo;
};

class RecordingExecutor : public VozaLocalExecutor {
 public:
  explicit RecordingExecutor(std::shared_ptr<Recorder> r)
      : VozaLocalExecutor(nullptr, nullptr, nullptr), r_(std::move(r)) {}
  QCoro::Task<> stop(bool cancelQueue) override {
    r_->log.append(cancelQueue ? QStringLiteral("executor.stop(true)") : QStringLiteral("executor.stop(false)"));
    if (r_->stopThrows) throw std::runtime_error("stop failed");
    co_return;
  }
  void reset() override { r_->log.append(QStringLiteral("executor.reset")); }
  void prepare(const QString& account) override { r_->log.append(QStringLiteral("executor.prepare:") + account); }

 private:
  std::shared_ptr<Recorder> r_;
};

class RecordingConnection : public VezivudConnection {
 public:
  explicit RecordingConnection(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  std::optional<QString> verifiedConnectionID() const override { return r_->verified; }
  SharedTask<void> reset() override {
    r_->log.append(QStringLiteral("mcp.reset"));
    return {};
  }

 private:
  std::shared_ptr<Recorder> r_;
};

class RecordingWorker : public DesktopWorker {
 public:
  explicit RecordingWorker(std::shared_ptr<Recorder> r) : DesktopWorker(nullptr, Clock::system()), r_(std::move(r)) {}
  QCoro::Task<> disable(QString account, QString connection) override {
    r_->log.append(QStringLiteral("desktop.disable:%1:%2").arg(account, connection));
    co_return;
  }
  void reset() override { r_->log.append(QStringLiteral("desktop.reset")); }

 private:
  std::shared_ptr<Recorder> r_;
};

class RecordingRuntime : public VozaExecutionRuntime {
 public:
  explicit RecordingRuntime(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  QCoro::Task<> close() override {
    r_->log.append(QStringLiteral("runtime.close"));
    co_return;
  }
  SharedTask<void> beginRetirement() override {
    r_->log.append(QStringLiteral("runtime.retire"));
    return SharedTask<void>();
  }

 private:
  std::shared_ptr<Recorder> r_;
};

class RecordingAudio : public ForestAudio {
 public:
  explicit RecordingAudio(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void set(bool enabled, double zoom) override {
    ForestAudio::set(enabled, zoom);
    r_->log.append(enabled ? QStringLiteral("audio.on") : QStringLiteral("audio.off"));
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// A state over `cloud` with recording neighbours, its own preferences file
// and a manual clock (its timers move only when the test advances it).
struct StateUnderTest {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<UserDefaults> defaults;
  ManualClock clock;
  std::unique_ptr<AppState> state;

  explicit StateUnderTest(Cloud* cloud, const QString& defaultsPath = QString(), Clock* otherClock = nullptr) {
    defaults = std::make_unique<UserDefaults>(
        defaultsPath.isEmpty() ? makePrivateDirectory(QStringLiteral("prefs")) + QStringLiteral("/preferences.json")
                               : defaultsPath);
    AppState::Makers makers;
    auto r = recorder;
    makers.mcp = [r] { return std::make_unique<RecordingConnection>(r); };
    makers.desktop = [r](Cloud*) { return std::make_unique<RecordingWorker>(r); };
    makers.executor = [r](VozaExecutionRuntime*, VezivudConnection*, Cloud*) {
      return std::make_unique<RecordingExecutor>(r);
    };
    makers.audio = [r] { return std::make_unique<RecordingAudio>(r); };
    makers.clock = otherClock ? otherClock : &clock;
    makers.decodeLogo = [r](const QByteArray& body, QSize box) {
      return r->decodeLogo ? r->decodeLogo(body, box) : decodeCardLogo(body, box);
    };
    makers.prepareVolume = [r](const QString& root, const QString& source) -> std::shared_ptr<WorkspaceIsolation> {
      if (r->volume) return r->volume(root, source);
      throw SylvarinError::message(
          QStringLiteral("The local workspace is unavailable. Reconnect it before running commands."));
    };
    state = std::make_unique<AppState>(cloud, std::make_unique<RecordingRuntime>(r), true, defaults.get(),
                                       std::move(makers));
    recorder->log.clear();
  }
  ~StateUnderTest() {
    state.reset();
    // A cancelled wait on the manual clock resumes from a posted event that
    // reaches into the clock: deliver those while the clock still exists.
    QCoreApplication::sendPostedEvents();
  }
  StateUnderTest(const StateUnderTest&) = delete;
  StateUnderTest& operator=(const StateUnderTest&) = delete;
  AppState* operator->() const { return state.get(); }
};

}  // namespace sylvarin::testing
