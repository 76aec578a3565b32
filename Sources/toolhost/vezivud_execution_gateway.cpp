/*
 * Answers an agent's JSON-RPC requests for one execution and decides which tool calls may run. A
 * message enters through receive, which admits one request at a time; callTool resolves and
 * validates the tool, and runTool asks the service for the execution's status before it answers
 * locally, acts in the workspace or calls the service. Refusals the agent can act on come back as
 * failed tool results, while an exception out of runTool seals the gateway against further calls.
 * The admission token is shared with the tools and service calls, so revoking it reaches work
 * already under way. Skills, context guard and workspace tools are each set up at most once,
 * between requests. Code that resumes after a co_await must first check that the gateway still
 * exists, then that it is not retired.
 */
#include "toolhost/vezivud_execution_gateway.h"

#include "cloud/json_error.h"
#include "cloud/passing_retry.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "modelrelay/model_context_guard.h"
#include "modelrelay/model_tool_result.h"
#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"
#include "toolhost/native_chat_file_publisher.h"
#include "toolhost/vezivud_argument_rules.h"
#include "workspace/workspace_command_policy.h"
#include "workspace/workspace_locations.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sylvarin {

namespace {

// Shared answer for an unknown method, malformed call parameters and a tool that is not on offer,
// so the agent gets the same words in each case.
const QString unavailable = QStringLiteral("This operation is unavailable to the current assignment.");
const QString busyText = QStringLiteral("Finish the current operation before requesting another.");
// Sent with the initialize answer only once skills are configured, since it tells the agent to
// work from the skill index.
const QString instructionsText = QStringLiteral(
    "The native host owns connection, claims, skill indexing and completion. Start with the supplied metadata index. "
    "Read only applicable full instructions through sylvarin_read_skill. Use sylvarin_reply for ordinary chat "
    "replies. Do not run legacy Codex setup, automatic Tesh selection or polling loops.");

// Plain ASCII ranges, so digits of other scripts do not pass as hexadecimal.
bool isHex(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The 36-character hyphenated form, either letter case.
bool isHyphenatedUuid(const QString& text) {
  if (text.size() != 36) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Hyphens at these four indexes give groups of 8, 4, 4, 4 and 12 digits. Braces or a form
    // without hyphens already fail the length test.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text.at(i) != u'-' : !isHex(text.at(i))) return false;
  }
  return true;
}

// Exactly 64 hexadecimal characters in either letter case. The length test also rejects an empty
// string, for which all_of alone would be true.
bool isLease(const QString& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), isHex);
}

// The shape of an MCP tool result: an isError flag and a content array, here with a single text
// item.
QJsonObject textResult(const QString& text, bool isError) {
  return QJsonObject{{QStringLiteral("isError"), isError},
                     {QStringLiteral("content"),
                      QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                             {QStringLiteral("text"), text}}}}};
}

// A refusal the agent can read and react to. Returning it leaves the pass as it is, whereas
// throwing from runTool makes callTool seal it.
QJsonObject failure(const QString& text) { return textResult(text, true); }

// A sealed pass's reason as the owner reads it: the sentence of the system's
// own error (a tool result too large for the agent, a refused workspace);
// none for the rest, whose outcome simply could not be confirmed.
QString ownerReason(const std::exception_ptr& error) {
  // Rethrowing is how a stored exception is sorted by type. The pointer must not be null; callTool
  // meets this by passing current_exception from inside its handler.
  try {
    std::rethrow_exception(error);
  } catch (const SylvarinError& refusal) {
    return refusal.description();
  } catch (...) {
  }
  return QString();
}

// Skill and contract texts: keys sorted, "/" as it is.
QJsonObject contractResult(const QJsonObject& object) {
  return textResult(VezivudExecutionGateway::jsonText(object), false);
}

// Carries the same object twice, as JSON text and as structuredContent, so a reader of either part
// sees the full outcome.
QJsonObject localSuccess(const QJsonObject& object) {
  QJsonObject result = textResult(VezivudExecutionGateway::escapedJsonText(object), false);
  result.insert(QStringLiteral("structuredContent"), object);
  return result;
}

// A missing, mistyped or empty message counts as none waiting.
bool messageWaiting(const QJsonObject& status) {
  const QJsonValue message = status.value(QLatin1String("message"));
  return message.isString() && !message.toString().isEmpty();
}

// The three states from which an execution does not go on. Here they lead to endPass, while an
// unknown state merely seals.
bool isEndState(const QJsonValue& state) {
  return state.isString() && (state.toString() == QLatin1String("completed") ||
                              state.toString() == QLatin1String("failed") ||
                              state.toString() == QLatin1String("terminated"));
}

// Echoes the id as the JSON value it came in, so a string id stays a string and a number stays a
// number, and the caller can match the answer to its request.
QByteArray reply(const QJsonValue& id, const QJsonObject& result) {
  return QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                   {QStringLiteral("id"), id},
                                   {QStringLiteral("result"), result}})
      .toJson(QJsonDocument::Compact);
}

bool validId(const QJsonValue& id) {
  if (id.isString()) {
    // The bound counts UTF-8 bytes, not characters: 60 letters of two bytes each make 120 and are
    // refused.
    const qsizetype bytes = id.toString().toUtf8().size();
    return bytes >= 1 && bytes <= 100;
  }
  return vezivudInteger(id).has_value();
}

// Clears `busy` on every way out of a request, unless the gateway is gone.
struct BusyScope {
  // Turns null when the gateway is destroyed. The flag below is a reference into that gateway, so
  // writing it without this test could touch freed memory when a suspended request ends late.
  QPointer<VezivudExecutionGateway> gateway;
  bool& flag;
  ~BusyScope() {
    if (gateway) flag = false;
  }
};

}  // namespace

// Compact form without spaces or line breaks. The skill proofs rest on this text being the same
// string that the agent was given.
QString VezivudExecutionGateway::jsonText(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Writes each slash as an escaped one: {"path":"a/b"} becomes {"path":"a\/b"}, which a JSON parser
// reads back as the same value.
QString VezivudExecutionGateway::escapedJsonText(const QJsonObject& object) {
  // A "/" can stand only inside a string of the compact text.
  return jsonText(object).replace(u'/', QLatin1String("\\/"));
}

VezivudExecutionGateway::VezivudExecutionGateway(std::shared_ptr<VezivudToolClient> client,
                                                 VezivudMCPAuthority authority, QString id, QString lease,
                                                 std::shared_ptr<VezivudAdmission> admission,
                                                 std::shared_ptr<NativeChatFilePublisher> publisher, Policy policy,
                                                 QObject* parent)
    : QObject(parent),
      policy_(std::move(policy)),
      client_(std::move(client)),
      authority_(std::move(authority)),
      executionID_(id),
      id_(id),
      lease_(lease),
      admission_(std::move(admission)),
      publisher_(std::move(publisher)),
      workspaceActivity_(std::make_shared<NativeWorkspaceActivity>()) {
  // Tests the client and admission members because their parameters have been moved from, while id
  // and lease were copied and can be tested directly. The publisher may be null; its tool then has
  // no branch to run in.
  if (!isHyphenatedUuid(id) || !isLease(lease) || !client_ || !admission_) throw VezivudMCPError::invalidResponse();
}

VezivudExecutionGateway::~VezivudExecutionGateway() = default;

// Taken afresh for each use, so the offer follows configureSkills and installWorkspaceTools
// without a cached list to refresh.
VezivudToolOffer::State VezivudExecutionGateway::offerState() const {
  return VezivudToolOffer::State{policy_,      skills_.has_value(), legacySelectionPending_, titlePending_,
                                 bool(publisher_), workspaceTools_ != nullptr};
}

// The progressive form is what tools/list shows the agent. The other form is what callTool
// resolves names against and what sylvarin_get_tool reads contracts from.
QList<QJsonObject> VezivudExecutionGateway::modelDefinitions(const QList<QJsonObject>& catalog,
                                                             bool progressive) const {
  return VezivudToolOffer::modelDefinitions(catalog, progressive, offerState());
}

// Binds the shared rules to this execution's own policy, id and lease, so the arguments are judged
// against these and not against values the agent supplies.
bool VezivudExecutionGateway::validArguments(const QString& name, const QJsonObject& arguments,
                                             const QJsonObject& definition) const {
  return VezivudArgumentRules::validArguments(name, arguments, definition, policy_, id_, lease_);
}

bool VezivudExecutionGateway::isBusinessAction(const QString& name, const QJsonObject& arguments) {
  return VezivudArgumentRules::isBusinessAction(name, arguments);
}

bool VezivudExecutionGateway::isFileReadVariant(const QString& name, const QJsonObject& arguments) {
  return VezivudArgumentRules::isFileReadVariant(name, arguments);
}

// Admission is tested first, so a revoked token is reported as a changed account even if the
// gateway is also retired or sealed.
void VezivudExecutionGateway::checkNames() const {
  if (!admission_->isActive()) throw VezivudMCPError::accountChanged();
  if (retired_ || sealed_) throw VezivudMCPError::reconnect();
}

// Checked on both sides of the client call, so a catalog read while admission was being revoked or
// the gateway closed is not handed out.
QList<QJsonObject> VezivudExecutionGateway::checkedCatalog() const {
  checkNames();
  QList<QJsonObject> catalog = client_->catalog(authority_);
  checkNames();
  return catalog;
}

// Service tool names from the full offer, in sorted order. Compare modelToolNames, which gives the
// names the agent is shown, in the order of the offer.
QStringList VezivudExecutionGateway::availableOperationNames() const {
  QStringList names = VezivudToolOffer::serviceNames(modelDefinitions(checkedCatalog(), false));
  std::sort(names.begin(), names.end());
  return names;
}

QStringList VezivudExecutionGateway::modelToolNames() const {
  QStringList names;
  for (const QJsonObject& d : modelDefinitions(checkedCatalog(), true)) {
    // A definition without a string name is passed over, since the agent could not call it.
    const QJsonValue name = d.value(QLatin1String("name"));
    if (name.isString()) names.append(name.toString());
  }
  return names;
}

// ---- life cycle ----

void VezivudExecutionGateway::configureSkills(const QJsonObject& catalog, const QJsonObject& claim,
                                              const QString& root) {
  // Accepted once, and not during a request: a running call may already have judged its skill
  // rules by the earlier state.
  if (busy_ || retired_ || skills_) throw VezivudMCPError::invalidResponse();
  const QJsonObject skillsContext =
      claim.value(QLatin1String("context")).toObject().value(QLatin1String("skills")).toObject();
  const QJsonValue selected = skillsContext.value(QLatin1String("selected"));
  // Built in a local first, so if construction throws, skills_ stays empty and the gateway is not
  // left half configured. A selection that is not an array counts as empty.
  NativeSkillLibrary library(catalog, selected.isArray() ? selected.toArray() : QJsonArray());
  skills_ = std::move(library);
  // Pending when the claim has a routing object and confirmed is not exactly true, so routing with
  // no confirmed member is pending too. Without a routing object nothing is pending, whatever
  // confirmed says. While pending, runTool lets an execution_skills update through.
  legacySelectionPending_ = skillsContext.value(QLatin1String("routing")).isObject() &&
                            skillsContext.value(QLatin1String("confirmed")) != QJsonValue(true);
  replyRoot_ = root;
  const QJsonValue pending = claim.value(QLatin1String("title")).toObject().value(QLatin1String("title_pending"));
  // Only a boolean true counts; a string "true" or the number 1 leaves the title settled.
  titlePending_ = pending.isBool() && pending.toBool();
}

// Takes the guard that records what the agent was shown, and the callback that endPass runs. Set
// once and outside a request, so one call is not recorded partly with and partly without a guard.
void VezivudExecutionGateway::enforceContext(std::shared_ptr<ModelContextGuard> guard,
                                             std::function<void()> passEnded) {
  if (busy_ || retired_ || context_ || !guard) throw VezivudMCPError::invalidResponse();
  context_ = std::move(guard);
  passEnded_ = std::move(passEnded);
}

// The activity object exists from construction and is shared with the workspace tools, so this may
// be called before any tools are installed.
bool VezivudExecutionGateway::interruptWorkspace() { return workspaceActivity_->interrupt(); }

// Stops whatever relies on the token without marking the gateway retired or sealed; those flags
// are left to retire, endPass and seal.
void VezivudExecutionGateway::revokeAdmission() { admission_->revoke(); }

QCoro::Task<> VezivudExecutionGateway::retire() {
  // Set before the first suspension, so a call that resumes during the wait finds it in afterAwait
  // and stops. Revoking and interrupting come next because the wait below could otherwise last as
  // long as the running command.
  retired_ = true;
  admission_->revoke();
  workspaceActivity_->interrupt();
  if (workspaceTools_) {
    // Waits for a running command to settle; nothing of the gateway is
    // touched afterwards.
    QCoro::Task<> retiring = workspaceTools_->retire();
    co_await std::move(retiring);
  }
}

void VezivudExecutionGateway::endPass() {
  // Makes ending idempotent: a second accepted end neither closes the context again nor repeats
  // the callback.
  if (acceptedEnd_) return;
  acceptedEnd_ = true;
  sealed_ = true;
  admission_->revoke();
  if (context_) context_->close();
  // Last on purpose: a callback that looks back at the gateway finds it sealed, its token revoked
  // and its context closed.
  if (passEnded_) passEnded_();
}

// Closes the gateway after an error. Unlike endPass it does not mark an accepted end or run the
// callback, since the outcome is not confirmed. The reason is empty where ownerReason had no
// sentence for the owner.
void VezivudExecutionGateway::seal(const QString& reason) {
  sealed_ = true;
  admission_->revoke();
  if (context_) context_->rejectToolSource(reason);
}

// Reads a member, so a coroutine must first know the gateway still exists. It tests retirement
// alone; a sealed gateway passes here.
void VezivudExecutionGateway::afterAwait() const {
  if (retired_) throw VezivudMCPError::accountChanged();
}

// ---- workspace actions ----

void VezivudExecutionGateway::installWorkspaceTools(const QString& workspace, const QString& root,
                                                    const QString& node, const QString& launcher,
                                                    const QStringList& protectedLocations,
                                                    const QStringList& readOnly, Approve approve) {
  // Under another policy this quietly installs nothing. workspaceTools_ stays null, and offerState
  // reports it that way.
  if (!policy_.isStandard()) return;
  if (busy_ || retired_ || workspaceTools_) throw VezivudMCPError::invalidResponse();

  QPointer<VezivudExecutionGateway> self(this);
  NativeWorkspaceTools::Authorize authorize = [self]() -> QCoro::Task<> {
    // The tools never keep the gateway alive; once it is gone, nothing of
    // this execution may act.
    if (!self) throw VezivudMCPError::accountChanged();
    // Hands back the member's task and is not a coroutine itself, so self is read at once and not
    // after a suspension.
    return self->authorizeWorkspaceAction();
  };
  // Held in a local until the checks below have passed. A throw on the way destroys it and leaves
  // workspaceTools_ null, so no half-checked tools are offered. Admission and activity are shared,
  // which lets retire stop a running command.
  auto tools = std::make_unique<NativeWorkspaceTools>(workspace, root, node, launcher, protectedLocations, readOnly,
                                                      admission_, std::move(approve), std::move(authorize),
                                                      workspaceActivity_);
  // Built for its construction alone: if that throws for these locations, the installation ends
  // here and not at the agent's first command.
  const WorkspaceCommandPolicy check(tools->workspace(), tools->workspace() + QStringLiteral("/.sylvarin-local-check"),
                                     node, protectedLocations, readOnly);
  Q_UNUSED(check);

  // Both sides with links resolved the same way: the tools hold the receipt
  // root resolved, and a location given as written would never contain it
  // where the data folder is reached through a link.
  const QString resolvedRoot = tools->root();
  // The receipt root must lie at or below a protected location. With an empty list nothing matches
  // and the installation is refused.
  bool placed = false;
  for (const QString& given : protectedLocations) {
    const QString location = WorkspaceLocations::resolve(given);
    // The added slash keeps the match on whole folder names: for /data/app, the root
    // /data/app/receipts matches but /data/app2 does not.
    if (resolvedRoot == location || resolvedRoot.startsWith(location + u'/')) {
      placed = true;
      break;
    }
  }
  if (!placed) throw VozaError::invalidConnection();
  // Missing folders are made owner-only; an existing one is judged as it is.
  {
    const GuiThreadDisk::Allowance allowed("the workspace folder exists before its tools are offered to the agent");
    makePrivateDirectories(resolvedRoot);
  }
  // lstat does not follow a link, so a link standing at the root itself is refused as not a
  // directory. The folder must belong to the current user and give group and others no rights:
  // mode 0700 passes, while 0750 leaves 050 under the mask 077 and is refused.
  struct stat status {};
  if (::lstat(QFile::encodeName(resolvedRoot).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::getuid() || (status.st_mode & 077) != 0)
    throw VozaError::invalidConnection();
  // From here on offerState reports workspace tools, and runTool can route calls to them.
  workspaceTools_ = std::move(tools);
}

// Handed to the workspace tools as their authorize step. It asks the service again although
// runTool has just done so, because the owner may have stopped the work or written a message in
// between.
QCoro::Task<> VezivudExecutionGateway::authorizeWorkspaceAction() {
  if (!admission_->withLock([](bool active) { return active; })) throw VezivudMCPError::accountChanged();
  if (retired_ || sealed_) throw VezivudMCPError::reconnect();
  QPointer<VezivudExecutionGateway> self(this);
  // Copied into the coroutine so the token can still be tested after the wait, even if the gateway
  // has been destroyed by then.
  std::shared_ptr<VezivudAdmission> admission = admission_;
  QCoro::Task<VezivudMCPResult> calling = askStatus();
  const VezivudMCPResult result = co_await std::move(calling);
  const QJsonObject status = result.structured();
  // Tested before self, so a revoked token is reported as a changed account and not as a lost
  // connection.
  if (!admission->withLock([](bool active) { return active; })) throw VezivudMCPError::accountChanged();
  if (!self || self->retired_ || self->sealed_ || status.isEmpty()) throw VezivudMCPError::reconnect();
  // Stricter than runTool, which still lets a stopping execution read its status or complete as
  // terminated; a workspace action needs the state running.
  if (status.value(QLatin1String("state")) != QJsonValue(QStringLiteral("running"))) throw VezivudMCPError::reconnect();
  if (messageWaiting(status)) throw VezivudMCPError::reconnect();
}

// ---- the JSON-RPC layer ----

QCoro::Task<std::optional<QByteArray>> VezivudExecutionGateway::receive(QByteArray message) {
  // The size is tested before parsing, so an oversized message costs no parse. Faults found before
  // the id is known to be valid are thrown, as there is no id yet to answer under.
  if (retired_ || message.size() > maximumMessageBytes) throw VezivudMCPError::invalidResponse();
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(message, &parseError);
  if (parseError.error != QJsonParseError::NoError) throw JsonError(parseError.errorString());
  if (!document.isObject()) throw VezivudMCPError::invalidResponse();
  const QJsonObject request = document.object();
  if (request.value(QLatin1String("jsonrpc")) != QJsonValue(QStringLiteral("2.0"))) {
    throw VezivudMCPError::invalidResponse();
  }
  const QJsonValue methodValue = request.value(QLatin1String("method"));
  if (!methodValue.isString()) throw VezivudMCPError::invalidResponse();
  const QString method = methodValue.toString();

  // A message without an id is a notification and gets no answer. These two are accepted without
  // any effect, so a cancelled notice does not stop a running call; any other method without an id
  // is an error.
  if (!request.contains(QLatin1String("id"))) {
    if (method == QLatin1String("notifications/initialized") || method == QLatin1String("notifications/cancelled"))
      co_return std::nullopt;
    throw VezivudMCPError::invalidResponse();
  }
  const QJsonValue id = request.value(QLatin1String("id"));
  if (!validId(id)) throw VezivudMCPError::invalidResponse();

  // Must come before the scope below is made. Otherwise a refused second request would clear the
  // flag of the one still running and let a third in beside it. Even a ping is refused while a
  // call runs.
  if (busy_) co_return reply(id, failure(busyText));
  busy_ = true;
  QPointer<VezivudExecutionGateway> self(this);
  const BusyScope scope{self, busy_};

  // Read once per request, so the offer and the definition a call is checked against come from the
  // same catalog.
  const VezivudToolClient::ModelMetadata metadata = client_->modelMetadata(authority_);
  if (retired_) throw VezivudMCPError::accountChanged();

  if (method == QLatin1String("initialize")) {
    // A sealed gateway does not open a new session, though the branches for ping and tools/list
    // below make no such test.
    if (sealed_) throw VezivudMCPError::reconnect();
    QJsonObject result = metadata.initialization;
    // Replaces the capabilities and server name from the client's initialization, so the agent
    // sees this host and its tools capability. Other members pass through unchanged.
    result.insert(QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}});
    result.insert(QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("sylvarin-native-varrow")},
                                                            {QStringLiteral("version"), QStringLiteral("0.2.0")}});
    if (skills_) result.insert(QStringLiteral("instructions"), instructionsText);
    co_return reply(id, result);
  }
  if (method == QLatin1String("ping")) co_return reply(id, QJsonObject());
  if (method == QLatin1String("tools/list")) {
    QJsonArray tools;
    for (const QJsonObject& d : modelDefinitions(metadata.tools, true)) tools.append(d);
    co_return reply(id, QJsonObject{{QStringLiteral("tools"), tools}});
  }
  if (method == QLatin1String("tools/call")) {
    const QJsonValue params = request.value(QLatin1String("params"));
    // Parameters that are not an object become an empty one, which callTool refuses for lack of a
    // name. If callTool throws, no reply is built and the error goes to whoever called receive.
    QCoro::Task<QJsonObject> calling = callTool(params.isObject() ? params.toObject() : QJsonObject(), metadata.tools);
    const QJsonObject result = co_await std::move(calling);
    co_return reply(id, result);
  }
  // An unknown method is answered as a failed tool result, not as a JSON-RPC error member.
  co_return reply(id, failure(unavailable));
}

// ---- tool calls ----

QCoro::Task<QJsonObject> VezivudExecutionGateway::callTool(QJsonObject params, QList<QJsonObject> catalog) {
  const QJsonValue nameValue = params.value(QLatin1String("name"));
  const QJsonValue argumentsValue = params.value(QLatin1String("arguments"));
  if (!nameValue.isString() || !argumentsValue.isObject()) co_return failure(unavailable);
  // Kept apart from name, which the unwrapping below may change: the context guard records a
  // result under the tool the agent actually called.
  const QString usedName = nameValue.toString();
  QString name = usedName;
  QJsonObject arguments = argumentsValue.toObject();

  // The full offer, so a service tool left out of the progressive list can still be resolved here.
  const QList<QJsonObject> offer = modelDefinitions(catalog, false);

  // Unwraps the generic caller into the service tool it names, after which the call meets the same
  // checks as a direct one. The inner name must start with vezivud_, so the wrapper cannot hold
  // itself or another host tool.
  if (skills_ && policy_.isStandard() && name == QLatin1String("sylvarin_call_tool")) {
    const QJsonValue inner = arguments.value(QLatin1String("name"));
    const QJsonValue innerArguments = arguments.value(QLatin1String("arguments"));
    if (arguments.size() != 2 || !inner.isString() || !inner.toString().startsWith(QLatin1String("vezivud_")) ||
        !innerArguments.isObject())
      co_return failure(QStringLiteral("Use an actual Vezivud tool name and its complete arguments."));
    name = inner.toString();
    arguments = innerArguments.toObject();
    // The agent never handles the lease of its own task updates.
    if (name == QLatin1String("vezivud_update_task") &&
        arguments.value(QLatin1String("task_id")) == QJsonValue(id_)) {
      const QJsonValue dataValue = arguments.value(QLatin1String("data"));
      if (dataValue.isObject() && dataValue.toObject().size() == 1) {
        QJsonObject data = dataValue.toObject();
        const QString member = data.begin().key();
        const QJsonValue value = data.begin().value();
        // Fills in the lease for an update such as {"execution_result":{...}} on this execution. A
        // lease the agent did supply is left as it is, for validArguments to judge.
        if ((member == QLatin1String("execution_title") || member == QLatin1String("execution_question") ||
             member == QLatin1String("execution_result")) &&
            value.isObject() && !value.toObject().contains(QLatin1String("lease"))) {
          QJsonObject completed = value.toObject();
          completed.insert(QStringLiteral("lease"), lease_);
          // Nested JSON objects are read out as copies, so the change must be written back at each
          // level: lease into the member, member into data, data into arguments.
          data.insert(member, completed);
          arguments.insert(QStringLiteral("data"), data);
        }
      }
    }
  }

  // An empty definition means the tool is not on offer. This comes before the sealed test, so an
  // unknown name gets the same answer whether or not the pass has ended.
  const QJsonObject definition = VezivudToolOffer::definitionNamed(offer, name);
  if (definition.isEmpty()) co_return failure(unavailable);
  // Answered in words and not thrown, so an agent that tries again after an end is told to stop
  // while the reply channel keeps working.
  if (sealed_) co_return failure(QStringLiteral("This pass has ended. Do not start or replay another action."));
  if (!validArguments(name, arguments, definition))
    co_return failure(QStringLiteral("Use only the current assignment and its accepted lease."));

  QPointer<VezivudExecutionGateway> self(this);
  try {
    QCoro::Task<QJsonObject> running = runTool(name, usedName, arguments, definition, offer);
    QJsonObject result = co_await std::move(running);
    co_return result;
  } catch (...) {
    // After an error it is unclear whether the action took effect, so the gateway closes to keep
    // the agent from repeating it. The error then goes on unchanged.
    if (self) self->seal(ownerReason(std::current_exception()));
    throw;
  }
}

QCoro::Task<VezivudMCPResult> VezivudExecutionGateway::askStatus() {
  // Read-only, so asking again is safe: four times in all, 1, 2 and 4 s
  // apart, which even with every attempt timing out stays well inside the
  // agent's time for one tool call. A refusal in words is the answer. Not a
  // coroutine: the attempt's captures are made outside one.
  QPointer<VezivudExecutionGateway> self(this);
  const std::shared_ptr<VezivudAdmission> admission = admission_;
  const std::shared_ptr<VezivudToolClient> client = client_;
  const VezivudMCPAuthority authority = authority_;
  const QJsonObject arguments{{QStringLiteral("id"), id_}, {QStringLiteral("lease"), lease_}};
  // Captures copies and shared pointers, not the gateway, so an attempt still waiting for its
  // answer does not depend on the gateway being alive.
  auto attempt = [client, arguments, authority, admission] {
    return client->tool(QStringLiteral("vezivud_task_status"), arguments, authority, admission);
  };
  RetryRoad road;
  // Ends the retries once the gateway is gone or retired or the token is revoked; the abandoned
  // handler then reports that as a changed account.
  road.wanted = [self, admission] { return self && !self->retired_ && admission->isActive(); };
  road.abandoned = [] { throw VezivudMCPError::accountChanged(); };
  return retryPassingFaults(std::move(attempt), clock_, RetryBound::times(4), std::move(road));
}

QCoro::Task<QJsonObject> VezivudExecutionGateway::structuredCall(QString name, QJsonObject arguments) {
  QPointer<VezivudExecutionGateway> self(this);
  QCoro::Task<VezivudMCPResult> calling = client_->tool(name, arguments, authority_, admission_);
  const VezivudMCPResult result = co_await std::move(calling);
  // The result is dropped when the gateway went away during the call, as nothing is left to act on
  // it.
  if (!self) throw VezivudMCPError::accountChanged();
  co_return result.structured();
}

QJsonObject VezivudExecutionGateway::projectAndRecord(const QString& usedName, const QJsonObject& result,
                                                      const QJsonObject& definition,
                                                      const std::optional<QJsonObject>& fileRange) {
  // The guard is told of the projected result, the same object that is returned, so its record
  // matches what the agent receives.
  const QJsonObject projected = ModelToolResult::project(result, definition);
  if (context_) context_->noteTool(usedName, projected, fileRange);
  return projected;
}

// For skill and contract texts, which are recorded without projection. A skill's proof is matched
// against its exact text later.
QJsonObject VezivudExecutionGateway::recordPlain(const QString& usedName, const QJsonObject& result) {
  if (context_) context_->noteTool(usedName, result, std::nullopt);
  return result;
}

QCoro::Task<QJsonObject> VezivudExecutionGateway::runTool(QString name, QString usedName, QJsonObject arguments,
                                                          QJsonObject definition, QList<QJsonObject> offer) {
  QPointer<VezivudExecutionGateway> self(this);
  // To be called right after each wait, before any member is read; afterAwait alone would already
  // touch a destroyed object.
  auto guardSelf = [&self] {
    if (!self) throw VezivudMCPError::accountChanged();
  };
  const QJsonObject statusArguments{{QStringLiteral("id"), id_}, {QStringLiteral("lease"), lease_}};

  // C7: the service's view of the execution, for every call.
  QCoro::Task<VezivudMCPResult> statusCall = askStatus();
  const VezivudMCPResult statusResult = co_await std::move(statusCall);
  guardSelf();
  // Not const, because acknowledging an owner message below replaces it with a newer status.
  QJsonObject status = statusResult.structured();
  afterAwait();

  // C9: only a running (or stopping) execution acts.
  const QJsonValue state = status.value(QLatin1String("state"));
  const QString stateText = state.isString() ? state.toString() : QString();
  // A missing or mistyped state gives an empty text and so counts as not active.
  if (stateText != QLatin1String("running") && stateText != QLatin1String("stopping")) {
    if (isEndState(state)) {
      endPass();
    } else {
      // The service did not report a final state, so further calls are refused but the end
      // callback does not run.
      sealed_ = true;
    }
    co_return failure(QStringLiteral("The assignment is no longer active. Do not replay its actions."));
  }
  if (stateText == QLatin1String("stopping")) {
    // While stopping, the agent may still read the status or complete the task as terminated;
    // other calls are refused, including a completion with a different state.
    const bool terminating = name == QLatin1String("vezivud_complete_task") &&
                             arguments.value(QLatin1String("state")) == QJsonValue(QStringLiteral("terminated"));
    if (name != QLatin1String("vezivud_task_status") && !terminating)
      co_return failure(QStringLiteral("The owner stopped this assignment. Start no further action."));
  }

  // C10: an owner message waiting to be read comes first.
  const bool exemptRead = name == QLatin1String("vezivud_task_status") ||
                          name == QLatin1String("vezivud_read_chat_file") || isFileReadVariant(name, arguments);
  if (messageWaiting(status)) {
    const QJsonValue messageId = status.value(QLatin1String("message_id"));
    const QJsonValue files = status.value(QLatin1String("files"));
    bool filesValid = files.isUndefined() || files.isArray();
    // One entry that is not an object spoils the list. Absent files are fine, as the loop then
    // runs over an empty array.
    for (const QJsonValue& file : files.toArray()) filesValid = filesValid && file.isObject();
    if (!messageId.isString() || messageId.toString().isEmpty() || !filesValid)
      throw VezivudMCPError::invalidResponse();
    const QString ownerMessage = messageId.toString();
    if (context_) {
      context_->noteOwnerInstruction(ownerMessage, status.value(QLatin1String("message")).toString(),
                                     files.isArray() ? files.toArray() : QJsonArray());
    }
    // Refers to the message now waiting. Without a context guard nothing counts as verified, so
    // the host does not acknowledge on its own.
    const bool verified = context_ && context_->ownerInstructionWasVerified(ownerMessage);
    if (context_ && skills_ && verified && !exemptRead) {
      QJsonObject ack = statusArguments;
      ack.insert(QStringLiteral("ack_message_id"), ownerMessage);
      // Copied because the check after the wait comes before guardSelf and must work without the
      // gateway.
      std::shared_ptr<VezivudAdmission> admission = admission_;
      QCoro::Task<QJsonObject> acknowledging = structuredCall(QStringLiteral("vezivud_task_status"), ack);
      const QJsonObject acknowledged = co_await std::move(acknowledging);
      admission->check();
      guardSelf();
      afterAwait();
      // The acknowledgement has to leave the execution running with no message waiting. If a
      // second message or a stop arrived meanwhile, the error seals the gateway before the agent's
      // call is carried out.
      if (acknowledged.value(QLatin1String("state")) != QJsonValue(QStringLiteral("running")) ||
          messageWaiting(acknowledged))
        throw VezivudMCPError::invalidResponse();
      status = acknowledged;
    } else if (!(exemptRead && (!arguments.contains(QLatin1String("ack_message_id")) || verified))) {
      // Reached instead of running the tool, unless an exempt read carries no acknowledgement or
      // the waiting message is verified. A chat file can thus be read first, while acknowledging
      // an unverified message just shows the message again. The result is marked as an error so
      // the agent does not take its call as done.
      const QJsonObject pending{
          {QStringLiteral("pending_owner_instruction"), status},
          {QStringLiteral("next_action"),
           QStringLiteral("Read this complete owner instruction and its files, then acknowledge its message_id before "
                          "continuing.")}};
      QJsonObject result = textResult(escapedJsonText(pending), true);
      result.insert(QStringLiteral("structuredContent"), pending);
      co_return projectAndRecord(usedName, result, definition, std::nullopt);
    }
  }

  // C11: the host's own tools, and the skill rules for everything else.
  if (skills_) {
    if (name == QLatin1String("sylvarin_get_tool")) {
      const QJsonValue wanted = arguments.value(QLatin1String("name"));
      if (wanted.isString() && wanted.toString().startsWith(QLatin1String("vezivud_"))) {
        const QJsonObject contract = VezivudToolOffer::definitionNamed(offer, wanted.toString());
        // Looked up in the full offer, so the agent can fetch the contract of a tool that
        // tools/list may not show.
        if (!contract.isEmpty()) co_return recordPlain(usedName, contractResult(contract));
      }
      co_return failure(QStringLiteral("Use an available exact Vezivud tool name: ") +
                        VezivudToolOffer::serviceNames(offer).join(QStringLiteral(", ")));
    }
    if (name == QLatin1String("sylvarin_list_skills")) co_return recordPlain(usedName, contractResult(skills_->index()));
    if (name == QLatin1String("sylvarin_read_skill")) {
      const QJsonValue skillId = arguments.value(QLatin1String("skill_id"));
      const std::optional<QJsonObject> row =
          skillId.isString() ? skills_->read(skillId.toString()) : std::optional<QJsonObject>();
      if (!row) co_return failure(QStringLiteral("Choose an actual skill_id from the supplied index."));
      QJsonObject body = *row;
      body.insert(QStringLiteral("referenced_tools"), NativeSkillLibrary::referencedTools(*row, offer));
      const QJsonObject result = recordPlain(usedName, contractResult(body));
      // Keeps the exact text the agent was given, referenced tools included. The business-work
      // check below asks the guard about this same string; reading the skill again replaces the
      // proof.
      skillProofs_.insert(skillId.toString(),
                          result.value(QLatin1String("content")).toArray().first().toObject().value(QLatin1String("text")).toString());
      co_return result;
    }
    if (name == QLatin1String("sylvarin_reply")) {
      std::shared_ptr<VezivudAdmission> admission = admission_;
      std::optional<QString> inputError;
      QJsonObject saved;
      try {
        QCoro::Task<QJsonObject> saving = saveReply(arguments, status);
        saved = co_await std::move(saving);
      } catch (const NativeWorkspaceInputError& error) {
        inputError = error.message();
      }
      guardSelf();
      if (inputError) {
        // Refused before its receipt: nothing was saved, the pass goes on.
        admission->check();
        afterAwait();
        co_return projectAndRecord(usedName, failure(*inputError), definition, std::nullopt);
      }
      // A gateway retired while the reply was saved neither ends its pass nor
      // answers success: the executor settles what the service now holds.
      afterAwait();
      // A saved reply ends the pass. It is returned without being recorded, since endPass has
      // already closed the context.
      endPass();
      co_return saved;
    }
    // Applies when the claim had no routing or its routing was confirmed; while a selection is
    // pending, such an update goes on to the service.
    if (!legacySelectionPending_ && name == QLatin1String("vezivud_update_task") &&
        arguments.value(QLatin1String("data")).toObject().contains(QLatin1String("execution_skills")))
      co_return failure(QStringLiteral(
          "Select applicable instructions from the metadata index and read them through sylvarin_read_skill. "
          "Automatic routing is not used by this native host."));
    if (isBusinessAction(name, arguments)) {
      QStringList unread;
      for (const QString& skill : skills_->required()) {
        const auto proof = skillProofs_.constFind(skill);
        // Having been sent is not enough: the guard must also confirm the text under that tool's
        // name. Without a guard each required skill counts as unread. With two required and one
        // confirmed, the answer names just the other.
        const bool read = proof != skillProofs_.cend() && context_ &&
                          context_->toolSourceWasVerified(QStringLiteral("sylvarin_read_skill"), *proof);
        if (!read) unread.append(skill);
      }
      if (!unread.isEmpty())
        co_return failure(QStringLiteral("Read and apply these full instruction bodies before business work: ") +
                          unread.join(QStringLiteral(", ")) +
                          QStringLiteral(". Read further applicable skills from the index as needed."));
    }
  }

  // C12: a plain status read is answered from the check already made.
  if (name == QLatin1String("vezivud_task_status") && !arguments.contains(QLatin1String("ack_message_id")))
    co_return projectAndRecord(usedName, statusResult.result, definition, std::nullopt);

  // C13: the workspace tools.
  if (workspaceTools_ && NativeWorkspaceTools::names().contains(name)) {
    std::shared_ptr<VezivudAdmission> admission = admission_;
    std::optional<QString> inputError;
    QJsonObject outcome;
    try {
      QCoro::Task<QJsonObject> calling = workspaceTools_->call(name, arguments);
      outcome = co_await std::move(calling);
    } catch (const NativeWorkspaceInputError& error) {
      // The message is carried out of the handler so the gateway and token can be checked before
      // anything is recorded.
      inputError = error.message();
    }
    guardSelf();
    if (inputError) {
      admission->check();
      afterAwait();
      co_return projectAndRecord(usedName, failure(*inputError), definition, std::nullopt);
    }
    afterAwait();
    const QJsonObject projected = projectAndRecord(usedName, localSuccess(outcome), definition, std::nullopt);
    // Comes after the result has been recorded, so the agent still receives it. The pass then
    // takes no further action, but this is not an accepted end: the context stays open and the
    // callback does not run.
    if (outcome.value(QLatin1String("review_required")) == QJsonValue(true)) {
      sealed_ = true;
      admission_->revoke();
    }
    co_return projected;
  }

  // C14: publishing a workspace file into the chat.
  if (name == QLatin1String("sylvarin_publish_chat_file") && publisher_) {
    std::shared_ptr<VezivudAdmission> admission = admission_;
    // A copy of its own keeps the publisher alive through the wait, even if the gateway is
    // destroyed meanwhile.
    std::shared_ptr<NativeChatFilePublisher> publisher = publisher_;
    std::optional<QString> inputError;
    QJsonObject published;
    try {
      QCoro::Task<QJsonObject> publishing = publish(publisher, arguments);
      published = co_await std::move(publishing);
    } catch (const NativeWorkspaceInputError& error) {
      inputError = error.message();
    }
    guardSelf();
    if (inputError) {
      admission->check();
      afterAwait();
      co_return projectAndRecord(usedName, failure(*inputError), definition, std::nullopt);
    }
    afterAwait();
    co_return projectAndRecord(usedName, localSuccess(published), definition, std::nullopt);
  }

  // C15: a service tool.
  QCoro::Task<VezivudMCPResult> calling = client_->tool(name, arguments, authority_, admission_);
  const VezivudMCPResult cloud = co_await std::move(calling);
  guardSelf();
  afterAwait();
  // Only a literal true marks failure. A failed result skips the ending checks below and goes back
  // to the agent, so the pass continues.
  const bool failed = cloud.result.value(QLatin1String("isError")) == QJsonValue(true);
  std::optional<QJsonObject> content;
  if (!failed) {
    // Structured content that cannot be read is tolerated at this point: the ending checks, which
    // need its members, are skipped.
    try {
      content = cloud.structured();
    } catch (const VezivudMCPError&) {
    }
  }
  if (content) {
    const QJsonObject data = arguments.value(QLatin1String("data")).toObject();
    // Besides completing the task, handing in a result or putting a question through a task update
    // also ends the pass.
    const bool ending = name == QLatin1String("vezivud_complete_task") ||
                        (name == QLatin1String("vezivud_update_task") &&
                         (data.contains(QLatin1String("execution_result")) ||
                          data.contains(QLatin1String("execution_question"))));
    const bool deferred = content->value(QLatin1String("deferred")) == QJsonValue(true);
    if (ending) {
      // An ending needs proof from the service: saved is true, a final state, or deferred. Without
      // one the error seals the gateway, so the agent cannot submit the ending again.
      const bool confirmed = content->value(QLatin1String("saved")) == QJsonValue(true) ||
                             isEndState(content->value(QLatin1String("state"))) || deferred;
      if (!confirmed) throw VezivudMCPError::invalidResponse();
      endPass();
      co_return cloud.result;
    }
    // Deferred ends the pass for any service tool. The status case concerns a read that carried an
    // acknowledgement, because a plain one was answered earlier without this call.
    if (deferred || (name == QLatin1String("vezivud_task_status") && isEndState(content->value(QLatin1String("state"))))) {
      endPass();
      co_return cloud.result;
    }
  }
  // File reads pass their structured content to the guard along with the result. It is read
  // outside the try above, so a successful read whose content cannot be parsed throws here and
  // seals the gateway.
  std::optional<QJsonObject> fileRange;
  if (!failed && (name == QLatin1String("vezivud_read_chat_file") || isFileReadVariant(name, arguments)))
    fileRange = cloud.structured();
  co_return projectAndRecord(usedName, cloud.result, definition, fileRange);
}

}  // namespace sylvarin
