/*
 * Asks the service to prepare one task and keeps the state to show for it: the pending request,
 * the last document and the last error. start() saves the request through PreparationReceipts,
 * sends it, and has settle() remove it once a reply with its id accepts or rejects it. A failure
 * between saving and settling leaves the request in the file, so the next start() repeats it under
 * the same id. read() shows the saved request and then fetches the document. busy_ admits one
 * start() at a time, and generation_ stops a read() that a start() has overtaken from publishing.
 */
#include "tasks/task_preparation.h"

#include "cloud/error_description.h"
#include "cloud/json_error.h"
#include "cloud/json_integer.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "platform/strict_uuid.h"

#include <QJsonDocument>

namespace sylvarin {

namespace {

const QString invalidResponse = QStringLiteral("Invalid cloud response.");
const QString reconnect = QStringLiteral("Reconnect the local agent.");
const QString otherConnection = QStringLiteral("Retry the pending preparation using its original local connection.");
const QString unconfirmed = QStringLiteral("Could not confirm preparation. Retry to check the original request.");
const QString changedRequest = QStringLiteral("The saved preparation request changed. Reload it.");
const QString reloadTask = QStringLiteral("Reload the task before starting a new preparation.");
const QString unreadable = QStringLiteral("Could not read preparation.");

// Malformed JSON throws the parser's own message, while valid JSON of another kind, such as [],
// throws the fixed sentence.
QJsonObject parseObject(const QByteArray& body) {
  QJsonParseError parse;
  const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
  if (parse.error != QJsonParseError::NoError) throw JsonError(parse.errorString());
  if (!document.isObject()) throw SylvarinError::message(invalidResponse);
  return document.object();
}

// A missing or non-integer protocol gives an empty optional, which does not equal 1, so such a
// reply fails the test.
bool isProtocolOne(const QJsonObject& reply) { return jsonInteger(reply.value(QStringLiteral("protocol"))) == 1; }

// A UUID in its 36-character hyphenated form, in either letter case.
bool isHyphenatedUuid(const QString& text) { return isStrictUuid(text.toLower()); }

}  // namespace

TaskPreparation::TaskPreparation(std::shared_ptr<Cloud> cloud, QString account, QString taskID)
    : cloud_(std::move(cloud)), account_(std::move(account)), taskID_(std::move(taskID)),
      generation_(randomUuid()) {}

std::optional<QString> TaskPreparation::path(const QString& taskID) {
  const std::optional<QString> segment = pathSegment(taskID);
  if (!segment) return std::nullopt;
  return QStringLiteral("/api/native/tasks/") + *segment + QStringLiteral("/preparation");
}

void TaskPreparation::publishError(const QString& text) {
  error_ = text;
  emit changed();
}

void TaskPreparation::setBusy(bool busy) {
  busy_ = busy;
  emit changed();
}

// Loads the file again instead of using the map start() held before its request, because entries
// of other tasks may have changed during the wait and saving the old map would undo that. The id
// must still match, so a different request saved for this task is not removed by mistake.
Promise<void> TaskPreparation::settle(const QString& requestID) {
  PreparationIntents intents = PreparationReceipts::load(account_);
  const auto found = intents.constFind(taskID_);
  if (found == intents.constEnd() || found->id != requestID) throw SylvarinError::message(changedRequest);
  intents.remove(taskID_);
  return PreparationReceipts::save(intents, account_);
}

QCoro::Task<bool> TaskPreparation::start(CloudRecord task, QString kind, QJsonObject target,
                                         std::optional<Reviewed> reviewed, IsCurrent isCurrent) {
  // Holds the object until the coroutine ends, even if its other owners let go of it while a save
  // or the request is awaited.
  const std::shared_ptr<TaskPreparation> keep = shared_from_this();
  if (busy_ || !isCurrent()) co_return false;
  if (task.id() != taskID_) co_return false;
  const QUuid generation = randomUuid();
  // Replaced before the first wait, so a read() already under way finds its own copy outdated and
  // drops its result.
  generation_ = generation;
  setBusy(true);
  // Decides only what is shown. The request, the settling and the return value do not depend on it
  // after the first check, so an attempt that is no longer current still finishes its bookkeeping.
  const auto current = [this, generation, &isCurrent] { return isCurrent() && generation_ == generation; };
  bool confirmed = false;
  try {
    const QJsonValue worker = target.value(QStringLiteral("worker_id"));
    const QJsonValue connection = target.value(QStringLiteral("connection_id"));
    const std::optional<qint64> workerRevision = jsonInteger(target.value(QStringLiteral("worker_revision")));
    if ((kind != u"email" && kind != u"meeting") || !worker.isString() || !connection.isString() || !workerRevision)
      throw SylvarinError::message(reconnect);

    PreparationIntents intents = PreparationReceipts::load(account_);
    PreparationIntent intent;
    if (const auto saved = intents.constFind(taskID_); saved != intents.constEnd()) {
      // A pending request is sent again exactly as saved, on its own worker
      // and connection only.
      if (saved->worker != worker.toString() || saved->connection != connection.toString() || saved->kind != kind)
        throw SylvarinError::message(otherConnection);
      // The saved revision and review are used even if the task or the reviewed argument now
      // differs, because the same id must keep carrying the same request.
      intent = *saved;
    } else {
      intent.task = taskID_;
      intent.id = randomUuidString();
      intent.kind = kind;
      // A task without a readable revision gets 0, which validate() refuses inside save(), so
      // nothing is sent for it.
      intent.revision = jsonInteger(task.fields.value(QStringLiteral("revision"))).value_or(0);
      intent.worker = worker.toString();
      intent.connection = connection.toString();
      intent.reviewed = reviewed;
      intents.insert(taskID_, intent);
      // On the disk before the request leaves: a restart sends it again
      // rather than minting a second one.
      QCoro::Task<> saving = PreparationReceipts::save(intents, account_).wait();
      co_await std::move(saving);
    }
    step(QStringLiteral("saved"));
    if (current()) {
      // Shown only once the request is in the file, so what appears as pending can also be found
      // there after a restart.
      pending_ = intent;
      emit changed();
    }

    // The worker's revision is the one value taken fresh from target on each attempt; it is not
    // part of the saved intent.
    QJsonObject body{{QStringLiteral("id"), intent.id},
                     {QStringLiteral("kind"), intent.kind},
                     {QStringLiteral("revision"), intent.revision},
                     {QStringLiteral("worker_id"), intent.worker},
                     {QStringLiteral("connection_id"), intent.connection},
                     {QStringLiteral("worker_revision"), *workerRevision}};
    if (intent.reviewed) {
      QJsonObject map;
      for (auto it = intent.reviewed->begin(); it != intent.reviewed->end(); ++it) map.insert(it.key(), it.value());
      body.insert(QStringLiteral("reviewed_execution"), map);
    }
    // The saved key is a lowercase UUID, so this is one segment.
    const std::optional<QString> requestPath = path(taskID_);
    if (!requestPath) throw SylvarinError::message(changedRequest);
    const QByteArray encoded = QJsonDocument(body).toJson(QJsonDocument::Compact);
    std::shared_ptr<Cloud> client = cloud_;
    step(QStringLiteral("sending"));
    const QString path = *requestPath;
    const QString method = QStringLiteral("POST");
    const QString type = QStringLiteral("application/json");
    // Lets a conflict reply be read like a successful one, so that a rejection in its body reaches
    // the receipt checks below.
    const QSet<int> conflictAccepted{409};
    CloudReply reply = co_await client->request(path, method, encoded, type, {}, std::nullopt, conflictAccepted);
    step(QStringLiteral("replied"));
    const QJsonObject object = parseObject(reply.body);

    const QJsonObject receipt = object.value(QStringLiteral("receipt")).toObject();
    // The id must come back exactly as sent. Without that, neither a rejection nor an acceptance
    // counts, and the saved request stays.
    const bool echoes = isProtocolOne(object) && object.value(QStringLiteral("receipt")).isObject() &&
                        receipt.value(QStringLiteral("request_id")).isString() &&
                        receipt.value(QStringLiteral("request_id")).toString() == intent.id;
    // A rejection is a final answer, so the request is settled before the error is thrown. The
    // next start() then finds no saved entry and makes a new request with a new id.
    if (echoes && receipt.value(QStringLiteral("rejected")) == QJsonValue(true)) {
      QCoro::Task<> settling = settle(intent.id).wait();
      co_await std::move(settling);
      step(QStringLiteral("settled"));
      if (current()) {
        pending_.reset();
        emit changed();
      }
      const QJsonValue reason = receipt.value(QStringLiteral("reason"));
      throw SylvarinError::message(reason.isString() ? reason.toString() : reloadTask);
    }
    const QJsonValue execution = receipt.value(QStringLiteral("execution_id"));
    const QJsonValue document = object.value(QStringLiteral("preparation"));
    // The receipt and the document must name the same execution. The UUID check takes either
    // letter case, but the two texts are compared exactly, so the same id in different cases is
    // not accepted.
    const bool accepted = echoes && execution.isString() && isHyphenatedUuid(execution.toString()) &&
                          document.isObject() && document.toObject().value(QStringLiteral("id")).isString() &&
                          document.toObject().value(QStringLiteral("id")).toString() == execution.toString();
    if (!accepted) throw SylvarinError::message(unconfirmed);
    // If settling fails, the catch below leaves confirmed false although the service accepted, and
    // a retry sends the same id again.
    QCoro::Task<> settling = settle(intent.id).wait();
    co_await std::move(settling);
    step(QStringLiteral("settled"));
    if (current()) {
      pending_.reset();
      view_ = document.toObject();
      error_.clear();
      emit changed();
    }
    // Set even when the attempt is no longer current; the caller makes its own checks before
    // acting on it.
    confirmed = true;
  } catch (...) {
    if (current()) error_ = describeError(std::current_exception());
  }
  // Success and failure both arrive here. The changed() it emits also announces an error stored in
  // the catch, which emits nothing itself.
  setBusy(false);
  co_return confirmed;
}

QCoro::Task<> TaskPreparation::read(IsCurrent isCurrent) {
  const std::shared_ptr<TaskPreparation> keep = shared_from_this();
  // A running start() publishes its own outcome, so nothing is read beside it.
  if (busy_) co_return;
  const QUuid generation = generation_;
  const auto current = [this, generation, &isCurrent] { return isCurrent() && generation_ == generation; };
  PreparationIntents intents;
  try {
    intents = PreparationReceipts::load(account_);
  } catch (...) {
    if (current()) publishError(describeError(std::current_exception()));
    co_return;
  }
  if (!current()) co_return;
  const auto saved = intents.constFind(taskID_);
  // Published before the request, so a pending preparation shows even when the service cannot be
  // reached.
  pending_ = saved == intents.constEnd() ? std::nullopt : std::optional<PreparationIntent>(*saved);
  emit changed();
  try {
    const std::optional<QString> requestPath = path(taskID_);
    if (!requestPath) throw SylvarinError::message(unreadable);
    std::shared_ptr<Cloud> client = cloud_;
    const QString path = *requestPath;
    CloudReply reply = co_await client->request(path);
    const QJsonObject object = parseObject(reply.body);
    const QJsonValue document = object.value(QStringLiteral("preparation"));
    if (!isProtocolOne(object) || !document.isObject()) throw SylvarinError::message(unreadable);
    // Checked again after the wait: if a start() began meanwhile, generation_ differs and its
    // newer document is not overwritten by this older reply.
    if (current()) {
      view_ = document.toObject();
      error_.clear();
      emit changed();
    }
  } catch (...) {
    if (current()) publishError(describeError(std::current_exception()));
  }
}

}  // namespace sylvarin
