#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "tasks/preparation_receipts.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

// The model of one task's preparation panel: the task's preparation document
// as last read, the pending (saved, unsettled) request, and starting a
// preparation behind its receipt in preparation-requests.json.
//
// Held by std::shared_ptr: a running start or read keeps its model alive, so
// a reply that arrives after the panel closed still settles the receipt file.
// Every wait is followed by the generation and `isCurrent` checks; stale
// results change nothing but `busy`. Main thread only.
class TaskPreparation : public QObject, public std::enable_shared_from_this<TaskPreparation> {
  Q_OBJECT

 public:
  using Reviewed = QMap<QString, QString>;
  using IsCurrent = std::function<bool()>;

  TaskPreparation(std::shared_ptr<Cloud> cloud, QString account, QString taskID);

  const std::shared_ptr<Cloud>& cloud() const { return cloud_; }
  const QString& account() const { return account_; }
  const QString& taskID() const { return taskID_; }
  const QJsonObject& view() const { return view_; }
  const std::optional<PreparationIntent>& pending() const { return pending_; }
  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  const QUuid& generation() const { return generation_; }
  void setGeneration(QUuid generation) { generation_ = generation; }
  // Publishes a failure of the caller's own step before a start (the worker
  // registration).
  void reportError(const QString& text) { publishError(text); }

  // True only when the service confirmed the request; every failure is
  // published in `error` and yields false. Never throws.
  QCoro::Task<bool> start(CloudRecord task, QString kind, QJsonObject target, std::optional<Reviewed> reviewed,
                          IsCurrent isCurrent);
  // Re-reads the pending request and the document. Does nothing while busy.
  QCoro::Task<> read(IsCurrent isCurrent);

  // The request path of `taskID`, one encoded segment; none for an id that
  // cannot be one.
  static std::optional<QString> path(const QString& taskID);

  // Told of each step of a start ("saved", "sent", "replied", "settled"), for
  // the crash tests that stop the process between them.
  std::function<void(const QString& step)> stepObserver;

 signals:
  // Any of view, pending, busy and error changed.
  void changed();

 private:
  enum class Verdict { rejected, accepted, unconfirmed };
  void publishError(const QString& text);
  void setBusy(bool busy);
  void step(const QString& name) {
    if (stepObserver) stepObserver(name);
  }
  // Removes the intent with `requestID` of this task from the file; throws
  // "The saved preparation request changed. Reload it." when it is not there.
  Promise<void> settle(const QString& requestID);

  std::shared_ptr<Cloud> cloud_;
  QString account_;
  QString taskID_;
  QJsonObject view_{{QStringLiteral("state"), QStringLiteral("loading")}};
  std::optional<PreparationIntent> pending_;
  bool busy_ = false;
  QString error_;
  QUuid generation_;
};

}  // namespace sylvarin
