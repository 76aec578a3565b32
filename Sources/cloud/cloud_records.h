#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "cloud/passing_retry.h"
#include "cloud/workspace_snapshot.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

namespace sylvarin {

// The loader of the workspace snapshot, of paged collections and of tasks, and
// the writer of entity changes and of the local arrangement. Every request goes
// through the client given at construction (normally one scoped to the current
// session). Each operation keeps what it needs in its own frame, so an
// instance may be dropped while one runs; invalidate() makes running loads
// fail at their next check instead of delivering.
class CloudRecords {
 public:
  explicit CloudRecords(std::shared_ptr<Cloud> cloud);

  void invalidate();

  QCoro::Task<WorkspaceSnapshot> loadWorkspace();
  QCoro::Task<QList<CloudRecord>> collection(QString name, QString key);
  QCoro::Task<QList<CloudRecord>> tasks(QString status, std::optional<QString> entity = std::nullopt);
  QCoro::Task<CloudRecord> updateEntity(CloudRecord record, QJsonObject changes);
  // The same change as the owner's write of the item (revised_write.h):
  // passing faults asked again on `clock` within ownerWriteBound(), a lost
  // reply read back, a 409 that shows the change made taken as the saved
  // record; someone else's change throws WriteConflict with the entity as
  // the service holds it.
  QCoro::Task<CloudRecord> changeEntity(CloudRecord record, QJsonObject changes, Clock* clock, RetryRoad road = {});
  // The task `id` as the lists of `statuses` hold it, in that order, each
  // narrowed to the tasks of `entity` when it is not empty; none when no
  // list holds it.
  QCoro::Task<std::optional<CloudRecord>> findTask(QString id, QString entity, QStringList statuses);
  QCoro::Task<qint64> saveLayout(QJsonObject layout, qint64 revision);
  QCoro::Task<QJsonObject> loadLayout();

  // The task order: date key (`snoozed_until` for the status "snoozed", else
  // `due_on`; undated last), priority, `created_at`, `id`; stable.
  static void sortTasks(QList<CloudRecord>& tasks, const QString& status);

  // A service that never stops sending cursors would otherwise keep a load
  // running, and growing, for ever.
  static constexpr int maximumPages = 10'000;

  // What changeEntity says when someone else changed the entity meanwhile.
  static const QString entityChangedText;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sylvarin
