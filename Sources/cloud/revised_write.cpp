#include "cloud/revised_write.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

namespace sylvarin {

namespace {

// One road of a write across its attempts.
struct Road {
  std::shared_ptr<Cloud> cloud;
  RevisedWrite write;
  QByteArray encoded;
  // From the moment the write is sent until the service answers it: it may
  // have been made, so the next attempt reads before it writes.
  bool unsure = false;
  // A 409 that did not say how the item stands, while the read that asks
  // has not answered yet.
  std::optional<SylvarinError> refused;
};

std::optional<QJsonObject> itemIn(const QJsonObject& reply, const RevisedWrite& write) {
  const QJsonValue item = reply.value(write.key);
  if (!item.isObject() || !isItem(item.toObject(), write.id)) return std::nullopt;
  return item.toObject();
}

// What a read of the item says: made (the item), not made and nobody else's
// change in the way (none: send again), or a conflict (thrown).
std::optional<WrittenItem> settleByRead(Road& road, const std::optional<QJsonObject>& current) {
  if (current && showsChanges(*current, road.write.changes)) return WrittenItem{std::nullopt, *current};
  if (road.refused) throw WriteConflict(road.refused->description(), current);
  const QString revision = QStringLiteral("revision");
  if (current && current->value(revision) != road.write.body.value(revision))
    throw WriteConflict(road.write.conflictText, current);
  return std::nullopt;
}

QCoro::Task<WrittenItem> attemptOnce(std::shared_ptr<Road> road) {
  if (road->unsure) {
    QCoro::Task<std::optional<QJsonObject>> reading = road->write.read();
    const std::optional<QJsonObject> current = co_await std::move(reading);
    road->unsure = false;
    if (std::optional<WrittenItem> settled = settleByRead(*road, current)) co_return *settled;
  }
  road->unsure = true;
  QCoro::Task<CloudReply> sending =
      road->cloud->request(road->write.path, road->write.method, road->encoded, QStringLiteral("application/json"),
                           {}, std::nullopt, QSet<int>{409}, std::nullopt, Cloud::maximumJsonReplyBytes);
  CloudReply reply = co_await std::move(sending);
  road->unsure = false;
  if (reply.status != 409) {
    QCoro::Task<QJsonDocument> parsing = Cloud::replyJson(std::move(reply.body));
    const QJsonDocument document = co_await std::move(parsing);
    if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
    co_return WrittenItem{document.object(), {}};
  }
  const SylvarinError refusal = Cloud::refusal(409, reply.body);
  std::optional<QJsonObject> carried;
  try {
    QCoro::Task<QJsonDocument> parsing = Cloud::replyJson(reply.body);
    const QJsonDocument document = co_await std::move(parsing);
    if (document.isObject()) carried = itemIn(document.object(), road->write);
  } catch (...) {
    // A 409 whose body is no JSON says nothing of the item: it is read.
  }
  if (carried) {
    if (showsChanges(*carried, road->write.changes)) co_return WrittenItem{std::nullopt, *carried};
    throw WriteConflict(refusal.description(), carried);
  }
  road->refused = refusal;
  road->unsure = true;
  QCoro::Task<std::optional<QJsonObject>> reading = road->write.read();
  const std::optional<QJsonObject> current = co_await std::move(reading);
  road->unsure = false;
  if (std::optional<WrittenItem> settled = settleByRead(*road, current)) co_return *settled;
  throw refusal;
}

}  // namespace

bool showsChanges(const QJsonObject& item, const QJsonObject& changes) {
  for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
    const QJsonValue held = item.value(it.key());
    if (it.value().isString()) {
      if ((held.isString() ? held.toString() : QString()) != it.value().toString()) return false;
    } else if (held != it.value()) {
      return false;
    }
  }
  return true;
}

bool isItem(const QJsonObject& record, const QString& id) {
  const QJsonValue value = record.value(QStringLiteral("id"));
  if (!value.isString() || id.isEmpty()) return false;
  const QString text = value.toString();
  if (text == id) return true;
  // The service spells a UUID in lower case, whatever case it was sent in.
  static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
  return uuid.match(id).hasMatch() && text.compare(id, Qt::CaseInsensitive) == 0;
}

QCoro::Task<std::optional<QJsonObject>> readItem(std::shared_ptr<Cloud> cloud, QString path, QString key, QString id,
                                                 QString unverified) {
  QJsonObject reply;
  std::exception_ptr failure;
  try {
    QCoro::Task<QJsonObject> asking = cloud->json(path);
    reply = co_await std::move(asking);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    bool absent = false;
    try {
      std::rethrow_exception(failure);
    } catch (const SylvarinError& error) {
      absent = error.isHttp(404);
    } catch (...) {
    }
    if (absent) co_return std::nullopt;
    std::rethrow_exception(failure);
  }
  const QJsonValue item = reply.value(key);
  if (!item.isObject() || !isItem(item.toObject(), id)) throw SylvarinError::message(unverified);
  co_return item.toObject();
}

QCoro::Task<WrittenItem> writeUnderRevision(std::shared_ptr<Cloud> cloud, RevisedWrite write, Clock* clock,
                                            RetryBound bound, RetryRoad road) {
  auto state = std::make_shared<Road>();
  state->cloud = std::move(cloud);
  state->encoded = QJsonDocument(write.body).toJson(QJsonDocument::Compact);
  state->write = std::move(write);
  std::exception_ptr failure;
  try {
    QCoro::Task<WrittenItem> writing =
        retryPassingFaults([state] { return attemptOnce(state); }, clock, bound, std::move(road));
    co_return co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  // A 409 the service would not explain, whose read then failed too, is
  // still the service's refusal.
  if (state->refused && isPassingFault(failure)) throw *state->refused;
  std::rethrow_exception(failure);
}

}  // namespace sylvarin
