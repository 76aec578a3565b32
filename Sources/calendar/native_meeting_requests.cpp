#include "calendar/native_meeting_requests.h"

#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "cloud/json_error.h"
#include "cloud/kept_file.h"
#include "cloud/private_json_file.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/grapheme_count.h"
#include "platform/private_file.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

#include <optional>

namespace sylvarin {

namespace {

const QString proposalKind = QStringLiteral("proposal");
const QString bookingKind = QStringLiteral("booking");
const QString answerKind = QStringLiteral("answer");

SylvarinError needsReview() { return SylvarinError::message(QStringLiteral("The saved meeting requests need review.")); }

// A UUID in its canonical 36-character form, either letter case.
bool isUuidText(const QString& text) { return isStrictUuid(text.toLower()); }

bool isUuidValue(const QJsonValue& value) { return value.isString() && isUuidText(value.toString()); }

std::optional<QJsonObject> detailsObject(const QByteArray& details) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(details, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

bool hasExactlyKeys(const QJsonObject& object, QSet<QString> keys) {
  if (object.size() != keys.size()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!keys.contains(it.key())) return false;
  }
  return true;
}

bool textEquals(const QJsonValue& value, const QString& expected) {
  return value.isString() && value.toString() == expected;
}

// The per-kind rules of the details.
bool detailsFollowKind(const NativeMeetingIntent& intent, const QJsonObject& details) {
  if (intent.kind == proposalKind) {
    if (!hasExactlyKeys(details, {QStringLiteral("meeting_proposal")})) return false;
    const QJsonValue proposal = details.value(QStringLiteral("meeting_proposal"));
    if (!proposal.isObject()) return false;
    const QJsonObject object = proposal.toObject();
    if (!hasExactlyKeys(object, {QStringLiteral("entity_id"), QStringLiteral("note")})) return false;
    if (!textEquals(object.value(QStringLiteral("entity_id")), intent.entity)) return false;
    const QJsonValue note = object.value(QStringLiteral("note"));
    return note.isString() && graphemeCount(note.toString()) <= NativeMeetingRequests::maximumNote;
  }
  if (intent.kind == bookingKind) {
    if (!hasExactlyKeys(details, {QStringLiteral("meeting_request"), QStringLiteral("proposal_id")})) return false;
    if (!isUuidValue(details.value(QStringLiteral("proposal_id")))) return false;
    const QJsonValue request = details.value(QStringLiteral("meeting_request"));
    return request.isObject() && textEquals(request.toObject().value(QStringLiteral("entity_id")), intent.entity);
  }
  if (intent.kind == answerKind) {
    if (!hasExactlyKeys(details, {QStringLiteral("question_id"), QStringLiteral("work_id"), QStringLiteral("message")}))
      return false;
    if (!isUuidValue(details.value(QStringLiteral("question_id")))) return false;
    if (!isUuidValue(details.value(QStringLiteral("work_id")))) return false;
    const QJsonValue message = details.value(QStringLiteral("message"));
    if (!message.isString()) return false;
    const QString text = message.toString();
    return !text.trimmed().isEmpty() && graphemeCount(text) <= NativeMeetingRequests::maximumMessage;
  }
  return false;
}

// Standard Base64 with padding and nothing else: the text must be exactly
// what encoding its bytes gives.
std::optional<QByteArray> strictBase64(const QString& text) {
  const QByteArray ascii = text.toLatin1();
  if (QString::fromLatin1(ascii) != text) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  if (decoded.decoded.toBase64() != ascii) return std::nullopt;
  return decoded.decoded;
}

JsonError fileFormError() {
  return JsonError(QStringLiteral("The saved meeting requests are not in the expected form."));
}

NativeMeetingIntents decode(const QByteArray& bytes) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError) throw JsonError(error.errorString());
  if (!document.isObject()) throw fileFormError();
  const QJsonObject root = document.object();
  NativeMeetingIntents intents;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it.value().isObject()) throw fileFormError();
    const QJsonObject entry = it.value().toObject();
    auto text = [&](const char* key) {
      const QJsonValue value = entry.value(QLatin1String(key));
      if (!value.isString()) {
        throw JsonError(
            QStringLiteral("The saved meeting request lacks the text \"%1\".").arg(QLatin1String(key)));
      }
      return value.toString();
    };
    NativeMeetingIntent intent;
    intent.id = text("id");
    intent.entity = text("entity");
    intent.kind = text("kind");
    intent.worker = text("worker");
    intent.connection = text("connection");
    const auto details = strictBase64(text("details"));
    if (!details) throw JsonError(QStringLiteral("The saved meeting request holds details that are not Base64."));
    intent.details = *details;
    intents.insert(it.key(), intent);
  }
  return intents;
}

}  // namespace

QString NativeMeetingIntent::path() const {
  if (kind == answerKind) {
    const auto object = detailsObject(details);
    const QJsonValue work = object ? object->value(QStringLiteral("work_id")) : QJsonValue();
    const QString segment = work.isString() ? pathSegment(work.toString()).value_or(QString()) : QString();
    return QStringLiteral("/api/agents/%1/answer").arg(segment);
  }
  if (kind == proposalKind) return QStringLiteral("/api/native/meetings/proposals");
  return QStringLiteral("/api/native/meetings/bookings");
}

namespace NativeMeetingRequests {

QByteArray encodeDetails(const QJsonObject& details) {
  return QJsonDocument(details).toJson(QJsonDocument::Compact);
}

QByteArray encode(const NativeMeetingIntents& intents) {
  QJsonObject root;
  for (auto it = intents.begin(); it != intents.end(); ++it) {
    const NativeMeetingIntent& intent = it.value();
    root.insert(it.key(), QJsonObject{
                              {QStringLiteral("id"), intent.id},
                              {QStringLiteral("entity"), intent.entity},
                              {QStringLiteral("kind"), intent.kind},
                              {QStringLiteral("worker"), intent.worker},
                              {QStringLiteral("connection"), intent.connection},
                              {QStringLiteral("details"), QString::fromLatin1(intent.details.toBase64())},
                          });
  }
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

void validate(const NativeMeetingIntents& intents) {
  if (intents.size() > maximumEntries) throw needsReview();
  for (auto it = intents.begin(); it != intents.end(); ++it) {
    const NativeMeetingIntent& intent = it.value();
    if (it.key() != intent.entity) throw needsReview();
    if (!isUuidText(intent.id) || !isUuidText(it.key()) || !isUuidText(intent.worker) ||
        !isUuidText(intent.connection)) {
      throw needsReview();
    }
    if (intent.kind != proposalKind && intent.kind != bookingKind && intent.kind != answerKind) throw needsReview();
    if (intent.details.size() > maximumDetailsSize) throw needsReview();
    const auto details = detailsObject(intent.details);
    if (!details || details->isEmpty()) throw needsReview();
  }
  for (const NativeMeetingIntent& intent : intents) {
    if (!detailsFollowKind(intent, *detailsObject(intent.details))) throw VozaError::invalidResponse();
  }
}

NativeMeetingIntents load(const QString& account) {
  const QString directory = AgentRuntime::accountDirectory(account);
  const PrivateFile file = PrivateJSONFile::readHeld(directory, fileName, maximumFileSize);
  if (file.status == PrivateFile::Status::Missing) return {};
  // A file that is not used is left as it is (a pending request in it must
  // not be lost), and the owner is told which file and why.
  const QString path = QDir(directory).filePath(fileName);
  const QString what = QStringLiteral("The saved meeting requests");
  const QString blocked = QStringLiteral("no meeting request is sent");
  if (file.status == PrivateFile::Status::Refused) {
    throw KeptFile::error(
        QStringLiteral("%1 cannot be used: %2 %3.").arg(what, path, KeptFile::refusalReason(path, maximumFileSize)),
        path, blocked);
  }
  try {
    NativeMeetingIntents intents = decode(file.bytes);
    validate(intents);
    return intents;
  } catch (...) {
    throw KeptFile::describe(std::current_exception(), what, path, blocked);
  }
}

Promise<void> save(const NativeMeetingIntents& intents, const QString& account) {
  validate(intents);
  const QByteArray data = encode(intents);
  const QString directory = AgentRuntime::accountDirectory(account);
  return PrivateJSONFile::hold(data, directory, fileName);
}

QCoro::Task<QString> submit(QString kind, QString entity, QJsonObject details, QJsonObject target,
                            std::shared_ptr<Cloud> cloud, QString account, std::function<bool()> canSubmit,
                            std::function<bool()> isCurrent, SubmitObserver observer) {
  auto notify = [&observer](SubmitStep step) {
    if (observer) observer(step);
  };
  // 1. The caller, the registration and the target.
  if (!isCurrent() || !canSubmit()) throw VezivudMCPError::accountChanged();
  const QJsonValue workerValue = target.value(QStringLiteral("worker_id"));
  const QJsonValue connectionValue = target.value(QStringLiteral("connection_id"));
  const auto workerRevision = vezivudInteger(target.value(QStringLiteral("worker_revision")));
  if (!workerValue.isString() || !connectionValue.isString() || !workerRevision || !cloud) {
    throw VezivudMCPError::accountChanged();
  }
  const QString worker = workerValue.toString();
  const QString connection = connectionValue.toString();

  // 2.–5. The saved intent wins; a new one is made only when none is saved.
  const QByteArray candidate = encodeDetails(details);
  NativeMeetingIntents intents = load(account);
  const bool isNew = !intents.contains(entity);
  NativeMeetingIntent intent;
  if (isNew) {
    intent = {randomUuidString(), entity, kind, worker, connection, candidate};
  } else {
    intent = intents.value(entity);
  }
  if (intent.kind != kind || intent.details != candidate || intent.worker != worker ||
      intent.connection != connection) {
    throw SylvarinError::message(
        QStringLiteral("Retry the original pending meeting request before changing it or its local connection."));
  }

  // 6. The body from the saved details, never from the caller's copy.
  QJsonObject body = detailsObject(intent.details).value_or(QJsonObject());
  if (intent.kind == answerKind) {
    body.insert(QStringLiteral("message_id"), intent.id);
  } else {
    body.insert(QStringLiteral("id"), intent.id);
    body.insert(QStringLiteral("worker_id"), worker);
    body.insert(QStringLiteral("worker_revision"), qint64(*workerRevision));
    body.insert(QStringLiteral("connection_id"), connection);
  }

  // 7. Durable before anything is sent.
  if (isNew) {
    intents.insert(entity, intent);
    QCoro::Task<> saving = save(intents, account).wait();
    co_await std::move(saving);
    notify(SubmitStep::receiptSaved);
  }

  // 8.–9. The request; every failure leaves the receipt for a retry.
  const QString path = intent.path();
  QSet<int> accepted;
  if (intent.kind != answerKind) accepted.insert(409);
  const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
  CloudReply reply = co_await cloud->request(path, QStringLiteral("POST"), payload, QStringLiteral("application/json"),
                                             {}, std::nullopt, accepted);
  notify(SubmitStep::replied);
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
  if (parseError.error != QJsonParseError::NoError) throw JsonError(parseError.errorString());
  if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  const QJsonObject answer = document.object();

  // 10. A caller that is gone keeps the receipt; the next sheet retries it.
  if (!isCurrent()) throw VezivudMCPError::accountChanged();

  // 11. Only a reply that names the request settles it.
  QString result;
  std::optional<QString> refusal;
  if (intent.kind == answerKind) {
    const QJsonValue work = detailsObject(intent.details).value_or(QJsonObject()).value(QStringLiteral("work_id"));
    const QJsonValue ok = answer.value(QStringLiteral("ok"));
    if (!(ok.isBool() && ok.toBool()) || !isUuidValue(work)) throw VozaError::invalidResponse();
    result = work.toString();
  } else {
    const auto protocol = vezivudInteger(answer.value(QStringLiteral("protocol")));
    const QJsonValue receiptValue = answer.value(QStringLiteral("receipt"));
    const QJsonObject receipt = receiptValue.toObject();
    if (protocol != 1 || !receiptValue.isObject() || !textEquals(receipt.value(QStringLiteral("request_id")), intent.id)) {
      throw SylvarinError::message(
          QStringLiteral("Could not confirm the meeting request. Retry to check the original request."));
    }
    const QJsonValue rejected = receipt.value(QStringLiteral("rejected"));
    if (rejected.isBool() && rejected.toBool()) {
      const QJsonValue reason = receipt.value(QStringLiteral("reason"));
      refusal = reason.isString() ? reason.toString() : QStringLiteral("Review the current proposal before trying again.");
    } else {
      if (!textEquals(receipt.value(QStringLiteral("execution_id")), intent.id)) throw VozaError::invalidResponse();
      result = intent.id;
    }
  }

  // 12. Settle against the file as it is now, not as it was before the wait.
  NativeMeetingIntents current = load(account);
  const auto saved = current.constFind(entity);
  if (saved == current.constEnd() || saved->id != intent.id) {
    throw SylvarinError::message(QStringLiteral("The saved meeting request changed. Reload it."));
  }
  current.remove(entity);
  QCoro::Task<> settling = save(current, account).wait();
  co_await std::move(settling);
  notify(SubmitStep::settled);

  // 13.
  if (refusal) throw SylvarinError::message(*refusal);
  co_return result;
}

}  // namespace NativeMeetingRequests

}  // namespace sylvarin
