#pragma once

#include "platform/clock.h"
#include "toolhost/native_skill_library.h"
#include "toolhost/vezivud_execution_policy.h"
#include "toolhost/vezivud_tool_client.h"
#include "toolhost/vezivud_tool_offer.h"
#include "workspace/native_workspace_activity.h"
#include "workspace/native_workspace_tools.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class ModelContextGuard;
class NativeChatFilePublisher;

// The per-execution MCP tool server of the local agent: it answers the
// agent's initialize, ping and tools/list, and runs each tool call only after
// pinning it to this execution's assignment, its policy, the service's view
// of the execution, the owner's pending message and the skills that must be
// read first. The pass ends when the reply is saved or the execution reaches
// an end state; any failure it cannot reply with seals the pass and drops
// the agent's connection.
//
// Main thread only. Its coroutines are its serial context: they interleave
// only at their waits, and every wait is followed by a re-check of
// `retired`. One request with an id is served at a time, across all
// connections.
class VezivudExecutionGateway : public QObject {
  Q_OBJECT

 public:
  using Policy = VezivudExecutionPolicy;
  using Approve = NativeWorkspaceTools::Approve;

  static constexpr qsizetype maximumMessageBytes = 3145728;

  // Only executionGateway() builds one. Throws VezivudMCPError::invalidResponse
  // unless `id` is a hyphenated UUID (either letter case) and `lease` 64
  // ASCII hexadecimal digits.
  VezivudExecutionGateway(std::shared_ptr<VezivudToolClient> client, VezivudMCPAuthority authority, QString id,
                          QString lease, std::shared_ptr<VezivudAdmission> admission,
                          std::shared_ptr<NativeChatFilePublisher> publisher, Policy policy, QObject* parent = nullptr);
  ~VezivudExecutionGateway() override;

  bool permitsWorkspace() const { return policy_.isStandard(); }
  // The clock the reply's save waits on between attempts; tests pass their own.
  void setClock(Clock& clock) { clock_ = &clock; }

  // Once, before the agent starts: the execution's skill library from the
  // account's catalog and the claim's accepted snapshot, the reply folder and
  // the claim's reply settings.
  void configureSkills(const QJsonObject& catalog, const QJsonObject& claim, const QString& root);

  bool hasAcceptedEnd() const { return acceptedEnd_; }
  bool interruptWorkspace();
  // Builds and installs the workspace tools (standard policy only; a no-op
  // otherwise) after checking the workspace against the protected locations
  // and the receipt root's placement and mode.
  void installWorkspaceTools(const QString& workspace, const QString& root, const QString& node,
                             const QString& launcher, const QStringList& protectedLocations,
                             const QStringList& readOnly, Approve approve);
  void enforceContext(std::shared_ptr<ModelContextGuard> guard, std::function<void()> passEnded);
  QCoro::Task<> retire();
  void revokeAdmission();

  // One MCP message; its reply, or nothing for a notification. Whatever it
  // throws drops the connection without a reply.
  QCoro::Task<std::optional<QByteArray>> receive(QByteArray message);

  // The offer from the client's catalog.
  QList<QJsonObject> modelDefinitions(const QList<QJsonObject>& catalog, bool progressive) const;
  QJsonObject replyDefinition() const { return VezivudToolOffer::replyDefinition(titlePending_); }
  bool allowedByPolicy(const QJsonObject& definition) const {
    return VezivudToolOffer::allowedByPolicy(definition, policy_);
  }
  static bool allowed(const QJsonObject& definition) { return VezivudToolOffer::allowed(definition); }
  static const QStringList& nativeToolNames() { return VezivudToolOffer::nativeToolNames(); }
  // The offered service tool names, sorted; and the agent's allowed tools in
  // offer order. Both refuse a revoked, retired or sealed execution.
  QStringList availableOperationNames() const;
  QStringList modelToolNames() const;

  bool validArguments(const QString& name, const QJsonObject& arguments, const QJsonObject& definition) const;
  static bool isBusinessAction(const QString& name, const QJsonObject& arguments);
  static bool isFileReadVariant(const QString& name, const QJsonObject& arguments);

  // Read-only views for the runtime and for tests.
  const Policy& policy() const { return policy_; }
  const QString& id() const { return id_; }
  const QString& lease() const { return lease_; }
  const std::shared_ptr<VezivudAdmission>& admission() const { return admission_; }
  const std::shared_ptr<NativeChatFilePublisher>& publisher() const { return publisher_; }
  const std::shared_ptr<NativeWorkspaceActivity>& workspaceActivity() const { return workspaceActivity_; }
  NativeWorkspaceTools* workspaceTools() const { return workspaceTools_.get(); }
  bool isSealed() const { return sealed_; }
  bool isRetired() const { return retired_; }
  bool skillsConfigured() const { return skills_.has_value(); }
  bool legacySelectionPending() const { return legacySelectionPending_; }
  bool titlePending() const { return titlePending_; }
  std::optional<QString> replyRoot() const { return replyRoot_; }
  // The reply's receipt in the reply folder: written once before anything of
  // the reply is sent; the executor sends its save again after a crash.
  static inline const QString replyIntentName = QStringLiteral("reply-intent.json");

  // JSON texts with sorted keys: "/" as it is, and "/" written "\/" (the
  // platform writer's default elsewhere).
  static QString jsonText(const QJsonObject& object);
  static QString escapedJsonText(const QJsonObject& object);

 private:
  friend class VezivudExecutionGatewayProbe;

  VezivudToolOffer::State offerState() const;
  void endPass();
  // `reason`: the owner's sentence for why, when the system has one.
  void seal(const QString& reason = QString());
  void checkNames() const;
  QList<QJsonObject> checkedCatalog() const;

  QCoro::Task<QJsonObject> callTool(QJsonObject params, QList<QJsonObject> catalog);
  QCoro::Task<QJsonObject> runTool(QString name, QString usedName, QJsonObject arguments, QJsonObject definition,
                                   QList<QJsonObject> offer);
  QCoro::Task<QJsonObject> saveReply(QJsonObject arguments, QJsonObject status);
  // One save of the reply's title or result, sent again with the same
  // request after a passing fault, a bounded number of times.
  QCoro::Task<VezivudMCPResult> saveOnce(QJsonObject arguments);
  // The service's view of this execution ("vezivud_task_status"), a read
  // asked again on a passing fault within one tool call's time.
  QCoro::Task<VezivudMCPResult> askStatus();
  QCoro::Task<> authorizeWorkspaceAction();
  QCoro::Task<QJsonObject> structuredCall(QString name, QJsonObject arguments);
  QJsonObject projectAndRecord(const QString& usedName, const QJsonObject& result, const QJsonObject& definition,
                               const std::optional<QJsonObject>& fileRange);
  QJsonObject recordPlain(const QString& usedName, const QJsonObject& result);
  void afterAwait() const;
  static QCoro::Task<QJsonObject> publish(std::shared_ptr<NativeChatFilePublisher> publisher, QJsonObject arguments);

  const Policy policy_;
  const std::shared_ptr<VezivudToolClient> client_;
  const VezivudMCPAuthority authority_;
  const QString executionID_;
  const QString id_;
  const QString lease_;
  bool retired_ = false;
  bool sealed_ = false;
  bool busy_ = false;
  const std::shared_ptr<VezivudAdmission> admission_;
  const std::shared_ptr<NativeChatFilePublisher> publisher_;
  std::shared_ptr<ModelContextGuard> context_;
  std::optional<NativeSkillLibrary> skills_;
  QMap<QString, QString> skillProofs_;
  std::optional<QString> replyRoot_;
  bool titlePending_ = false;
  bool legacySelectionPending_ = false;
  bool acceptedEnd_ = false;
  std::function<void()> passEnded_;
  std::unique_ptr<NativeWorkspaceTools> workspaceTools_;
  const std::shared_ptr<NativeWorkspaceActivity> workspaceActivity_;
  Clock* clock_ = &Clock::system();
};

}  // namespace sylvarin
