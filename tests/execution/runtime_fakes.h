/*
 * Scripted fakes for the agent, bridge, broker and tool host of an execution, plus helpers that
 * drive coroutines from a plain test. Calls that matter for ordering go into one shared PartLog,
 * while public fields let the test choose results beforehand and inspect state afterwards. An
 * asynchronous step first logs its call, then waits at a Gate, and only then throws its preset
 * error or returns its preset result. A test typically closes a gate, starts the call through
 * Running, pumps events, checks the halfway state, and then releases the gate.
 */
#pragma once

#include "execution/voza_execution_runtime.h"
#include "platform/cancellation_token.h"
#include "platform/promise.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace sylvarin::testing {

// One log of every part's calls, in order, for ordering checks.
struct PartLog {
  QStringList entries;
  void add(const QString& entry) { entries.append(entry); }
  // Gives the first exact match, or -1 when the entry is missing, so a repeated call is found only
  // at its earliest position. Prompt entries contain the prompt text and must be looked up with
  // it.
  qsizetype indexOf(const QString& entry) const { return entries.indexOf(entry); }
  bool has(const QString& entry) const { return entries.contains(entry); }
};

// A wait a test opens and closes by hand: a call that finds its gate closed
// suspends until release() or fail().
struct Gate {
  bool closed = false;
  std::optional<Promise<void>> promise;
  // Each closing gets a new promise. Settle an earlier closing before closing again, because
  // release() and fail() reach only the latest promise and older waiters would stay suspended.
  void close() {
    closed = true;
    promise.emplace();
  }
  void release() {
    // Opened before the promise settles, so code resumed by resolve() that calls pass() again goes
    // straight through. On a gate that was never closed there is no promise and nothing happens.
    closed = false;
    if (promise) promise->resolve();
  }
  void fail(std::exception_ptr error) {
    closed = false;
    if (promise) promise->reject(std::move(error));
  }
  QCoro::Task<> pass() {
    if (!closed) co_return;
    // The waiter holds its own copy, so a later close() that replaces the member does not pull the
    // promise away from under it. This relies on copies of a Promise sharing one state.
    Promise<void> waiting = *promise;
    QCoro::Task<> w = waiting.wait();
    co_await std::move(w);
  }
};

// Holds a connection, session or prompt at its gate until the test or close() settles it. Preset
// errors and results are read after the gate, so a test may still change them while the call is
// suspended.
class FakeAgent final : public ExecutionAgent {
 public:
  FakeAgent(std::shared_ptr<PartLog> log, QString name) : log_(std::move(log)), name_(std::move(name)) {}

  Gate connectGate;
  Gate sessionGate;
  Gate promptGate;
  std::exception_ptr connectError;
  std::exception_ptr promptError;
  QString stopReason = QStringLiteral("end_turn");
  qint64 reportedContextLimit = 131072;
  std::optional<VozaAgent::ConnectOptions> lastOptions;
  std::optional<VozaMCPCommand> lastMCP;
  int connects = 0;
  int cancels = 0;
  bool running = false;  // an agent program of ours is up
  // Called while a prompt runs (the test plays the model's side there).
  std::function<void()> duringPrompt;

  QCoro::Task<> connect(VozaAgent::ConnectOptions options) override {
    log_->add(name_ + QStringLiteral(".connect"));
    ++connects;
    // Stays false until the gate and connectError are both passed, so a failed or cancelled
    // reconnect leaves no running agent behind.
    running = false;
    lastOptions = options;
    QCoro::Task<> g = connectGate.pass();
    co_await std::move(g);
    if (connectError) std::rethrow_exception(connectError);
    running = true;
  }
  QCoro::Task<VozaAgentSession> createSession(VozaMCPCommand mcp) override {
    log_->add(name_ + QStringLiteral(".session"));
    lastMCP = mcp;
    QCoro::Task<> g = sessionGate.pass();
    co_await std::move(g);
    co_return VozaAgentSession{QStringLiteral("session-1"), QStringLiteral("/w"), QStringLiteral("model"),
                               reportedContextLimit};
  }
  QCoro::Task<QString> prompt(VozaAgentSession, QString text) override {
    log_->add(name_ + QStringLiteral(".prompt:") + text);
    // Runs inside the prompt call, after it is logged and before the gate, so whatever the
    // callback does happens while the prompt is still unanswered.
    if (duringPrompt) duringPrompt();
    QCoro::Task<> g = promptGate.pass();
    co_await std::move(g);
    if (promptError) std::rethrow_exception(promptError);
    co_return stopReason;
  }
  // Only counts and logs. A prompt held at promptGate stays suspended until the test releases or
  // fails the gate, or calls close().
  void cancel() override {
    ++cancels;
    log_->add(name_ + QStringLiteral(".cancel"));
  }
  void cancelPermissions() override {}
  Gate closeGate;
  QCoro::Task<> close() override {
    log_->add(name_ + QStringLiteral(".close"));
    running = false;
    // Closing fails the pending calls, as closing the real transport does.
    for (Gate* gate : {&connectGate, &sessionGate, &promptGate}) {
      // Only closed gates are failed, since an open one has no pending call to end. With
      // promptGate closed, for example, the waiting prompt throws OperationCancelled before it
      // looks at promptError. closeGate is left out because it holds close() itself.
      if (gate->closed) gate->fail(std::make_exception_ptr(OperationCancelled()));
    }
    QCoro::Task<> g = closeGate.pass();
    co_await std::move(g);
  }

 private:
  std::shared_ptr<PartLog> log_;
  QString name_;
};

class FakeBridge final : public ExecutionBridge {
 public:
  FakeBridge(std::shared_ptr<PartLog> log, QString name) : log_(std::move(log)), name_(std::move(name)) {}

  Gate startGate;
  Gate interruptGate;
  Gate stopGate;
  std::exception_ptr startError;
  std::optional<QString> root;
  std::optional<ModelRelayCommand> command;
  bool https = false;
  bool listening = false;
  bool interrupted = false;
  QString diagnostics;
  std::function<void(QString)> preview;
  QMap<QString, qint64> metadata{{QStringLiteral("upstream_status"), 500},
                                 {QStringLiteral("requested_output_budget"), 4096}};

  QCoro::Task<LocalModelEndpoint> start(QUrl, QString, QString, QString folder,
                                        std::shared_ptr<ModelContextGuard>) override {
    // Set on this path only, so a test can tell it from startConnection(), which records its
    // command instead.
    https = true;
    return begin(folder);
  }
  QCoro::Task<LocalModelEndpoint> startConnection(ModelRelayCommand relay, QString, QString folder,
                                                  std::shared_ptr<ModelContextGuard>) override {
    command = relay;
    return begin(folder);
  }
  QCoro::Task<> setDiagnostics(QString folder) override {
    diagnostics = folder;
    co_return;
  }
  QCoro::Task<> setReplyPreview(std::function<void(QString)> callback) override {
    preview = std::move(callback);
    co_return;
  }
  QCoro::Task<QMap<QString, qint64>> failureMetadata() override { co_return metadata; }
  QCoro::Task<> interruptGeneration() override {
    log_->add(name_ + QStringLiteral(".interrupt"));
    // Set before the gate, so a test can see the interruption as requested while the call is still
    // held. resumeGeneration() clears it without waiting.
    interrupted = true;
    QCoro::Task<> g = interruptGate.pass();
    co_await std::move(g);
  }
  QCoro::Task<> resumeGeneration() override {
    log_->add(name_ + QStringLiteral(".resume"));
    interrupted = false;
    co_return;
  }
  QCoro::Task<> stop() override {
    log_->add(name_ + QStringLiteral(".stop"));
    listening = false;
    // A start still running fails, as the real bridge's does.
    if (startGate.closed) startGate.fail(std::make_exception_ptr(OperationCancelled()));
    QCoro::Task<> g = stopGate.pass();
    co_await std::move(g);
    // Logged after stopGate opens, so the gap between ".stop" and ".stopped" shows what other
    // parts did while the bridge was still stopping.
    log_->add(name_ + QStringLiteral(".stopped"));
  }

 private:
  // Shared by both ways of starting. listening turns true only after the gate and startError are
  // passed, so a start cancelled by stop() cannot set it again.
  QCoro::Task<LocalModelEndpoint> begin(QString folder) {
    log_->add(name_ + QStringLiteral(".start"));
    root = folder;
    QCoro::Task<> g = startGate.pass();
    co_await std::move(g);
    if (startError) std::rethrow_exception(startError);
    listening = true;
    co_return LocalModelEndpoint{QUrl(QStringLiteral("http://127.0.0.1:4321/v1")), QStringLiteral("bridge-key")};
  }

  std::shared_ptr<PartLog> log_;
  QString name_;
};

class FakeBroker final : public ExecutionBroker {
 public:
  explicit FakeBroker(std::shared_ptr<PartLog> log) : log_(std::move(log)) {}
  // What the agent's tool calls reach: the execution's tool host.
  Handler handler;
  QString start(Handler h) override {
    // Kept so the test can call it directly. The returned path is only a string; no socket is
    // opened here.
    handler = std::move(h);
    log_->add(QStringLiteral("broker.start"));
    return QStringLiteral("/tmp/sylvarin-mcp.test/socket");
  }
  void stop() override { log_->add(QStringLiteral("broker.stop")); }

 private:
  std::shared_ptr<PartLog> log_;
};

class FakeToolHost final : public ExecutionToolHost {
 public:
  explicit FakeToolHost(std::shared_ptr<PartLog> log) : log_(std::move(log)) {}

  QString id = QStringLiteral("6f1c2a4e-8b3d-4c5e-9f60-7a8b9c0d1e2f");
  bool standard = true;
  QStringList names{QStringLiteral("sylvarin_reply"), QStringLiteral("sylvarin_run_program")};
  bool accepted = false;
  bool commandRunning = false;
  bool revoked = false;
  bool retired = false;
  Approve approve;
  std::function<void()> passEnded;
  std::shared_ptr<ModelContextGuard> guard;

  QString executionID() const override { return id; }
  bool isStandard() const override { return standard; }
  void installWorkspaceTools(const QString&, const QString&, const QString&, const QString&, const QStringList&,
                             const QStringList&, Approve callback) override {
    approve = std::move(callback);
  }
  void enforceContext(std::shared_ptr<ModelContextGuard> context, std::function<void()> ended) override {
    guard = std::move(context);
    passEnded = std::move(ended);
  }
  QStringList modelToolNames() const override { return names; }
  QCoro::Task<std::optional<QByteArray>> receive(QByteArray) override { co_return std::nullopt; }
  bool hasAcceptedEnd() const override { return accepted; }
  bool interruptWorkspace() override {
    // Reports whether a command was running and clears the flag, so with commandRunning set the
    // first call returns true and a second returns false.
    const bool was = commandRunning;
    commandRunning = false;
    return was;
  }
  void revokeAdmission() override { revoked = true; }
  QCoro::Task<> retire() override {
    log_->add(QStringLiteral("gateway.retire"));
    retired = true;
    revoked = true;
    co_return;
  }

  // Accepts the end of the pass as the real tool host does.
  void endPass() {
    // Both flags are set and the guard is closed before passEnded runs, so the callback already
    // sees the pass as accepted. The guard and the callback are empty until enforceContext() has
    // been called.
    accepted = true;
    revoked = true;
    if (guard) guard->close();
    if (passEnded) passEnded();
  }

 private:
  std::shared_ptr<PartLog> log_;
};

// Processes events until `done` holds or five seconds pass.
inline bool pumpUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // The condition is tested before the time, so one that becomes true during the last round
    // still counts. The limit is checked only between rounds and cannot break off a handler that
    // blocks.
    if (timer.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Handlers may post further events that one round does not reach, so several rounds let short
// chains settle. Nothing is checked or awaited here; use pumpUntil() for a result that takes time.
inline void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A coroutine started now and watched by the test.
template <typename T>
struct Running {
  // While done is false, both value and error are empty; afterwards exactly one of them is set. T
  // cannot be void, because the result is stored in an optional.
  struct State {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  // Static, with the state passed by value, so the coroutine keeps the state alive even if the
  // Running object is destroyed first.
  static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      state->value.emplace(co_await std::move(task));
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }
  // The task returned by drive() is dropped, so the outcome is reachable only through the shared
  // state. A task that never suspends is already done when the constructor returns.
  explicit Running(QCoro::Task<T> task) { drive(std::move(task), state); }
  bool done() const { return state->done; }
  // The error's text, or empty when it succeeded.
  QString errorText() const {
    // Also empty while the task is still running, so check done() before reading it as success.
    if (!state->error) return {};
    try {
      std::rethrow_exception(state->error);
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return {};
  }
  // False for a task that is still running, succeeded or failed with another error, which
  // separates a cancellation from an ordinary failure.
  bool cancelled() const {
    if (!state->error) return false;
    try {
      std::rethrow_exception(state->error);
    } catch (const OperationCancelled&) {
      return true;
    } catch (...) {
    }
    return false;
  }
};

}  // namespace sylvarin::testing
