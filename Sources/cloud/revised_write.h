// The owner's write of one item under its revision (an entity's varrow, a
// task's status, a skill's texts), settled by what the service holds rather
// than guessed from a reply that never came.
//
// A write whose outcome is unknown — no reply, a time-out, a 5xx after which
// the service may have committed — is followed by a read of the item before
// anything is sent again: when the item already shows the owner's change,
// the change is made and the read record is its result; when it still stands
// at the revision the write was sent under, nobody has changed it and the
// same write goes again; when someone else has changed it meanwhile, nothing
// is written over their change and the road ends in a WriteConflict. A 409
// answers the same question at once: it carries the item as the service
// holds it (read back when it does not), which either shows the owner's
// change — a write of this road that was made while its reply was lost — or
// is the conflict.
//
// Asking again is the shared retry's (retryPassingFaults): each attempt
// reads first when the one before may have written.
#pragma once

#include "cloud/cloud_client.h"
#include "cloud/passing_retry.h"
#include "cloud/sylvarin_error.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

struct RevisedWrite {
  QString path;
  QString method;
  // Sent unchanged on every attempt, with the "revision" the owner's view
  // held (a create carries the item's own id instead).
  QJsonObject body;
  // The member under which the write's reply, a 409 and the read name the
  // item: "client", "task", "skill".
  QString key;
  // The item's id as the service's records carry it.
  QString id;
  // What the owner asked for: the members the item holds once the write is
  // made (texts compared as the records are read: missing is empty).
  QJsonObject changes;
  // Reads the item as the service holds it now; none when the service has
  // no such item. Its passing faults are asked again like the write's.
  std::function<QCoro::Task<std::optional<QJsonObject>>()> read;
  // Said when a read finds the item changed by someone else.
  QString conflictText;
};

// How a revised write ended well: the write's own reply (a JSON object), or,
// when the service showed the change already made, the item as it holds it.
struct WrittenItem {
  std::optional<QJsonObject> reply;
  QJsonObject item;
};

// Someone else changed the item since the owner's view of it: nothing was
// written over that change. `current()` is the item as the service now
// holds it, when it said.
class WriteConflict : public std::exception {
 public:
  WriteConflict(QString text, std::optional<QJsonObject> current)
      : text_(std::move(text)), utf8_(text_.toUtf8()), current_(std::move(current)) {}

  const QString& description() const { return text_; }
  const std::optional<QJsonObject>& current() const { return current_; }
  const char* what() const noexcept override { return utf8_.constData(); }

 private:
  QString text_;
  QByteArray utf8_;
  std::optional<QJsonObject> current_;
};

// How long an owner's write keeps asking: a few attempts within half a
// minute of the first fault, while the owner looks at the item waiting.
inline RetryBound ownerWriteBound() { return RetryBound{3, std::chrono::seconds(30)}; }

// Whether `item` holds every member of `changes`: a text compared with the
// item's text under that key (missing or of another type reads as empty),
// any other value as a JSON value.
bool showsChanges(const QJsonObject& item, const QJsonObject& changes);

// Whether `record` is the item `id` (UUIDs in either case).
bool isItem(const QJsonObject& record, const QString& id);

// The usual `RevisedWrite::read`: GET `path`, whose reply holds the item under
// `key`; none when the service answers 404. A reply without the item fails
// with `unverified`.
QCoro::Task<std::optional<QJsonObject>> readItem(std::shared_ptr<Cloud> cloud, QString path, QString key, QString id,
                                                 QString unverified);

// Sends `write` through `cloud` and settles it as above. Throws WriteConflict
// for someone else's change; the write's refusals in words, as the cloud
// client throws them; and, once `bound` is spent, the last passing fault
// (the change may still have been made: the next write of the owner, under
// the same revision, is answered by a 409 that tells).
QCoro::Task<WrittenItem> writeUnderRevision(std::shared_ptr<Cloud> cloud, RevisedWrite write, Clock* clock,
                                            RetryBound bound, RetryRoad road = {});

}  // namespace sylvarin
