#pragma once

#include "cloud/agent_configuration.h"
#include "execution/permission_origin.h"
#include "execution/voza_execution_runtime.h"
#include "execution/voza_executor_rules.h"
#include "platform/cancellation_token.h"
#include "platform/clock.h"
#include "platform/shared_task.h"
#include "platform/step_timeline.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class Cloud;
class VezivudConnection;
class VezivudExecutionGateway;

// The account's local queue: claims the executions the service queued for
// this machine's worker, holds at most one, runs it through the execution
// runtime, watches, stops and settles it, and keeps every step behind a
// receipt in the account directory.
//
// Main thread. Stale work is dropped by comparing `generation` (replaced by
// reset() and quarantine()) and the held run's id after every wait, never by
// trusting a cancellation.
class VozaLocalExecutor : public QObject {
  Q_OBJECT

 public:
  using Run = VozaExecutorRules::Run;

  struct Discovery {
    QString account;
    QUuid binding;
    QString connection;
    Clock::TimePoint created;
    QJsonObject profile;
    QJsonObject catalog;
  };

  // Called with a boundary's name ("claim-intent-written", "claimed",
  // "claim-intent-removed", "running", "stopRequested", "needsReview",
  // "completion-intent-written", "receipt-removed") right after it is on
  // disk, and "reply-sent-again" once the service has a leftover's
  // committed reply again; tests use it to kill the process there.
  using ReceiptBoundary = std::function<void(const QString& boundary)>;

  VozaLocalExecutor(VozaExecutionRuntime* runtime, VezivudConnection* mcp, Cloud* cloud,
                    Clock::Duration monitorInterval = std::chrono::seconds(15), Clock* clock = nullptr,
                    ReceiptBoundary boundary = {}, QObject* parent = nullptr);
  ~VozaLocalExecutor() override;

  std::function<void(const QString& id)> began;
  std::function<void(const QString& id, const QString& text)> output;
  std::function<void(const QString& id)> ended;
  std::function<void(const QString& message)> notice;
  // A run the service now holds as failed, with the reason it was reported
  // with: the words belong to that run's own conversation, not to the
  // worker's notice. Told before the run's `ended`.
  std::function<void(const QString& id, const QString& text)> runFailed;
  // What stopped the claim loop (a leftover still open at the service, a
  // claim refused) is told through `claimNotice` when set (else `notice`);
  // `claimed` follows every claim the service answered, which ends it.
  std::function<void(const QString& message)> claimNotice;
  std::function<void()> claimed;
  // A run whose outcome could not be learnt is held for review: nothing is
  // claimed while it is held, and it is looked at again (`quarantined`) until
  // the service's record of it settles it (`resumed`).
  std::function<void()> quarantined;
  std::function<void()> resumed;
  std::function<void(const QString& id, const QString& text)> preview;

  std::optional<Run> run;

  virtual void prepare(const QString& account);
  void startQueue(const QString& account, const AgentConfiguration& configuration);
  virtual void reset();
  virtual QCoro::Task<> stop(bool cancelQueue);
  // The owner's stop at the end of a session or of the program: stop(true),
  // then wait, up to `bound` in all, for the stopped run to settle or be
  // given up, so that what follows (a reset, the exit) does not cut its
  // last steps. Never throws. A run still held when the bound runs out keeps
  // its receipt, which the next claim pass completes as the owner's stop.
  QCoro::Task<> stopAndSettle(Clock::Duration bound = std::chrono::seconds(10));
  void ownerMessageAccepted(const QString& id);
  // The application state's way to end the claim loop (worker off, failure).
  void cancelQueue();
  bool hasQueue() const { return queueTask_ != nullptr; }
  // The run held for review, if any, and what the owner was told of it.
  const std::optional<Run>& held() const { return held_; }
  const QString& heldNotice() const { return heldNotice_; }
  // The owner's Retry while a run is held: it is looked at again now.
  void recheckNow();

  void receive(const QString& session, const QJsonObject& update);

  // One claim pass. `cancellation` is the claim loop's: once it is cancelled
  // no claim is sent, and work claimed meanwhile is left to the next pass.
  QCoro::Task<> startNext(QString account, AgentConfiguration configuration,
                          CancellationToken cancellation = CancellationToken());
  QCoro::Task<QJsonObject> projection(QString id, QString kind, QString worker, QString connection, QUuid binding);
  QCoro::Task<> settle(QString id, QString lease, QUuid epoch);
  QCoro::Task<> interrupt();
  void watchStop(QUuid epoch, QString id);
  void quarantine();
  // Quarantines the run and tells the owner what `failure` says.
  void quarantineFor(const std::exception_ptr& failure);
  // Rewrites the unfinished-execution receipt from the held run; resumes
  // once it is on disk. The object is made before the first wait.
  QCoro::Task<> persist(QString phase);
  // persist() for a caller that cannot wait (the quarantine): queued on the
  // receipts' line, so whatever is queued after it lands after it; a failure
  // is dropped.
  void persistQueued(const QString& phase);

  static QCoro::Task<> save(QJsonObject object, QString path);

  // Read-only views for the application state and tests.
  const QUuid& generation() const { return generation_; }
  bool claiming() const { return claiming_; }
  bool serverPause() const { return serverPause_; }
  const std::optional<QString>& claimID() const { return claimID_; }
  Clock::TimePoint nextClaim() const { return nextClaim_; }
  const std::optional<QString>& accountRoot() const { return accountRoot_; }
  bool hasDiscovery() const { return discovery_.isValid(); }
  bool hasMonitor() const { return monitor_ != nullptr; }
  bool hasStopWatch() const { return stopWatch_ != nullptr; }
  // The steps of the last pass that claimed work, from its claim to its
  // settlement (the runtime's among them), or null before the first.
  std::shared_ptr<const StepTimeline> lastRoad() const { return lastRoad_; }

 protected:
  // Protected so that doubles of the application state's tests can stand in
  // a claim loop or a claim without running them.
  using Handle = std::shared_ptr<CancellationSource>;

  QCoro::Task<Discovery> discover(QString account, QUuid epoch);
  static QCoro::Task<Discovery> discoveryBody(CancellationToken token, QPointer<VozaLocalExecutor> self,
                                              QString account, QUuid epoch);
  QCoro::Task<> claimLoop(Handle handle, QUuid epoch, QString account, AgentConfiguration configuration);
  // The claim pass, asked again while it meets passing faults, with the
  // same claim id, for as long as the loop is the executor's.
  QCoro::Task<> claimAskingAgain(Handle handle, QUuid epoch, QString account, AgentConfiguration configuration);
  QCoro::Task<> claimPass(QUuid epoch, QString account, AgentConfiguration configuration,
                          CancellationToken cancellation);
  QCoro::Task<> verifyAndRun(QUuid epoch, QUuid wake, QString accountRoot, QString worker, QUuid binding,
                             Discovery discovery, bool reused, QJsonObject reply, AgentConfiguration configuration);
  QCoro::Task<> startClaimed(QUuid epoch, QString accountRoot, QJsonObject reply, VozaExecutorRules::ClaimAnswer answer,
                             Discovery discovery, AgentConfiguration configuration);
  QCoro::Task<> finishPass(QUuid epoch, QString id);
  // `settlementFailed`: what failed was settling the run after its turn.
  QCoro::Task<> failedPass(QUuid epoch, QString id, std::exception_ptr error, bool settlementFailed = false);
  QCoro::Task<> stoppedPass(QUuid epoch, QString id);
  // The failed pass's settlement; when `failedRead` is the passing fault
  // that settling after the turn met, it counts as the first attempt and the
  // service's record is read once more after the first wait.
  QCoro::Task<> settleAgain(QUuid epoch, QString id, std::exception_ptr failedRead);
  void beginMonitor(QUuid epoch, QString id, bool immediate);
  QCoro::Task<> monitorLoop(Handle handle, QUuid epoch, QString id, bool immediate);
  // One status poll of the held run, asked again on passing faults for two
  // poll intervals from the first.
  QCoro::Task<QJsonObject> pollStatus(CancellationToken token, QUuid epoch, QString id);
  QCoro::Task<> stopWatchBody(Handle handle, QUuid epoch, QString id);
  QCoro::Task<> leftover(QUuid epoch, QString accountRoot, QUuid binding, CancellationToken cancellation);
  // The held run's look again: on a timer that backs off while the service
  // meets passing faults, until the service's record settles it.
  QCoro::Task<> recheckLoop(Handle handle, QUuid epoch);
  // One look at the held run: true once the service's record settles it.
  QCoro::Task<bool> settleHeld(QUuid epoch);
  // settleHeld asked again while the service meets passing faults, until
  // `wake` (the owner's Retry, or the loop's end) cuts a wait short; right
  // after the quarantine, the first attempt waits as after one fault.
  QCoro::Task<bool> lookAtHeld(Handle handle, QUuid epoch, CancellationToken wake, bool afterQuarantine);
  // Tells the owner what `text` says and that the held run is looked at again.
  void noticeHeld(const QString& text);
  void noticeClaim(const QString& text) {
    if (claimNotice)
      claimNotice(text);
    else if (notice)
      notice(text);
  }
  bool holds(const QUuid& epoch, const QString& id) const;
  void boundary(const QString& name) const;
  void releaseClaiming(const QUuid& epoch);
  // Lets go of the held run and wakes whoever waits for it to end.
  void releaseRun();
  static void cancel(Handle& handle);

  QPointer<VozaExecutionRuntime> runtime_;
  QPointer<VezivudConnection> mcp_;
  QPointer<Cloud> cloud_;
  QUuid generation_;
  QUuid claimWake_;
  std::optional<QString> claimID_;
  Handle queueTask_;
  Handle monitor_;
  Handle stopWatch_;
  // Tripped when the held run is let go (settled, quarantined or reset).
  Handle runEnded_;
  // The run held for review, its account folder and its look again; the
  // wake cuts the look's wait short (the owner's Retry).
  std::optional<Run> held_;
  QString heldRoot_;
  QString heldNotice_;
  Handle recheck_;
  Handle recheckWake_;
  bool claiming_ = false;
  // Tripped when the claim pass in flight ends, so that a claim loop started
  // meanwhile (the worker switched off and on again) waits for it.
  Handle passEnd_;
  bool serverPause_ = false;
  SharedTask<Discovery> discovery_;
  Clock::TimePoint discoveryStarted_;
  Clock::TimePoint nextClaim_;
  std::optional<QString> accountRoot_;
  // The account folder whose leftover receipt temporaries this executor has
  // cleared; once per folder is enough, as only this process writes there.
  std::optional<QString> sweptRoot_;
  Clock::Duration monitorInterval_;
  Clock* clock_;
  ReceiptBoundary boundary_;
  // The claim pass in flight's steps, and those of the last one that held a run.
  std::shared_ptr<StepTimeline> road_;
  std::shared_ptr<StepTimeline> lastRoad_;
};

}  // namespace sylvarin
