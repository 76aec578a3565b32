/*
 * Stores pending mail requests in an account's private file and sends them so that an interrupted
 * one can be retried under its original id. Sending runs in a fixed order: load the file, save a
 * new intent, post it, check that the receipt echoes the id, then load again and remove the entry.
 * A failure before that removal leaves the entry in place for the next attempt. Loading and saving
 * apply the same rules, so a dictionary that breaks them is neither accepted nor written.
 */
#include "mailreview/native_mail_requests.h"

#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "cloud/json_error.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/grapheme_count.h"
#include "platform/private_file.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace sylvarin::NativeMailRequests {

namespace {

// One message for every broken rule, shared by load and validate.
const QString needsReview = QStringLiteral("The saved Mail requests need review.");

}  // namespace

bool entryIsValid(const QString& key, const NativeMailIntent& intent) {
  // The key must be the one the intent itself yields; otherwise lookups by requestKey would miss
  // the entry or find another request.
  if (key != intent.requestKey()) return false;
  if (!isUuidAnyCase(intent.id)) return false;
  const QString& op = intent.operation;
  if (op != QLatin1String("start") && op != QLatin1String("stop") && op != QLatin1String("revise")) return false;
  // Counted in graphemes, not in UTF-16 units, so an emoji made of several code points does not
  // use up several places.
  if (graphemeCount(intent.comment) > maximumCommentLength) return false;
  // A stop is exempt because its body carries no worker or connection.
  if (op != QLatin1String("stop") && (!isUuidAnyCase(intent.worker) || !isUuidAnyCase(intent.connection)))
    return false;
  if (op != QLatin1String("revise")) {
    // The mailbox is either the literal "gmail" or a UUID; the run may be empty.
    if (intent.mailbox != QLatin1String("gmail") && !isUuidAnyCase(intent.mailbox)) return false;
    if (!intent.run.isEmpty() && !isUuidAnyCase(intent.run)) return false;
  } else {
    // Revisions start at 1, and of the hash only its length of 64 is checked.
    if (!isUuidAnyCase(intent.draft) || intent.revision < 1 || intent.contentHash.size() != 64) return false;
  }
  return true;
}

// A single bad entry refuses the whole dictionary. Exactly 1000 entries pass, 1001 do not.
void validate(const Requests& requests) {
  if (requests.size() > maximumEntries) throw SylvarinError::message(needsReview);
  for (auto it = requests.cbegin(); it != requests.cend(); ++it)
    if (!entryIsValid(it.key(), it.value())) throw SylvarinError::message(needsReview);
}

Requests load(const QString& account) {
  const QString directory = AgentRuntime::accountDirectory(account);
  const PrivateFile file = PrivateJSONFile::readHeld(directory, fileName, maximumBytes);
  // No file is the normal state before a first request, not an error.
  if (file.status == PrivateFile::Status::Missing) return {};
  if (file.status == PrivateFile::Status::Refused) throw VozaError::invalidResponse();
  QJsonParseError parsed{};
  const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parsed);
  if (parsed.error != QJsonParseError::NoError) throw JsonError(parsed.errorString());
  if (!document.isObject()) throw SylvarinError::message(needsReview);
  const QJsonObject object = document.object();
  // Checked before the entries are converted, so an overlong object is refused without that work.
  if (object.size() > maximumEntries) throw SylvarinError::message(needsReview);
  Requests requests;
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    const std::optional<NativeMailIntent> intent = NativeMailIntent::fromJson(it.value());
    if (!intent) throw SylvarinError::message(needsReview);
    requests.insert(it.key(), *intent);
  }
  validate(requests);
  return requests;
}

QByteArray encode(const Requests& requests) {
  QJsonObject object;
  for (auto it = requests.cbegin(); it != requests.cend(); ++it) object.insert(it.key(), it.value().toJson());
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// An ordinary function, not a coroutine: broken rules and too many bytes throw at the call itself,
// before a promise exists and before anything is written.
Promise<void> save(const Requests& requests, const QString& account) {
  validate(requests);
  const QByteArray bytes = encode(requests);
  const QString directory = AgentRuntime::accountDirectory(account);
  if (bytes.size() > maximumBytes) throw VozaError::invalidResponse();
  return PrivateJSONFile::hold(bytes, directory, fileName);
}

// The arguments are taken by value because the coroutine still uses them after its waits, when the
// caller's own may be gone.
QCoro::Task<QJsonObject> perform(NativeMailIntent intent, std::optional<QJsonObject> target,
                                 std::shared_ptr<Cloud> cloud, QString account, std::function<bool()> canSubmit,
                                 std::function<bool()> isCurrent, StepObserver observer) {
  if (!isCurrent()) throw VezivudMCPError::accountChanged();
  Requests requests = load(account);
  const QString key = intent.requestKey();
  const bool saved = requests.contains(key);
  // A saved intent replaces the new one, id included. If a start with id A is saved and a start
  // with id B comes in, A is sent again and B is dropped.
  NativeMailIntent effective = saved ? requests.value(key) : intent;
  if (saved) {
    // For start and stop the operation alone must match, so the saved run and connection stand. A
    // revise must also have the same comment, revision and hash, or the user's newer wording would
    // be silently lost.
    const bool same = effective.operation == intent.operation &&
                      (intent.operation != QLatin1String("revise") ||
                       (effective.comment == intent.comment && effective.revision == intent.revision &&
                        effective.contentHash == intent.contentHash));
    if (!same) throw SylvarinError::message(QStringLiteral("Retry the previous Mail request before changing it."));
  }
  // Built before saving because it throws when the target does not fit; a new intent that cannot
  // be sent is then never stored.
  const QJsonObject body = effective.payload(target);
  if (!canSubmit()) throw VezivudMCPError::accountChanged();
  if (!saved) {
    // Tested before the insert: with 999 entries there is room for one more, with 1000 there is
    // not.
    if (requests.size() >= maximumEntries)
      throw SylvarinError::message(QStringLiteral("Review pending Mail requests before submitting another."));
    requests.insert(key, effective);
    // On the disk before the request leaves.
    QCoro::Task<> saving = save(requests, account).wait();
    co_await std::move(saving);
    if (observer) observer(QStringLiteral("saved"));
  }

  const QString path = effective.path();
  const QString method = QStringLiteral("POST");
  const std::optional<QJsonObject> object = body;
  QCoro::Task<QJsonObject> sending = cloud->json(path, method, object, {}, std::nullopt, QSet<int>{409});
  const QJsonObject reply = co_await std::move(sending);

  // The session may have changed during the wait. Throwing here leaves the entry saved.
  if (!isCurrent()) throw VezivudMCPError::accountChanged();
  const QJsonValue receiptValue = reply.value(QStringLiteral("receipt"));
  const QJsonObject receipt = receiptValue.toObject();
  const QJsonValue echoed = receipt.value(QStringLiteral("request_id"));
  // A missing protocol is an empty optional, which is unequal to 1 and so fails as well.
  if (vezivudInteger(reply.value(QStringLiteral("protocol"))) != 1 || !receiptValue.isObject() ||
      !echoed.isString() || echoed.toString() != effective.id)
    throw SylvarinError::message(
        QStringLiteral("Could not confirm the Mail request. Retry to check the original request."));
  const QJsonValue rejectedValue = receipt.value(QStringLiteral("rejected"));
  const bool rejected = rejectedValue.isBool() && rejectedValue.toBool();
  // An accepted receipt must carry an execution id as text, either empty or a UUID. A rejected one
  // is not asked for it.
  if (!rejected) {
    const QJsonValue execution = receipt.value(QStringLiteral("execution_id"));
    if (!execution.isString() || (!execution.toString().isEmpty() && !isUuidAnyCase(execution.toString())))
      throw VozaError::invalidResponse();
  }
  if (observer) observer(QStringLiteral("replied"));

  // Loaded afresh because other requests may have been saved or removed during the waits; writing
  // back the earlier copy would undo their changes.
  Requests now = load(account);
  if (!now.contains(key) || now.value(key).id != effective.id)
    throw SylvarinError::message(QStringLiteral("The saved Mail request changed. Reload it."));
  now.remove(key);
  QCoro::Task<> settling = save(now, account).wait();
  co_await std::move(settling);
  if (observer) observer(QStringLiteral("settled"));

  // Reported only after the entry is gone, so a rejected request does not block the next one under
  // the same key.
  if (rejected) {
    const QJsonValue reason = receipt.value(QStringLiteral("reason"));
    throw SylvarinError::message(reason.isString() ? reason.toString()
                                                   : QStringLiteral("Reload Mail before trying again."));
  }
  co_return receipt;
}

bool isStranded(const NativeMailIntent& intent, const std::optional<QString>& verifiedConnection) {
  // A stop is sent without a worker target, so any connection may retry it.
  if (intent.operation == QLatin1String("stop") || !verifiedConnection) return false;
  return intent.connection != *verifiedConnection;
}

Promise<void> discard(const NativeMailIntent& intent, const std::optional<QString>& verifiedConnection,
                      const QString& account) {
  if (!isStranded(intent, verifiedConnection))
    throw SylvarinError::message(QStringLiteral("Retry the pending Mail request on its local connection."));
  Requests now = load(account);
  const QString key = intent.requestKey();
  // The id is compared as well as the key, since a newer request may have taken the same key. If
  // the file holds id B and the caller asks to discard id A, B stays.
  if (!now.contains(key) || now.value(key).id != intent.id)
    throw SylvarinError::message(QStringLiteral("The saved Mail request changed. Reload it."));
  now.remove(key);
  return save(now, account);
}

}  // namespace sylvarin::NativeMailRequests
