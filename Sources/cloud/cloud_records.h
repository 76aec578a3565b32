#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "cloud/workspace_snapshot.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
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
  QCoro::Task<qint64> saveLayout(QJsonObject layout, qint64 revision);
  QCoro::Task<QJsonObject> loadLayout();

  // The task order: date key (`snoozed_until` for the status "snoozed", else
  // `due_on`; undated last), priority, `created_at`, `id`; stable.
  static void sortTasks(QList<CloudRecord>& tasks, const QString& status);

  // A service that never stops sending cursors would otherwise keep a load
  // running, and growing, for ever.
  static constexpr int maximumPages = 10'000;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sylvarin
