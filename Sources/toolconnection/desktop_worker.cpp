#include "toolconnection/desktop_worker.h"

#include "cloud/account_directory.h"
#include "cloud/background_call.h"
#include "cloud/sylvarin_error.h"
#include "platform/cancellation_token.h"
#include "platform/strict_uuid.h"
#include "toolconnection/local_worker_identity.h"
#include "cloud/passing_retry.h"
#include "toolconnection/vezivud_grant.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonDocument>

namespace sylvarin {

namespace {

const QString workersPath = QStringLiteral("/api/native/workers/");

SylvarinError invalidCloudResponse() { return SylvarinError::message(QStringLiteral("Invalid cloud response.")); }
SylvarinError workerChanged() {
  return SylvarinError::message(QStringLiteral("The local worker changed. Reconnect before running more tasks."));
}

// The account directory and the worker id, off the main thread: the id's
// flock may wait for another process. Made outside any coroutine (GCC 12
// miscompiles captures of lambdas made inside one).
QCoro::Task<QString> loadWorkerID(QString account) {
  return callInBackground([account = std::move(account)] {
    return LocalWorkerIdentity::load(AgentRuntime::accountDirectory(account));
  });
}

// One request of the worker protocol; the reply must be a JSON object.
QCoro::Task<QJsonObject> exchange(QPointer<Cloud> cloud, QString path, QString method, std::optional<QJsonObject> body,
                                  std::optional<double> timeout, QUuid session) {
  if (!cloud) throw VezivudMCPError::accountChanged();
  std::optional<QByteArray> bytes;
  if (body) bytes = QJsonDocument(*body).toJson(QJsonDocument::Compact);
  QCoro::Task<CloudReply> sending =
      cloud->request(path, method, bytes, QStringLiteral("application/json"), {}, timeout, {}, session);
  const CloudReply reply = co_await std::move(sending);
  const QJsonDocument document = QJsonDocument::fromJson(reply.body);
  if (!document.isObject()) throw invalidCloudResponse();
  co_return document.object();
}

QString describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return invalidCloudResponse().description();
  }
}

// Bodies and records are built here, outside the coroutines: GCC 12 rejects
// braced lists of string literals inside a coroutine body.
QJsonObject workerChange(const QString& connection, std::int64_t revision, bool enabled) {
  return QJsonObject{{QStringLiteral("request_id"), randomUuidString()},
                     {QStringLiteral("connection_id"), connection},
                     {QStringLiteral("revision"), qint64(revision)},
                     {QStringLiteral("enabled"), enabled}};
}

QJsonObject registrationRecord(const QString& worker, std::int64_t revision, const QString& connection) {
  return QJsonObject{{QStringLiteral("worker_id"), worker},
                     {QStringLiteral("worker_revision"), qint64(revision)},
                     {QStringLiteral("connection_id"), connection}};
}

QJsonObject heartbeatBody(const QJsonObject& registration, std::int64_t sequence) {
  return QJsonObject{{QStringLiteral("connection_id"), registration.value(QStringLiteral("connection_id"))},
                     {QStringLiteral("worker_revision"), registration.value(QStringLiteral("worker_revision"))},
                     {QStringLiteral("sequence"), qint64(sequence)}};
}

// The heartbeat's reading of `enabled`: the JSON true or the number 1.
bool isEnabled(const QJsonValue& value) {
  if (value.isBool()) return value.toBool();
  return vezivudInteger(value) == 1;
}

}  // namespace

QString DesktopWorker::unansweredText() {
  return QStringLiteral(
      "Sylvarin has not reached the service for a minute, so this computer takes no queued tasks. It keeps "
      "checking every 30 seconds and goes on by itself once the service answers.");
}

// One heartbeat for the retry; made outside the coroutine (GCC 12
// miscompiles captures of lambdas made inside one). Each attempt takes the
// next sequence number.
std::function<QCoro::Task<>()> DesktopWorker::beatAttempt(QPointer<DesktopWorker> self, QJsonObject registration,
                                                          QUuid generation, Cloud::SessionBinding binding) {
  return [self, registration, generation, binding]() -> QCoro::Task<> {
    if (!self) throw OperationCancelled();
    return self->beat(registration, generation, binding);
  };
}

std::function<bool()> DesktopWorker::stillRegistered(QPointer<DesktopWorker> self, QUuid generation) {
  return [self, generation] { return self && self->generation_ == generation; };
}

DesktopWorker::DesktopWorker(Cloud* cloud, Clock& clock, QObject* parent)
    : QObject(parent), cloud_(cloud), clock_(clock), generation_(randomUuid()) {}

DesktopWorker::~DesktopWorker() {
  heartbeat_.cancel();
  operation_.cancel();
}

void DesktopWorker::reset() {
  generation_ = randomUuid();
  heartbeat_.cancel();
  heartbeat_ = {};
  operation_.cancel();
  operation_ = {};
  requestedConnection_.reset();
  requestedBinding_.reset();
  current_.reset();
  sequence_ = 0;
}

QCoro::Task<QJsonObject> DesktopWorker::enable(QString account, QString connection,
                                               std::optional<QUuid> expectedSession) {
  if (!parsesAsUuid(connection)) {
    throw SylvarinError::message(QStringLiteral("Reconnect the signed-in Sylvarin account."));
  }
  QPointer<DesktopWorker> self(this);
  // A switch-off still under way goes first (a later one may start while
  // this waits: it goes first too).
  while (disabling_.isValid()) {
    const std::uint64_t awaited = disableSerial_;
    const SharedTask<void> pending = disabling_;
    try {
      QCoro::Task<> waiting = pending.wait();
      co_await std::move(waiting);
    } catch (...) {
    }
    if (!self) throw VezivudMCPError::accountChanged();
    if (disableSerial_ == awaited) disabling_ = {};
  }
  const QUuid started = generation_;
  if (!cloud_) throw VezivudMCPError::accountChanged();
  const Cloud::SessionBinding binding = cloud_->sessionBinding();
  if (generation_ != started || binding.account != account || (expectedSession && *expectedSession != binding.id)) {
    throw VezivudMCPError::accountChanged();
  }
  if (current_ && current_->value(QStringLiteral("connection_id")).toString() == connection &&
      requestedBinding_ == binding.id) {
    co_return QJsonObject(*current_);  // a copy: QCoro moves from a returned lvalue
  }
  if (operation_.isValid() && requestedConnection_ == connection && requestedBinding_ == binding.id) {
    QCoro::Task<QJsonObject> joining = operation_.wait();
    co_return co_await std::move(joining);
  }

  reset();
  requestedConnection_ = connection;
  requestedBinding_ = binding.id;
  const QUuid registering = generation_;
  const SharedTask<QJsonObject> operation = SharedTask<QJsonObject>::start(
      &DesktopWorker::registration, QPointer<DesktopWorker>(this), account, connection, registering, binding);
  operation_ = operation;

  std::optional<QJsonObject> result;
  std::exception_ptr failure;
  try {
    QCoro::Task<QJsonObject> waiting = operation.wait();
    result = co_await std::move(waiting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && generation_ == registering) operation_ = {};
  if (failure) std::rethrow_exception(failure);
  co_return *result;
}

QCoro::Task<QJsonObject> DesktopWorker::registration(CancellationToken token, QPointer<DesktopWorker> self,
                                                     QString account, QString connection, QUuid generation,
                                                     Cloud::SessionBinding binding) {
  (void)token;  // the generation decides: a reset renews it
  QCoro::Task<QString> loading = loadWorkerID(account);
  const QString worker = co_await std::move(loading);
  if (!self || self->generation_ != generation) throw OperationCancelled();
  const QString path = workersPath + worker;

  QCoro::Task<QJsonObject> reading =
      exchange(self->cloud_, path, QStringLiteral("GET"), std::nullopt, std::nullopt, binding.id);
  const QJsonObject record = co_await std::move(reading);
  if (!self || self->generation_ != generation) throw OperationCancelled();
  const std::int64_t revision =
      vezivudInteger(record.value(QStringLiteral("worker")).toObject().value(QStringLiteral("revision"))).value_or(0);

  QCoro::Task<QJsonObject> switching = exchange(self->cloud_, path, QStringLiteral("PUT"),
                                                workerChange(connection, revision, true), std::nullopt, binding.id);
  const QJsonObject reply = co_await std::move(switching);
  if (!self || self->generation_ != generation) throw OperationCancelled();
  // A reply that does not confirm this connection is a refusal the owner
  // must see, not a silent cancellation.
  const QJsonValue confirmed = reply.value(QStringLiteral("worker"));
  if (!confirmed.isObject()) throw invalidCloudResponse();
  const QJsonObject fields = confirmed.toObject();
  const QJsonValue grant = fields.value(QStringLiteral("grant_id"));
  if (!grant.isString() || grant.toString() != connection) throw workerChanged();
  const std::optional<std::int64_t> confirmedRevision = vezivudInteger(fields.value(QStringLiteral("revision")));
  if (!confirmedRevision) throw invalidCloudResponse();

  const QJsonObject held = registrationRecord(worker, *confirmedRevision, connection);
  self->current_ = held;
  self->sequence_ = vezivudInteger(fields.value(QStringLiteral("sequence"))).value_or(0);
  self->heartbeat_ = SharedTask<void>::start(&DesktopWorker::heartbeatLoop, self, held, generation, binding,
                                             &self->clock_);
  co_return held;
}

QCoro::Task<void> DesktopWorker::heartbeatLoop(CancellationToken token, QPointer<DesktopWorker> self,
                                               QJsonObject registration, QUuid generation,
                                               Cloud::SessionBinding binding, Clock* clock) {
  // A heartbeat met by a passing fault is sent again, 1, 2, 4 … s later,
  // each time with the next sequence number, for at most two heartbeat
  // intervals from the first failure: one lost reply must not switch the
  // worker off while the service still lists it enabled. Past that the
  // worker takes nothing (its registration is not held) but goes on asking
  // every interval, the claim loop's pace, and is held again as soon as the
  // service answers that it still lists it enabled.
  const Clock::Duration interval = std::chrono::duration_cast<Clock::Duration>(heartbeatInterval);
  RetryRoad road;
  road.token = token;
  road.wanted = stillRegistered(self, generation);
  bool answering = true;
  while (!token.isCancelled()) {
    QCoro::Task<> sleeping = clock->sleepFor(interval, token);
    co_await std::move(sleeping);
    if (token.isCancelled() || !self || self->generation_ != generation) co_return;
    std::exception_ptr failure;
    try {
      // A worker that has stopped hearing from the service asks once per
      // interval; the interval is its wait.
      const RetryBound bound = answering ? RetryBound::within(2 * interval) : RetryBound::times(1);
      QCoro::Task<> beating = retryPassingFaults(beatAttempt(self, registration, generation, binding), clock, bound, road);
      co_await std::move(beating);
    } catch (...) {
      failure = std::current_exception();
    }
    if (token.isCancelled() || !self || self->generation_ != generation) co_return;
    if (!failure) {
      if (!answering) {
        answering = true;
        self->current_ = registration;
        if (self->answeredAgain) self->answeredAgain();
      }
      continue;
    }
    if (isPassingFault(failure)) {
      if (answering) {
        answering = false;
        self->current_.reset();
        if (self->unanswered) self->unanswered(unansweredText());
      }
      continue;
    }
    // A refusal or a changed record: the worker stays off until the next
    // enable.
    self->current_.reset();
    if (self->unavailable) self->unavailable(describe(failure));
    co_return;
  }
}

QCoro::Task<> DesktopWorker::beat(QJsonObject registration, QUuid generation, Cloud::SessionBinding binding) {
  QPointer<DesktopWorker> self(this);
  sequence_ += 1;
  const QJsonObject body = heartbeatBody(registration, sequence_);
  const QString path =
      workersPath + registration.value(QStringLiteral("worker_id")).toString() + QStringLiteral("/heartbeat");
  QCoro::Task<QJsonObject> beating = exchange(cloud_, path, QStringLiteral("POST"), body, 10.0, binding.id);
  const QJsonObject reply = co_await std::move(beating);
  // The answer belongs to an older registration.
  if (!self || generation_ != generation) co_return;
  const QJsonObject worker = reply.value(QStringLiteral("worker")).toObject();
  if (!reply.value(QStringLiteral("worker")).isObject() || !isEnabled(worker.value(QStringLiteral("enabled"))) ||
      vezivudInteger(worker.value(QStringLiteral("revision"))) !=
          vezivudInteger(registration.value(QStringLiteral("worker_revision")))) {
    throw workerChanged();
  }
}

QCoro::Task<> DesktopWorker::disable(QString account, QString connection) {
  const SharedTask<void> switching =
      SharedTask<void>::start(&DesktopWorker::switchOff, QPointer<DesktopWorker>(this), account, connection);
  const std::uint64_t mine = ++disableSerial_;
  disabling_ = switching;
  QPointer<DesktopWorker> self(this);
  try {
    QCoro::Task<> waiting = switching.wait();
    co_await std::move(waiting);
  } catch (...) {
  }
  if (self && disableSerial_ == mine) disabling_ = {};
}

QCoro::Task<> DesktopWorker::switchOff(CancellationToken token, QPointer<DesktopWorker> self, QString account,
                                       QString connection) {
  (void)token;  // the generation decides: a reset renews it
  const SharedTask<QJsonObject> pending = self->operation_;
  self->reset();
  const QUuid started = self->generation_;
  if (!self->cloud_) co_return;
  const Cloud::SessionBinding binding = self->cloud_->sessionBinding();
  if (binding.account != account) co_return;
  if (pending.isValid()) {
    // Cancelled by the reset; whatever it already sent is answered first.
    try {
      QCoro::Task<QJsonObject> waiting = pending.wait();
      co_await std::move(waiting);
    } catch (...) {
    }
    if (!self || self->generation_ != started) co_return;
  }
  QString worker;
  try {
    QCoro::Task<QString> loading = loadWorkerID(account);
    worker = co_await std::move(loading);
  } catch (...) {
    co_return;
  }
  if (!self || self->generation_ != started) co_return;
  const QString path = workersPath + worker;
  bool failed = false;
  try {
    QCoro::Task<QJsonObject> reading =
        exchange(self->cloud_, path, QStringLiteral("GET"), std::nullopt, 5.0, binding.id);
    const QJsonObject record = co_await std::move(reading);
    if (!self || self->generation_ != started) co_return;
    const QJsonValue value = record.value(QStringLiteral("worker"));
    const QJsonObject fields = value.toObject();
    const std::optional<std::int64_t> revision = vezivudInteger(fields.value(QStringLiteral("revision")));
    const QJsonValue grant = fields.value(QStringLiteral("grant_id"));
    // A record that now belongs to another connection is left alone.
    if (!value.isObject() || !revision || !grant.isString() || grant.toString() != connection) co_return;
    QCoro::Task<QJsonObject> switching = exchange(self->cloud_, path, QStringLiteral("PUT"),
                                                  workerChange(connection, *revision, false), 5.0, binding.id);
    co_await std::move(switching);
  } catch (...) {
    failed = true;
  }
  if (failed && self && self->generation_ == started && self->unavailable) {
    self->unavailable(QStringLiteral("Stopped checking locally. The server connection will expire automatically."));
  }
}

}  // namespace sylvarin
