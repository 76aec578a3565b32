// The claim loop and its passes: a pass clears a leftover receipt first,
// then loads the worker id, takes or makes the discovery, writes the claim
// intent, claims, and verifies the answer into the run it starts.
#include "execution/voza_local_executor.h"

#include "cloud/account_directory.h"
#include "cloud/background_call.h"
#include "cloud/cloud_client.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "execution/execution_receipts.h"
#include "execution/voza_local_executor_parts.h"
#include "cloud/passing_retry.h"
#include "platform/spawn.h"
#include "platform/step_timeline.h"
#include "platform/strict_uuid.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/vezivud_execution_gateway.h"

#include <QDir>

#include <exception>
#include <limits>

namespace sylvarin {

using namespace std::chrono_literals;

namespace {

constexpr Clock::Duration claimWait = 5s;
// How often a leftover that blocks the queue is looked at again: the owner's
// stop from any device settles it within this.
constexpr Clock::Duration leftoverRecheck = 30s;
constexpr auto discoveryFresh = 30s;

QString failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const VezivudMCPError& error) {
    // A refusal is told with the service's own reason when it gave one.
    const QString sentence = error.description();
    return error.serviceReason().isEmpty() ? sentence
                                           : sentence + QStringLiteral(" The service says: ") + error.serviceReason();
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  } catch (...) {
  }
  return QString();
}

// The worker id off the main thread: its flock may wait for another
// process. Made outside any coroutine (GCC 12 miscompiles captures of lambdas
// made inside one).
QCoro::Task<QString> loadWorker(QString root) {
  return callInBackground([root = std::move(root)] { return LocalWorkerIdentity::load(root); });
}

// A reply receipt, off the main thread; one that is missing, not ours to
// trust or not an object is none. Made outside any coroutine.
QCoro::Task<std::optional<QJsonObject>> readReplyIntent(QString path) {
  return callInBackground([path = std::move(path)]() -> std::optional<QJsonObject> {
    try {
      return ExecutionReceipts::read(path, Rules::reviewSavedExecution);
    } catch (...) {
      return std::nullopt;
    }
  });
}

}  // namespace

// --- The claim loop ----------------------------------------------------------

QCoro::Task<> VozaLocalExecutor::claimLoop(Handle handle, QUuid epoch, QString account,
                                           AgentConfiguration configuration) {
  QPointer<VozaLocalExecutor> self(this);
  const CancellationToken token = handle->token();
  // The leftover's notice already given, so that each new look does not
  // repeat it.
  QString noticed;
  while (true) {
    // Only the executor's current loop claims: one replaced or let go ends.
    if (token.isCancelled() || !self || self->generation_ != epoch || self->queueTask_ != handle) co_return;
    if (!self->run && !self->claiming_ && self->clock_->now() >= self->nextClaim_) {
      std::exception_ptr failure;
      try {
        QCoro::Task<> claiming = self->claimAskingAgain(handle, epoch, account, configuration);
        co_await std::move(claiming);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) {
        noticed.clear();
        if (self && self->claimed) self->claimed();
        continue;
      }
      // A loop cancelled by its owner (the worker switched off) ends
      // quietly; so does one whose retry ended with a passing fault, which
      // happens only once the loop was replaced.
      if (!self || self->generation_ != epoch || token.isCancelled() || passingFault(failure)) co_return;
      // A leftover still open at the service waits for the owner's stop,
      // from any device: it is looked at again, and the queue goes on by
      // itself once the service shows it over. The owner is told once.
      const QString text = failureText(failure);
      if (text == Rules::leftoverNeedsReview(false) || text == Rules::leftoverNeedsReview(true)) {
        if (text != noticed) self->noticeClaim(text);
        noticed = text;
        self->nextClaim_ = self->clock_->now() + leftoverRecheck;
        co_await self->clock_->sleepFor(leftoverRecheck, token);
        continue;
      }
      if (self->queueTask_ == handle) self->queueTask_.reset();
      self->noticeClaim(text);
      co_return;
    }
    // A pass that an earlier loop began is still in flight: this loop wakes
    // when it ends (or after the claim wait), and never loops without a wait,
    // which on the main thread would freeze the window.
    const CancellationToken pass =
        self->claiming_ && self->passEnd_ ? self->passEnd_->token() : CancellationToken();
    EitherCancellation wake(token, pass);
    co_await self->clock_->sleepFor(claimWait, wake.token());
  }
}

// A lost reply, an overloaded or failing service: the claim is asked again
// 1, 2, 4 … s later and at most every 30 s, with the same claim id (its
// receipt stays), so the execution it may already have claimed comes back. A
// pass that held a run never meets a fault here: its failure changed the
// epoch. Not a coroutine: the attempt's captures are made outside one.
QCoro::Task<> VozaLocalExecutor::claimAskingAgain(Handle handle, QUuid epoch, QString account,
                                                  AgentConfiguration configuration) {
  QPointer<VozaLocalExecutor> self(this);
  const CancellationToken token = handle->token();
  auto attempt = [self, account, configuration, token]() -> QCoro::Task<> {
    if (!self) throw VezivudMCPError::accountChanged();
    return self->startNext(account, configuration, token);
  };
  RetryRoad road;
  road.wanted = [self, epoch, handle, token] {
    return !token.isCancelled() && self && self->generation_ == epoch && self->queueTask_ == handle;
  };
  road.token = token;
  // The next claim is due after the wait, whoever looks.
  road.retrying = [self](int, const std::exception_ptr&, Clock::Duration wait) {
    if (self) self->nextClaim_ = self->clock_->now() + wait;
  };
  return retryPassingFaults(std::move(attempt), clock_, RetryBound::times(std::numeric_limits<int>::max()),
                            std::move(road));
}

// --- The claim pass ----------------------------------------------------------

QCoro::Task<> VozaLocalExecutor::startNext(QString account, AgentConfiguration configuration,
                                           CancellationToken cancellation) {
  if (run || claiming_ || held_) co_return;
  const QUuid epoch = generation_;
  claiming_ = true;
  const Handle ended = std::make_shared<CancellationSource>();
  passEnd_ = ended;
  road_ = std::make_shared<StepTimeline>();
  if (runtime_) runtime_->timeline = road_;
  QPointer<VozaLocalExecutor> self(this);
  try {
    co_await claimPass(epoch, account, configuration, cancellation);
  } catch (...) {
    if (self) self->releaseClaiming(epoch);
    ended->cancel();
    throw;
  }
  if (self) self->releaseClaiming(epoch);
  ended->cancel();
}

QCoro::Task<> VozaLocalExecutor::leftover(QUuid epoch, QString root, QUuid binding, CancellationToken cancellation) {
  QPointer<VozaLocalExecutor> self(this);
  const QString path = receiptPath(root, unfinishedName);
  QCoro::Task<std::optional<QJsonObject>> reading = ExecutionReceipts::Line::read(path, Rules::reviewSavedExecution);
  const std::optional<QJsonObject> receipt = co_await std::move(reading);
  if (!receipt || !self) co_return;
  const QJsonValue id = receipt->value(QStringLiteral("id"));
  if (!id.isString() || !Rules::isUuidText(id.toString()))
    throw SylvarinError::message(Rules::reviewSavedExecution);
  const QJsonValue kindValue = receipt->value(QStringLiteral("kind"));
  const QString kind = kindValue.isString() ? kindValue.toString() : QStringLiteral("task");
  const QString worker = receipt->value(QStringLiteral("worker_id")).toString();
  const QString connection = receipt->value(QStringLiteral("connection_id")).toString();

  const QString execution = id.toString();
  const QJsonObject first = co_await projection(execution, kind, worker, connection, binding);
  if (!self || self->generation_ != epoch) co_return;
  QString state = Rules::jobState(first);
  if (state == QStringLiteral("stopping") || state == QStringLiteral("running")) {
    const QString current = co_await loadWorker(root);
    if (!self || self->generation_ != epoch) co_return;
    cancellation.throwIfCancelled();
    // A reply the agent committed to before the program ended (killed while
    // its save waited to be asked again) is saved now, with the same lease
    // and request, which the service keeps once; the leftover then settles
    // by the rule below.
    std::optional<QJsonObject> reply;
    if (const std::optional<QString> folder = Rules::leftoverRunFolder(root, *receipt)) {
      QCoro::Task<std::optional<QJsonObject>> reading =
          readReplyIntent(QDir(*folder).filePath(VezivudExecutionGateway::replyIntentName));
      const std::optional<QJsonObject> intent = co_await std::move(reading);
      if (!self || self->generation_ != epoch) co_return;
      if (intent) reply = Rules::replyToSendAgain(state, *receipt, current, *intent);
    }
    if (reply) {
      QPointer<VezivudConnection> mcp = self->mcp_;
      if (!mcp) throw VezivudMCPError::reconnect();
      std::exception_ptr refused;
      try {
        QCoro::Task<QJsonObject> saving = mcp->tool(QStringLiteral("vezivud_update_task"), *reply);
        co_await std::move(saving);
      } catch (...) {
        refused = std::current_exception();
      }
      // A passing fault is the claim loop's to ask again; a refusal leaves
      // the execution to what the service's record says.
      if (refused && passingFault(refused)) std::rethrow_exception(refused);
      if (!self || self->generation_ != epoch) co_return;
      self->boundary(QStringLiteral("reply-sent-again"));
      const QJsonObject again = co_await self->projection(execution, kind, worker, connection, binding);
      if (!self || self->generation_ != epoch) co_return;
      state = Rules::jobState(again);
    }
    if (Rules::completesStoppedLeftover(state, *receipt, current)) {
      const QJsonValue saved = receipt->value(QStringLiteral("output"));
      const QJsonObject terminate{{QStringLiteral("id"), id.toString()},
                                  {QStringLiteral("lease"), receipt->value(QStringLiteral("lease")).toString()},
                                  {QStringLiteral("state"), QStringLiteral("terminated")},
                                  {QStringLiteral("result"), saved.isString() ? saved.toString() : QString()},
                                  {QStringLiteral("error"), Rules::stoppedByOwner}};
      QPointer<VezivudConnection> mcp = self->mcp_;
      if (!mcp) throw VezivudMCPError::reconnect();
      const QString completeTool = QStringLiteral("vezivud_complete_task");
      co_await mcp->tool(completeTool, terminate);
      if (!self || self->generation_ != epoch) co_return;
      const QJsonObject second = co_await self->projection(execution, kind, worker, connection, binding);
      if (!self || self->generation_ != epoch) co_return;
      state = Rules::jobState(second);
    }
  }
  if (!Rules::leftoverSettled(state, Rules::hasQuestion(first)))
    throw SylvarinError::message(Rules::leftoverNeedsReview(Rules::isMailReviewKind(kind)));
  // A claim intent beside the leftover is the claim that brought it (killed
  // between the "claimed" receipt and the intent's removal): sent again, it
  // would be handed the settled execution to run a second time. It goes
  // first, so that a kill in between leaves the leftover to settle again.
  const QString intentPath = receiptPath(root, claimIntentName);
  std::optional<QJsonObject> intent;
  try {
    QCoro::Task<std::optional<QJsonObject>> readingIntent =
        ExecutionReceipts::Line::read(intentPath, Rules::reviewClaimReceipt);
    intent = co_await std::move(readingIntent);
  } catch (...) {
    // Unreadable: left to the claim step, which asks for its review.
  }
  if (intent && intent->value(QStringLiteral("worker_id")).isString() &&
      intent->value(QStringLiteral("worker_id")).toString() == worker) {
    co_await ExecutionReceipts::Line::remove(intentPath);
    if (self && self->generation_ == epoch) self->claimID_.reset();
  }
  co_await ExecutionReceipts::Line::remove(path);
  if (Rules::isFinalState(state)) spawn(markFinalAndPrune(root, execution));
}

QCoro::Task<> VozaLocalExecutor::claimPass(QUuid epoch, QString account, AgentConfiguration configuration,
                                           CancellationToken cancellation) {
  QPointer<VozaLocalExecutor> self(this);
  const std::shared_ptr<StepTimeline> road = road_;
  const QUuid wake = claimWake_;
  const QString root = AgentRuntime::accountDirectory(account);
  accountRoot_ = root;
  if (!cloud_) throw VezivudMCPError::accountChanged();
  const Cloud::SessionBinding binding = cloud_->sessionBinding();
  if (generation_ != epoch || binding.account != account) throw VezivudMCPError::accountChanged();

  // A process killed inside a receipt's write leaves its temporary behind.
  // With the account's tool connection verified this process holds the
  // account's ownership lock, so no other executor writes here now.
  if (sweptRoot_ != root && mcp_ && mcp_->verifiedConnectionID()) {
    sweptRoot_ = root;
    co_await ExecutionReceipts::Line::removeTemporaries(root);
    if (!self || self->generation_ != epoch) co_return;
  }

  // A leftover blocks every claim until the service shows it over.
  bool stale = false;
  {
    const QUuid before = generation_;
    const QUuid session = binding.id;
    StepTimeline::Span step(road, QStringLiteral("leftover check"));
    co_await leftover(epoch, root, session, cancellation);
    if (!self) co_return;
    stale = self->generation_ != before;
  }
  if (stale) co_return;
  // After every wait on the way to the claim: a loop cancelled meanwhile (the
  // worker switched off) sends no claim.
  cancellation.throwIfCancelled();

  StepTimeline::Span workerStep(road, QStringLiteral("worker id"));
  const QString worker = co_await loadWorker(root);
  workerStep.end();
  if (!self || self->generation_ != epoch) co_return;
  cancellation.throwIfCancelled();

  StepTimeline::Span discoveryStep(road, QStringLiteral("discovery"));
  std::optional<Discovery> discovery;
  bool reused = false;
  SharedTask<Discovery> background = self->discovery_;
  self->discovery_ = {};
  if (background.isValid()) {
    try {
      discovery = co_await background.wait();
    } catch (...) {
      if (!self || self->generation_ != epoch) throw;
      discovery.reset();  // a failed background check is never reused
    }
    if (!self || self->generation_ != epoch) co_return;
    cancellation.throwIfCancelled();
  }
  const std::optional<QString> connection = self->mcp_ ? self->mcp_->verifiedConnectionID() : std::nullopt;
  if (discovery && discovery->account == account && discovery->binding == binding.id && connection &&
      *connection == discovery->connection && self->clock_->now() - discovery->created <= discoveryFresh) {
    reused = true;
  } else {
    Discovery made = co_await self->discover(account, epoch);
    discovery = std::move(made);
  }
  discoveryStep.end();
  if (!self || self->generation_ != epoch) co_return;
  cancellation.throwIfCancelled();

  QString claimID;
  if (self->claimID_) {
    claimID = *self->claimID_;
  } else {
    const std::optional<QJsonObject> intent =
        co_await ExecutionReceipts::Line::read(receiptPath(root, claimIntentName), Rules::reviewClaimReceipt);
    if (!self || self->generation_ != epoch) co_return;
    if (self->claimID_) {
      claimID = *self->claimID_;
    } else if (!intent) {
      claimID = randomUuidString();
    } else {
      const QJsonValue savedID = intent->value(QStringLiteral("claim_id"));
      const QJsonValue savedWorker = intent->value(QStringLiteral("worker_id"));
      if (!savedID.isString() || !Rules::isUuidText(savedID.toString()) || !savedWorker.isString() ||
          savedWorker.toString() != worker)
        throw SylvarinError::message(Rules::reviewClaimReceipt);
      claimID = savedID.toString();
    }
  }
  self->claimID_ = claimID;
  const QJsonObject intent = Rules::claimIntent(claimID, worker);
  StepTimeline::Span intentStep(road, QStringLiteral("claim intent"));
  co_await save(intent, receiptPath(root, claimIntentName));
  intentStep.end();
  // Once its intent is durable the claim is sent, as it would be had the
  // write not waited; a reply for a pass let go meanwhile is dropped below.
  if (!self) co_return;
  self->boundary(QStringLiteral("claim-intent-written"));
  QPointer<VezivudConnection> mcp = self->mcp_;
  if (!mcp) throw VezivudMCPError::reconnect();
  const QString claimTool = QStringLiteral("vezivud_claim_task");
  StepTimeline::Span claimStep(road, QStringLiteral("claim"));
  const QJsonObject reply = co_await mcp->tool(claimTool, intent);
  claimStep.end();
  if (!self || self->generation_ != epoch) co_return;  // the claim intent stays; the same id is sent again
  // Work claimed for a loop cancelled meanwhile is not started. It is dropped
  // like a stale reply: the claim id and its receipt stay, so the next pass
  // asks again with the same id and is handed the same execution. A no-work
  // answer is taken as it comes.
  if (cancellation.isCancelled() && reply.value(QStringLiteral("work")).isObject()) co_return;
  const QUuid session = binding.id;
  const Discovery used = *discovery;
  co_await self->verifyAndRun(epoch, wake, root, worker, session, used, reused, reply, configuration);
}

QCoro::Task<> VozaLocalExecutor::verifyAndRun(QUuid epoch, QUuid wake, QString root, QString worker, QUuid binding,
                                              Discovery discovery, bool reused, QJsonObject reply,
                                              AgentConfiguration configuration) {
  QPointer<VozaLocalExecutor> self(this);
  const QString connection = mcp_ ? mcp_->verifiedConnectionID().value_or(QString()) : QString();
  const Rules::ClaimAnswer answer = Rules::classifyClaim(reply, worker, connection);
  if (answer.kind == Rules::ClaimAnswer::Kind::invalid) throw VezivudMCPError::invalidResponse();
  if (answer.kind == Rules::ClaimAnswer::Kind::noWork) {
    claimID_.reset();
    co_await ExecutionReceipts::Line::remove(receiptPath(root, claimIntentName));
    if (!self || self->generation_ != epoch) co_return;
    self->nextClaim_ = Rules::nextClaimDeadline(self->clock_->now(), self->clock_->wallNow(), answer.nextClaimAt);
    self->serverPause_ = answer.serverPause;
    if (self->claimWake_ != wake && !self->serverPause_) self->nextClaim_ = Clock::TimePoint::min();
    co_return;
  }
  if (!answer.error.isEmpty()) throw SylvarinError::message(answer.error);

  Run made;
  made.id = answer.id;
  made.lease = answer.lease;
  made.cloudSession = binding;
  made.kind = answer.runKind;
  made.worker = worker;
  made.connection = connection;
  made.artifactID = randomUuidString();
  run = made;
  lastRoad_ = road_;
  if (runEnded_) runEnded_->cancel();
  runEnded_ = std::make_shared<CancellationSource>();
  claimID_.reset();
  serverPause_ = false;
  StepTimeline::Span receiptStep(road_, QStringLiteral("unfinished-execution receipt"));
  co_await persist(QStringLiteral("claimed"));
  // A run let go meanwhile leaves both receipts, as a crash here would: the
  // next pass settles the leftover and removes the intent beside it.
  if (!self || !self->holds(epoch, made.id)) co_return;
  co_await ExecutionReceipts::Line::remove(receiptPath(root, claimIntentName));
  receiptStep.end();
  if (!self || !self->holds(epoch, made.id)) co_return;
  self->boundary(QStringLiteral("claim-intent-removed"));
  if (self->began) self->began(made.id);

  std::exception_ptr failure;
  try {
    if (reused && !Rules::discoveryMatches(discovery.profile, discovery.catalog, reply)) {
      const QString discoveryAccount = discovery.account;
      Discovery fresh = co_await self->discover(discoveryAccount, epoch);
      if (!self || !self->holds(epoch, made.id)) co_return;
      discovery = std::move(fresh);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!self) std::rethrow_exception(failure);
    co_await self->failedPass(epoch, made.id, failure);
    co_return;
  }
  co_await self->startClaimed(epoch, root, reply, answer, discovery, configuration);
}

}  // namespace sylvarin
