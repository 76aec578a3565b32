// The task operations of AppState: loading the task list and starting a task
// preparation on this machine's local worker.
#include "state/app_state.h"

#include "cloud/cloud_records.h"
#include "cloud/sylvarin_error.h"
#include "tasks/task_preparation.h"

namespace sylvarin {

const QString AppState::tasksNotAnsweredText =
    QStringLiteral("The service did not answer the task list. Retry in a moment.");

namespace {

// A reply with an error status carries whatever the service (or a proxy in
// front of it) wrote: no sentence for the owner, and nothing they can act on.
// The client's own failures (an unreadable list, a lost connection) keep
// their fixed sentence.
bool serviceRefused(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SylvarinError& error) {
    return error.isHttp();
  } catch (...) {
    return false;
  }
}

}  // namespace

QCoro::Task<> AppState::refreshTasks(QString filter) {
  QPointer<AppState> self(this);
  const QUuid identity = identity_;
  const QUuid fetch = QUuid::createUuid();
  taskFetch_ = fetch;
  setTasksLoading(true);
  setTasks({});
  // The session's scoped client, else one scoped to it for this load only.
  std::shared_ptr<Cloud> client = recordsCloud();
  QList<CloudRecord> loaded;
  std::exception_ptr failure;
  try {
    CloudRecords records(client);
    loaded = co_await records.tasks(filter);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || identity_ != identity || taskFetch_ != fetch) co_return;
  if (failure) {
    // Said where the tasks would be, beside Retry; the header banner would
    // only say it a second time.
    if (serviceRefused(failure)) {
      tasksFailure_ = tasksNotAnsweredText;
    } else {
      QString reason = describe(failure);
      if (reason.endsWith(u'.')) reason.chop(1);
      tasksFailure_ =
          QStringLiteral("The tasks could not be loaded (%1). Retry, or check the connection first.").arg(reason);
    }
  } else {
    tasksFailure_.clear();
    // The tasks as the service holds them now answer what the page said of
    // them before (a change refused, a task changed meanwhile).
    clearNotice(NoticeOwner::onPage(sylvarin::Page::Tasks));
    setTasks(loaded);
    if (taskDetail_) {
      const QString id = taskDetail_->id();
      std::optional<CloudRecord> fresh;
      for (const CloudRecord& task : tasks_) {
        if (task.id() == id) {
          fresh = task;
          break;
        }
      }
      setTaskDetail(fresh);
    }
  }
  setTasksLoading(false);
}

void AppState::replaceTask(const CloudRecord& task) {
  const QString id = task.id();
  QList<CloudRecord> listed = tasks_;
  bool found = false;
  for (CloudRecord& held : listed)
    if (held.id() == id) {
      held = task;
      found = true;
    }
  if (found) setTasks(listed);
  if (taskDetail_ && taskDetail_->id() == id) setTaskDetail(task);
}

QCoro::Task<> AppState::prepareTask(CloudRecord task, QString kind, std::shared_ptr<TaskPreparation> model,
                                    std::optional<QMap<QString, QString>> reviewed) {
  QPointer<AppState> self(this);
  if (!model) co_return;
  const std::optional<QString> connection = mcp().verifiedConnectionID();
  if (model->cloud()->boundSession() != std::optional<QUuid>(sessionToken()) || !agentConnected_ || !connection) {
    navigate(sylvarin::Page::Settings);
    co_return;
  }
  // Nothing to run it with: the worker is left as it is, and the pane says
  // where the AI is set up (a failed run would only say to review a
  // conversation there is none of).
  if (!agentSetUp()) {
    model->reportError(agentNotSetUpText);
    co_return;
  }
  const QUuid identity = identity_;
  const QUuid control = workerControl_;
  const QString account = account_;
  QJsonObject target;
  try {
    target = co_await desktop().enable(account, *connection, std::nullopt);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (self && identity_ == identity) {
      model->reportError(describe(failure));
    }
    co_return;
  }
  if (!self || identity_ != identity || workerControl_ != control || !agentConnected_ || model->account() != account_)
    co_return;
  const TaskPreparation::IsCurrent isCurrent = [self, identity, control] {
    return self && self->identity_ == identity && self->workerControl_ == control && self->authenticated_;
  };
  const bool confirmed = co_await model->start(task, kind, target, reviewed, isCurrent);
  if (!confirmed || !self || identity_ != identity || workerControl_ != control || !agentConnected_) co_return;
  const QJsonValue state = model->view().value(QStringLiteral("state"));
  if (state == QJsonValue(QStringLiteral("queued")) || state == QJsonValue(QStringLiteral("running")))
    setWorkerEnabled(true);
}

}  // namespace sylvarin
