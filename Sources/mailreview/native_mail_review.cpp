/*
 * Tracks the review of one mailbox and runs its two network operations, reading the state and
 * switching it on or off. Neither starts while a change is busy. A change takes the run from the
 * last successful read, so a read has to come first. Each change also renews the generation, and a
 * read still waiting then sees that its token is stale and drops its result. Failures end up as
 * error text and a false result, and the changed signal tells listeners to look again.
 */
#include "mailreview/native_mail_review.h"

#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/voza_error.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QPointer>

namespace sylvarin {

NativeMailReview::NativeMailReview(std::shared_ptr<Cloud> cloud, QString account, QString mailbox, QObject* parent)
    : QObject(parent), cloud_(std::move(cloud)), account_(std::move(account)), mailbox_(std::move(mailbox)) {}

void NativeMailReview::setError(QString text) {
  error_ = std::move(text);
  emit changed();
}

// The key has to match what requestKey yields for a start or stop. Errors from loading the file
// pass through to the caller.
std::optional<NativeMailIntent> NativeMailReview::savedIntent() const {
  const NativeMailRequests::Requests requests = NativeMailRequests::load(account_);
  const auto found = requests.constFind(QStringLiteral("review:") + mailbox_);
  if (found == requests.cend()) return std::nullopt;
  return found.value();
}

QCoro::Task<bool> NativeMailReview::read(std::function<bool()> isCurrent) {
  if (busy_ || !isCurrent()) co_return false;
  // The object may be destroyed during the wait; this pointer then turns null, and members are not
  // touched until it has been checked.
  QPointer<NativeMailReview> self(this);
  const QUuid token = generation_;
  std::exception_ptr failure;
  try {
    // Taken from the file before the request goes out, so a pending request shows even if the
    // service cannot be reached.
    pending_ = savedIntent();
    emit changed();
    // A copy of its own keeps the client alive while the reply is awaited, even if this object
    // goes away.
    const std::shared_ptr<Cloud> client = cloud_;
    const QString path = queryPath(QStringLiteral("/api/native/mail/review"), {{QStringLiteral("account"), mailbox_}});
    QCoro::Task<QJsonObject> reading = client->json(path);
    const QJsonObject reply = co_await std::move(reading);
    if (!self || generation_ != token || !isCurrent()) co_return false;
    const QJsonValue review = reply.value(QStringLiteral("review"));
    const QJsonObject object = review.toObject();
    // The whole reply is checked before view_ is replaced, so a malformed one leaves the last good
    // view in place.
    if (vezivudInteger(reply.value(QStringLiteral("protocol"))) != 1 || !review.isObject() ||
        !object.value(QStringLiteral("enabled")).isBool() || !object.value(QStringLiteral("run")).isString())
      throw VozaError::invalidResponse();
    view_ = object;
    error_.clear();
    emit changed();
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && generation_ == token && isCurrent()) setError(describeError(failure));
  co_return false;
}

QCoro::Task<bool> NativeMailReview::change(bool enabled, std::optional<QJsonObject> target,
                                           std::function<bool()> canSubmit, std::function<bool()> isCurrent) {
  if (busy_ || !isCurrent()) co_return false;
  const QJsonValue run = view_.value(QStringLiteral("run"));
  // Without a view that holds a run there is nothing to refer to, so no request is made.
  if (!run.isString()) co_return false;
  QPointer<NativeMailReview> self(this);
  busy_ = true;
  generation_ = QUuid::createUuid();
  const QUuid token = generation_;
  emit changed();

  NativeMailIntent intent;
  intent.id = randomUuidString();
  intent.operation = enabled ? QStringLiteral("start") : QStringLiteral("stop");
  intent.mailbox = mailbox_;
  intent.run = run.toString();
  // Without a target, worker and connection stay empty. That is valid for a stop, while payload
  // refuses a start.
  if (target) {
    const QJsonValue worker = target->value(QStringLiteral("worker_id"));
    const QJsonValue connection = target->value(QStringLiteral("connection_id"));
    if (worker.isString()) intent.worker = worker.toString();
    if (connection.isString()) intent.connection = connection.toString();
  }
  const QString account = account_;
  std::exception_ptr failure;
  try {
    QCoro::Task<QJsonObject> performing =
        NativeMailRequests::perform(intent, target, cloud_, account, canSubmit, isCurrent, observer);
    const QJsonObject receipt = co_await std::move(performing);
    if (!self || generation_ != token) co_return false;
    // The session has ended but this change is still the latest one, so the busy mark is released
    // and the receipt is not taken over.
    if (!isCurrent()) {
      busy_ = false;
      emit changed();
      co_return false;
    }
    // perform has already removed the entry from the file, so the copy in memory goes too.
    pending_.reset();
    const QJsonValue acceptedRun = receipt.value(QStringLiteral("run"));
    acceptedRun_ = acceptedRun.isString() ? acceptedRun.toString() : QString();
    const QJsonValue nativeTarget = receipt.value(QStringLiteral("native_target"));
    acceptedExecution_ = nativeTarget.isObject() ? nativeTarget.toObject() : QJsonObject();
    // Put in even when the receipt has no native_target, so after an accepted change the object
    // holds at least "id".
    acceptedExecution_.insert(QStringLiteral("id"), receipt.value(QStringLiteral("execution_id")));
    error_.clear();
    busy_ = false;
    emit changed();
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  if (generation_ == token && isCurrent()) {
    error_ = describeError(failure);
    // The failed request may still be in the file, in which case it becomes pending and can be
    // retried. If this load fails too, its error is swallowed so that the first one stays visible.
    try {
      pending_ = savedIntent();
    } catch (...) {
      pending_.reset();
    }
  }
  if (generation_ == token) busy_ = false;
  emit changed();
  co_return false;
}

}  // namespace sylvarin
