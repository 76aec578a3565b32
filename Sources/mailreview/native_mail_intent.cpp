/*
 * Describes one mail request and converts it between its saved JSON form and the POST that carries
 * it out. The operation text steers everything: it picks the key the request is stored under, the
 * members of the body and the path. Reading back from JSON checks only that each member is there
 * with the right type; the rules for the values are applied by the request store. A start or
 * revise is tied to the worker and connection recorded in it, while a stop is not.
 */
#include "mailreview/native_mail_intent.h"

#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonValue>

namespace sylvarin {

// Checks the layout only, so any hex digit may stand in the version and variant places. The length
// test comes first, which makes the four fixed hyphen positions valid for every text that reaches
// the loop.
bool isUuidAnyCase(const QString& text) {
  if (text.size() != 36) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != u'-') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

// Start and stop share one key per mailbox, so only one of them can be saved for a mailbox at a
// time. Revises are kept apart by draft.
QString NativeMailIntent::requestKey() const {
  return operation == QLatin1String("revise") ? QStringLiteral("draft:") + draft : QStringLiteral("review:") + mailbox;
}

// Writes every member even when it is empty, because fromJson refuses an object that lacks one. A
// key renamed here must be renamed there too.
QJsonObject NativeMailIntent::toJson() const {
  return QJsonObject{{QStringLiteral("id"), id},
                     {QStringLiteral("operation"), operation},
                     {QStringLiteral("mailbox"), mailbox},
                     {QStringLiteral("run"), run},
                     {QStringLiteral("worker"), worker},
                     {QStringLiteral("connection"), connection},
                     {QStringLiteral("draft"), draft},
                     {QStringLiteral("contentHash"), contentHash},
                     {QStringLiteral("comment"), comment},
                     {QStringLiteral("revision"), revision}};
}

std::optional<NativeMailIntent> NativeMailIntent::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  NativeMailIntent intent;
  // Pairs each key with the field it fills, so one loop checks and copies all the texts. An empty
  // text passes.
  const std::pair<const char*, QString*> texts[] = {
      {"id", &intent.id},         {"operation", &intent.operation}, {"mailbox", &intent.mailbox},
      {"run", &intent.run},       {"worker", &intent.worker},       {"connection", &intent.connection},
      {"draft", &intent.draft},   {"contentHash", &intent.contentHash}, {"comment", &intent.comment}};
  for (const auto& [key, field] : texts) {
    const QJsonValue member = object.value(QLatin1String(key));
    if (!member.isString()) return std::nullopt;
    *field = member.toString();
  }
  const std::optional<std::int64_t> revision = vezivudInteger(object.value(QStringLiteral("revision")));
  if (!revision) return std::nullopt;
  intent.revision = *revision;
  return intent;
}

QJsonObject NativeMailIntent::payload(const std::optional<QJsonObject>& target) const {
  QJsonObject body{{QStringLiteral("request_id"), id}};
  if (operation == QLatin1String("revise")) {
    body.insert(QStringLiteral("revision"), revision);
    body.insert(QStringLiteral("content_hash"), contentHash);
    body.insert(QStringLiteral("comment"), comment);
  } else {
    body.insert(QStringLiteral("account"), mailbox);
    // Start and stop differ in the body only by this flag.
    body.insert(QStringLiteral("enabled"), operation == QLatin1String("start"));
    body.insert(QStringLiteral("run"), run);
  }
  // A stop leaves before the target is looked at, so it can be built without one.
  if (operation == QLatin1String("stop")) return body;
  const QString original = QStringLiteral("Retry the pending Mail request using its original local connection.");
  if (!target) throw SylvarinError::message(original);
  const QJsonValue targetWorker = target->value(QStringLiteral("worker_id"));
  const QJsonValue targetConnection = target->value(QStringLiteral("connection_id"));
  const std::optional<std::int64_t> workerRevision = vezivudInteger(target->value(QStringLiteral("worker_revision")));
  // The target must name the same worker and connection as the intent. This keeps a saved request
  // from going out through a different connection than the one it was made on.
  if (!targetWorker.isString() || targetWorker.toString() != worker || !targetConnection.isString() ||
      targetConnection.toString() != connection || !workerRevision)
    throw SylvarinError::message(original);
  body.insert(QStringLiteral("worker_id"), worker);
  body.insert(QStringLiteral("connection_id"), connection);
  // The worker revision is not part of the saved intent, so a retry sends the target's present
  // one.
  body.insert(QStringLiteral("worker_revision"), qint64(*workerRevision));
  return body;
}

QString NativeMailIntent::path() const {
  if (operation != QLatin1String("revise")) return QStringLiteral("/api/native/mail/review");
  // The draft is a UUID by the entry rules; the encoding keeps it one
  // segment whatever reaches this point.
  return QStringLiteral("/api/native/mail/review/drafts/") + pathSegment(draft).value_or(QString()) +
         QStringLiteral("/regenerate");
}

}  // namespace sylvarin
