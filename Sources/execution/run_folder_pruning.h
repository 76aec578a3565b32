#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <vector>

// The run folders of executions the service has confirmed final, pruned:
// `WorkspaceRuns/<id>/` (the claim and the reply intent), `execution-files/<id>/`
// (command receipts, captured output, file snapshots) and the
// `completion-intent-<id>-*.json` files. Until an execution is final its
// folders stay, since they are what stops a command id from running twice
// while the execution can still be resumed. A final execution is marked by
// the file `WorkspaceRuns/<id>/final`, written once the service showed it so.
namespace sylvarin::RunFolderPruning {

inline constexpr int keptNewest = 200;
inline constexpr std::chrono::hours keptFor{24 * 7};
inline const QString finalMarker = QStringLiteral("final");

struct Entry {
  QString id;
  // When the service was seen to hold the execution final (the marker's
  // modification time).
  std::chrono::system_clock::time_point finalAt;
};

// The ids to prune: every confirmed-final execution older than a week, and
// every one past the newest 200.
QStringList chosen(std::vector<Entry> entries, std::chrono::system_clock::time_point now);

// Marks `id` final in the account folder `root`; a failure leaves it unmarked
// (kept). Blocking: on a worker thread.
void markFinal(const QString& root, const QString& id);

// Prunes the account folder `root`; never throws, and what cannot be removed
// stays for the next time. Blocking: on a worker thread.
void prune(const QString& root, std::chrono::system_clock::time_point now);

}  // namespace sylvarin::RunFolderPruning
