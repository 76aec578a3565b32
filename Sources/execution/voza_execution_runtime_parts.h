// What the execution runtime's files share: its private steps, declared here
// and each defined in the file of its concept (the warm connection, the
// retirement, what the owner is asked and shown, the start, the turn), and
// the small helpers more than one of them asks for.
#pragma once

#include "execution/voza_execution_runtime.h"

#include "cloud/background_call.h"
#include "platform/cancellation_token.h"
#include "platform/private_directory.h"
#include "workspace/native_workspace_command.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace sylvarin {

// Runs `work` on the main thread from its event loop, whichever thread asks.
// The application object lives as long as the process, so posting to it is
// safe from any thread; whatever `work` needs it checks itself there.
static inline void onMainThread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

static inline QByteArray compact(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

static inline QStringList prefixed(const QStringList& names) {
  QStringList out;
  out.reserve(names.size());
  for (const QString& name : names) out.append(VozaExecutionRuntime::toolPrefix + name);
  return out;
}

// The run's records are made durable on a worker and awaited: the step that
// follows each one still finds it on the disk. Made outside any coroutine
// (GCC 12 miscompiles captures of lambdas made inside one).
static inline QCoro::Task<> makeRunFolder(QString folder, QByteArray assignment) {
  return callInBackground([folder = std::move(folder), assignment = std::move(assignment)] {
    makePrivateDirectories(folder);
    NativeWorkspaceCommand::write(assignment, folder + QStringLiteral("/assignment.json"));
  });
}

static inline QCoro::Task<> writeRecord(QByteArray bytes, QString path) {
  return callInBackground(
      [bytes = std::move(bytes), path = std::move(path)] { NativeWorkspaceCommand::write(bytes, path); });
}

// Waits for a task whose failure does not matter here.
static inline QCoro::Task<> settle(SharedTask<void> task) {
  if (!task.isValid()) co_return;
  try {
    QCoro::Task<> waiting = task.wait();
    co_await std::move(waiting);
  } catch (...) {
  }
}

struct VozaExecutionRuntime::Impl {
  using Runtime = VozaExecutionRuntime;
  using Prep = Runtime::Preparation;
  using Work = Runtime::Assignment;

  // ---- preparation -------------------------------------------------------

  static std::shared_ptr<Prep> makePreparation(Runtime& self, const QString& model);
  static void startPreparation(Runtime& self, const std::shared_ptr<Prep>& prep, const Configuration& config,
                               const QStringList& approved);
  static QCoro::Task<> setupBody(CancellationToken token, std::shared_ptr<Prep> prep, SharedTask<void> previous,
                                 Configuration config, QStringList approved);
  static QCoro::Task<> connect(std::shared_ptr<Prep> prep, Configuration config, QStringList approved,
                               CancellationToken token);
  static QCoro::Task<> retirePreparation(std::shared_ptr<Prep> prep);
  static QCoro::Task<> preparationRetirementBody(CancellationToken, std::shared_ptr<Prep> prep);
  static QCoro::Task<> expiryBody(CancellationToken token, QPointer<Runtime> self, std::shared_ptr<Prep> prep,
                                  Clock* clock);

  // ---- retirement --------------------------------------------------------

  static QCoro::Task<> chainedRetirement(CancellationToken, SharedTask<void> previous, std::shared_ptr<Prep> prep,
                                         std::shared_ptr<Work> work);
  static QCoro::Task<> retireAssignment(std::shared_ptr<Work> work);
  static QCoro::Task<> assignmentRetirementBody(CancellationToken, std::shared_ptr<Work> work);
  static QCoro::Task<> retireGateway(CancellationToken, std::shared_ptr<ExecutionToolHost> gateway);

  // ---- approvals and previews ----------------------------------------------

  static void cancelApprovals(Work& work);
  static void clearPreview(Runtime& self, Work& work);
  static bool allows(const QJsonObject& reply);
  static QCoro::Task<bool> approve(QPointer<Runtime> self, std::weak_ptr<Work> weak, QUuid epoch,
                                   NativeCommandApproval command);
  static void deliverPreview(QPointer<Runtime> self, std::weak_ptr<Work> weak, QUuid revision, QUuid generation,
                             QString sessionId, QString text);

  // ---- handlers installed by a start ----------------------------------------

  static void refusal(QPointer<Runtime> self, std::weak_ptr<Work> weak);
  static QCoro::Task<> passEnded(QPointer<Runtime> self, std::weak_ptr<Work> weak);
  static void routeAgent(QPointer<Runtime> self, const std::shared_ptr<Work>& work);

  // ---- steps of a start --------------------------------------------------

  static void noteInstructions(const std::shared_ptr<Prep>& prep, const Configuration& config,
                               const std::optional<QJsonObject>& initialOwnerInstruction);
  static void installTools(QPointer<Runtime> self, const std::weak_ptr<Work>& weak, QUuid generation,
                           const std::shared_ptr<ExecutionToolHost>& gateway, const Configuration& config,
                           const QString& folder, const std::shared_ptr<Prep>& prep);
  static QJsonObject sessionRecord(const Configuration& config, const std::shared_ptr<ExecutionToolHost>& gateway,
                                   const VozaAgentSession& session);

  // ---- pause -------------------------------------------------------------

  static QCoro::Task<> pauseBody(CancellationToken, std::shared_ptr<Work> work, SharedTask<void> previous,
                                 QUuid token);

  // ---- files ------------------------------------------------------------

  static QCoro::Task<> writeFailureMetadata(std::shared_ptr<Work> shared, QMap<QString, qint64> bridgeMetadata);
  static std::optional<QString> sentence(const ModelContextGuard& context, bool nativeInterrupted,
                                         bool withInterruption);
};

}  // namespace sylvarin
