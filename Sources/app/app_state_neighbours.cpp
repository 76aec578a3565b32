// The operations of AppState that belong to neighbouring subsystems
// (organisation, chat, agent, tasks). Where that subsystem is not
// part of this build the operation is a placeholder that does only what the
// shell can do honestly: it changes the fields the shell owns and records the
// call, and never claims work it did not do.
#include "app/app_state.h"

#include "cloud/cloud_records.h"
#include "cloud/sylvarin_error.h"
#include "platform/spawn.h"
#include "platform/user_defaults.h"

#include <QGuiApplication>

namespace sylvarin {

void AppState::showGroups(const QString& varrow, std::optional<QString> editing, bool fromSelection) {
  setGroupVarrow(varrow);
  setGroupEditorID(std::move(editing));
  setNewGroupFromSelection(fromSelection);
  setManagingGroups(true);
}

// Placeholder: switching the local worker on is the local worker's, which is
// not part of this build, so no target can be made.
QCoro::Task<AppState::MailTarget> AppState::nativeMailTarget(std::optional<QUuid> expectedSession) {
  (void)expectedSession;
  throw SylvarinError::message(QString::fromUtf8("The local worker is not available in this build."));
  co_return MailTarget{};
}

bool AppState::nativeMailTargetIsCurrent(const MailTarget& target) const {
  return authenticated_ && target.owner == identity_ && target.control == workerControl_ &&
         target.session == sessionToken() && agentConnected_ && !agentConnecting_;
}

QCoro::Task<> AppState::refreshTasks(QString filter) {
  QPointer<AppState> self(this);
  record(QString::fromUtf8("refreshTasks:") + filter);
  std::shared_ptr<Cloud> client = scopedCloud_;
  if (!client) co_return;
  const QUuid fetch = QUuid::createUuid();
  taskFetch_ = fetch;
  const QUuid identity = identity_;
  setTasksLoading(true);
  QList<CloudRecord> loaded;
  bool ok = false;
  try {
    CloudRecords records(client);
    loaded = co_await records.tasks(filter);
    ok = true;
  } catch (...) {
    if (self && taskFetch_ == fetch && identity_ == identity) setError(describe(std::current_exception()));
  }
  if (!self || taskFetch_ != fetch || identity_ != identity) co_return;
  if (ok) setTasks(loaded);
  setTasksLoading(false);
}

}  // namespace sylvarin
