// The local executor's life and its shared steps: its making and ending, the
// run's receipt, the warm-up with its discovery of the account's profile and
// skills, the reset, and the agent's updates.
#include "execution/voza_local_executor.h"

#include "cloud/cloud_client.h"
#include "execution/execution_receipts.h"
#include "execution/voza_local_executor_parts.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/native_skill_library.h"

#include <QJsonArray>

namespace sylvarin {

using namespace std::chrono_literals;

namespace {

// Counted from the discovery's start: a prepare() 10 s after it leaves it alone, one 26 s after it
// cancels it and starts another.
constexpr auto discoveryReplaced = 25s;

}  // namespace

VozaLocalExecutor::VozaLocalExecutor(VozaExecutionRuntime* runtime, VezivudConnection* mcp, Cloud* cloud,
                                     Clock::Duration monitorInterval, Clock* clock, ReceiptBoundary boundary,
                                     QObject* parent)
    : QObject(parent),
      runtime_(runtime),
      mcp_(mcp),
      cloud_(cloud),
      generation_(randomUuid()),
      claimWake_(randomUuid()),
      discoveryStarted_(Clock::TimePoint::min()),
      nextClaim_(Clock::TimePoint::min()),
      monitorInterval_(monitorInterval),
      clock_(clock ? clock : &Clock::system()),
      boundary_(std::move(boundary)) {
  // The destructor leaves this callback in the runtime, so it goes through a QPointer: an update
  // that comes after the executor's end is dropped.
  if (runtime_) {
    QPointer<VozaLocalExecutor> self(this);
    runtime_->update = [self](const QString& session, const QJsonObject& update) {
      if (self) self->receive(session, update);
    };
  }
}

VozaLocalExecutor::~VozaLocalExecutor() {
  discovery_.cancel();
  cancel(queueTask_);
  cancel(monitor_);
  cancel(stopWatch_);
  cancel(recheck_);
}

// Emptying the handle matters as much as cancelling it: claimLoop() also ends once queueTask_ is
// no longer its own handle.
void VozaLocalExecutor::cancel(Handle& handle) {
  if (handle) handle->cancel();
  handle.reset();
}

void VozaLocalExecutor::boundary(const QString& name) const {
  if (boundary_) boundary_(name);
}

// The epoch catches a reset; the id catches a run that was let go and followed by another within
// the same epoch.
bool VozaLocalExecutor::holds(const QUuid& epoch, const QString& id) const {
  return generation_ == epoch && run && run->id == id;
}

// A pass that outlives a reset must not clear the flag, which may by then belong to a newer pass.
void VozaLocalExecutor::releaseClaiming(const QUuid& epoch) {
  if (generation_ == epoch) claiming_ = false;
}

// The run is emptied before runEnded_ is cancelled, so whoever wakes finds no run.
void VozaLocalExecutor::releaseRun() {
  run.reset();
  if (runEnded_) runEnded_->cancel();
  runEnded_.reset();
}

QCoro::Task<> VozaLocalExecutor::save(QJsonObject object, QString path) {
  return ExecutionReceipts::Line::save(std::move(object), std::move(path));
}

// Does nothing without a run or an account folder. A failed save throws to the caller before the
// boundary is told; after a good one the caller must still check holds(), as the run may have gone
// during the wait.
QCoro::Task<> VozaLocalExecutor::persist(QString phase) {
  if (!accountRoot_ || !run) co_return;
  QPointer<VozaLocalExecutor> self(this);
  QCoro::Task<> saving =
      save(Rules::unfinishedExecution(*run, phase, *accountRoot_), receiptPath(*accountRoot_, unfinishedName));
  co_await std::move(saving);
  if (self) self->boundary(phase);
}

void VozaLocalExecutor::persistQueued(const QString& phase) {
  if (!accountRoot_ || !run) return;
  ExecutionReceipts::Line::post(Rules::unfinishedExecution(*run, phase, *accountRoot_),
                                receiptPath(*accountRoot_, unfinishedName));
}

// --- Warm-up, queue and reset ------------------------------------------------

void VozaLocalExecutor::prepare(const QString& account) {
  if (runtime_) runtime_->prepareModelConnection();
  if (run || claiming_ || !mcp_) return;
  const auto& email = mcp_->verifiedEmail();
  if (!email || *email != mcp_->pendingOwner() || !mcp_->verifiedConnectionID()) return;
  if (discovery_.isValid()) {
    if (clock_->now() - discoveryStarted_ > discoveryReplaced) {
      discovery_.cancel();
      discovery_ = {};
    } else {
      return;
    }
  }
  discoveryStarted_ = clock_->now();
  discovery_ = SharedTask<Discovery>::start(&VozaLocalExecutor::discoveryBody, QPointer<VozaLocalExecutor>(this),
                                            account, generation_);
}

// Static, so that the executor can be checked before a member coroutine starts on it.
QCoro::Task<VozaLocalExecutor::Discovery> VozaLocalExecutor::discoveryBody(CancellationToken, QPointer<VozaLocalExecutor> self,
                                                                           QString account, QUuid epoch) {
  if (!self) throw VezivudMCPError::accountChanged();
  co_return co_await self->discover(account, epoch);
}

void VozaLocalExecutor::startQueue(const QString& account, const AgentConfiguration& configuration) {
  // Nothing is claimed while a run is held for review; asking for the queue
  // asks for another look at it, whose settling lets the queue start.
  if (held_) {
    recheckNow();
    return;
  }
  prepare(account);
  // A pass in flight compares this with the value it took at its start. If they differ and the
  // service answers with no work and no pause, verifyAndRun() sets nextClaim_ back to the minimum,
  // so this request is not lost.
  claimWake_ = randomUuid();
  if (!serverPause_) nextClaim_ = Clock::TimePoint::min();
  if (queueTask_) {
    if (serverPause_) return;
    nextClaim_ = Clock::TimePoint::min();
    // Cancelling the loop during a pass would make claimPass() drop work it is just being handed.
    if (run || claiming_) return;
    // An idle loop may be asleep for up to 5 s, or 30 s behind a leftover; its replacement finds
    // nextClaim_ due and claims on its first turn, with the new configuration.
    cancel(queueTask_);
  }
  // Set before the spawn, since the loop compares queueTask_ with its handle on its first turn.
  queueTask_ = std::make_shared<CancellationSource>();
  spawn(claimLoop(queueTask_, generation_, account, configuration));
}

void VozaLocalExecutor::cancelQueue() { cancel(queueTask_); }

void VozaLocalExecutor::reset() {
  discovery_.cancel();
  discovery_ = {};
  // Replaced before the loops are cancelled, so that whatever wakes already sees its epoch as
  // stale.
  generation_ = randomUuid();
  cancel(queueTask_);
  cancel(monitor_);
  cancel(stopWatch_);
  cancel(recheck_);
  recheckWake_.reset();
  held_.reset();
  heldRoot_.clear();
  heldNotice_.clear();
  releaseRun();
  // Only the copy in memory goes: a claim intent on disk stays, and the next pass for that account
  // takes its id from there.
  claimID_.reset();
  claiming_ = false;
  serverPause_ = false;
  nextClaim_ = Clock::TimePoint::min();
  accountRoot_.reset();
}

// --- Discovery ---------------------------------------------------------------

QCoro::Task<VozaLocalExecutor::Discovery> VozaLocalExecutor::discover(QString account, QUuid epoch) {
  QPointer<VozaLocalExecutor> self(this);
  if (!cloud_ || !mcp_) throw VezivudMCPError::accountChanged();
  const Cloud::SessionBinding binding = cloud_->sessionBinding();
  const std::optional<QString> connection = mcp_->verifiedConnectionID();
  if (generation_ != epoch || binding.account != account || !connection) throw VezivudMCPError::accountChanged();
  QPointer<VezivudConnection> mcp = mcp_;
  const QString profileTool = QStringLiteral("vezivud_profile");
  const QString skillsTool = QStringLiteral("vezivud_get_skills");
  const QJsonObject none;
  const QJsonObject profile = co_await mcp->tool(profileTool, none);
  if (!self || !mcp) throw VezivudMCPError::accountChanged();
  if (Rules::profileEmail(profile).toLower() != mcp->pendingOwner().toLower()) throw VezivudMCPError::accountChanged();
  const QJsonObject catalog = co_await mcp->tool(skillsTool, none);
  // A reconnection between the two calls changes the connection id and throws here, so a profile
  // and a catalog from different connections are never paired.
  if (!self || !mcp || self->generation_ != epoch || mcp->verifiedConnectionID() != connection)
    throw VezivudMCPError::accountChanged();
  // Built only for its constructor's pass over the catalog: if that throws, no Discovery is
  // returned.
  NativeSkillLibrary library(catalog, QJsonArray());
  (void)library;
  co_return Discovery{account, binding.id, *connection, self->clock_->now(), profile, catalog};
}

// --- Agent updates -----------------------------------------------------------

void VozaLocalExecutor::receive(const QString& session, const QJsonObject& update) {
  if (!run) return;
  // Copied because the `preview` callback may let the run go before `output` needs the id.
  const QString id = run->id;
  const Rules::Received received = Rules::receive(run, session, update);
  if (received.preview && preview) preview(id, *received.preview);
  if (received.chunk && output) output(id, *received.chunk);
}

}  // namespace sylvarin
