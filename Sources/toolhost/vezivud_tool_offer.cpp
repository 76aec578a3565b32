/*
 * Decides which tools the model is offered: service definitions from the catalog are filtered,
 * then definitions the host serves itself are added. A catalog entry must pass allowed() and
 * allowedByPolicy() before modelDefinitions() copies it; the State flags then choose which host
 * definitions join and which service ones are taken out again. definitionNamed() and
 * serviceNames() look things up in such a list. The fixed sets and host definitions are function
 * statics, built on first use and returned by reference; the rest is computed from the arguments.
 */
#include "toolhost/vezivud_tool_offer.h"

#include "workspace/native_workspace_tools.h"

#include <algorithm>

namespace sylvarin::VezivudToolOffer {

namespace {

// The "sylvarin_" prefix matters: the progressive offer keeps a definition by that prefix alone,
// so a host tool named without it would drop out there.
const QString replyName = QStringLiteral("sylvarin_reply");
const QString listSkillsName = QStringLiteral("sylvarin_list_skills");
const QString readSkillName = QStringLiteral("sylvarin_read_skill");
const QString getToolName = QStringLiteral("sylvarin_get_tool");
const QString callToolName = QStringLiteral("sylvarin_call_tool");
const QString publishName = QStringLiteral("sylvarin_publish_chat_file");

QJsonObject stringProperty() { return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}; }

// Builds one host tool in the same shape as a catalog entry, so both kinds can sit in one list.
// The schema is closed: an argument outside the given properties does not conform to it.
QJsonObject definition(const QString& name, const QString& description, const QJsonObject& properties,
                       const QStringList& required, const QJsonObject& annotations) {
  QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")},
                     {QStringLiteral("properties"), properties},
                     {QStringLiteral("additionalProperties"), false}};
  // With nothing required the key is left out altogether, as for sylvarin_list_skills, instead of
  // holding an empty array.
  if (!required.isEmpty()) schema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
  return QJsonObject{{QStringLiteral("name"), name},
                     {QStringLiteral("description"), description},
                     {QStringLiteral("inputSchema"), schema},
                     {QStringLiteral("annotations"), annotations}};
}

// A missing or non-string name gives an empty string, which is in none of the name sets here and
// has neither prefix, so callers need no separate check.
QString nameOf(const QJsonObject& definition) {
  const QJsonValue name = definition.value(QLatin1String("name"));
  return name.isString() ? name.toString() : QString();
}

}  // namespace

// allowed() consults this before it looks at scopes or policy, so no later rule can bring one of
// these names back. Matching is by exact, case-sensitive name.
const QSet<QString>& hostOnly() {
  static const QSet<QString> set{
      QStringLiteral("vezivud_claim_task"),         QStringLiteral("vezivud_register_worker"),
      QStringLiteral("vezivud_create_execution"),   QStringLiteral("vezivud_control_execution"),
      QStringLiteral("vezivud_delete_chat"),        QStringLiteral("vezivud_prepare_chat_file")};
  return set;
}

// Being listed here waives only the read-only test of allowedByPolicy(); allowed() has run by then
// and can still refuse the tool. vezivud_get_skills and vezivud_prepare_skills are also in
// legacySkillTools(), so a configured skill library can withdraw them even so.
const QSet<QString>& executionOperations() {
  static const QSet<QString> set{
      QStringLiteral("vezivud_profile"),         QStringLiteral("vezivud_get_skills"),
      QStringLiteral("vezivud_task_status"),     QStringLiteral("vezivud_prepare_skills"),
      QStringLiteral("vezivud_report_progress"), QStringLiteral("vezivud_complete_task"),
      QStringLiteral("vezivud_update_task")};
  return set;
}

const QSet<QString>& legacySkillTools() {
  static const QSet<QString> set{QStringLiteral("vezivud_get_skills"), QStringLiteral("vezivud_list_skills"),
                                 QStringLiteral("vezivud_read_skill"), QStringLiteral("vezivud_prepare_skills")};
  return set;
}

// The list does not depend on State: it holds the publish tool's name even when the current offer
// has no publisher. The order is skill tools, lazy tools, reply, publish, then the workspace
// names.
const QStringList& nativeToolNames() {
  static const QStringList names = [] {
    QStringList out;
    for (const QJsonObject& d : skillDefinitions()) out.append(nameOf(d));
    for (const QJsonObject& d : lazyToolDefinitions()) out.append(nameOf(d));
    out.append(replyName);
    out.append(publishName);
    QStringList workspace = NativeWorkspaceTools::names().values();
    // Sorting keeps the result the same between runs whatever order names() yields.
    std::sort(workspace.begin(), workspace.end());
    out.append(workspace);
    return out;
  }();
  return names;
}

bool allowed(const QJsonObject& definition) {
  const QJsonValue name = definition.value(QLatin1String("name"));
  if (!name.isString()) return false;
  if (hostOnly().contains(name.toString())) return false;
  // One "vezivud:execute" scope in any of the schemes is enough to mark the tool. A definition
  // without securitySchemes reads as an empty array, so it counts as not execute-scoped and is
  // allowed.
  bool executeScoped = false;
  for (const QJsonValue& scheme : definition.value(QLatin1String("securitySchemes")).toArray()) {
    for (const QJsonValue& scope : scheme.toObject().value(QLatin1String("scopes")).toArray()) {
      if (scope.isString() && scope.toString() == QLatin1String("vezivud:execute")) executeScoped = true;
    }
  }
  if (!executeScoped) return true;
  bool id = false;
  bool lease = false;
  // A missing inputSchema or required list also reads as empty, which refuses an execute-scoped
  // tool. For example, required ["id"] is refused, while ["lease", "note", "id"] passes, since
  // order and extra members do not matter.
  const QJsonArray required =
      definition.value(QLatin1String("inputSchema")).toObject().value(QLatin1String("required")).toArray();
  for (const QJsonValue& member : required) {
    if (member == QJsonValue(QStringLiteral("id"))) id = true;
    if (member == QJsonValue(QStringLiteral("lease"))) lease = true;
  }
  return id && lease;
}

bool allowedByPolicy(const QJsonObject& definition, const VezivudExecutionPolicy& policy) {
  if (!allowed(definition)) return false;
  if (policy.isStandard()) return true;
  if (executionOperations().contains(nameOf(definition))) return true;
  // Outside the standard policy a tool must declare itself read-only with the JSON value true; a
  // missing hint or the string "true" does not count.
  const QJsonValue annotations = definition.value(QLatin1String("annotations"));
  return annotations.isObject() && annotations.toObject().value(QLatin1String("readOnlyHint")) == QJsonValue(true);
}

// The limits of 12000, 64 and 500 are the ones VezivudExecutionGateway::saveReply enforces, so
// change both places together. The title stays among the properties when none is pending, so a
// model may still send one, but only a pending title makes it required.
QJsonObject replyDefinition(bool titlePending) {
  QJsonObject result = stringProperty();
  result.insert(QStringLiteral("minLength"), 1);
  result.insert(QStringLiteral("maxLength"), 12000);
  QJsonObject title = stringProperty();
  title.insert(QStringLiteral("minLength"), 1);
  title.insert(QStringLiteral("maxLength"), 64);
  QJsonObject suggested = stringProperty();
  suggested.insert(QStringLiteral("maxLength"), 500);
  return definition(
      replyName,
      QStringLiteral("Save the actual reply in this conversation and end the pass. The host uses the current lease, "
                     "checks Stop, acknowledges only a fully verified pending owner message and saves an optional "
                     "initial title. No CRM/mail/schedule action. For a greeting or ordinary chat, call this directly "
                     "without skill preparation or status/title round trips. Provide a short semantic title when "
                     "required. Do not claim actions that have not actually succeeded."),
      QJsonObject{{QStringLiteral("result"), result},
                  {QStringLiteral("title"), title},
                  {QStringLiteral("suggested_message"), suggested}},
      titlePending ? QStringList{QStringLiteral("result"), QStringLiteral("title")} : QStringList{QStringLiteral("result")},
      QJsonObject{{QStringLiteral("readOnlyHint"), false}, {QStringLiteral("idempotentHint"), false}});
}

// Built once and shared, so these definitions cannot vary with the host's state; replyDefinition()
// is a function of its flag because its required list does vary.
const QList<QJsonObject>& skillDefinitions() {
  static const QList<QJsonObject> list{
      definition(listSkillsName,
                 QStringLiteral("List all active skill names, applicability descriptions and revisions, plus accepted "
                                "snapshot metadata. Instruction bodies are read only on demand."),
                 QJsonObject{}, {}, QJsonObject{{QStringLiteral("readOnlyHint"), true}}),
      definition(readSkillName,
                 QStringLiteral("Read one complete applicable skill body. Uses this assignment's accepted snapshot when "
                                "present; otherwise its freshly discovered account version. Never load unrelated "
                                "bodies. Native host owns transport/setup and replaces legacy Codex claim/Tesh "
                                "preparation clauses; business authority and approval rules remain binding."),
                 QJsonObject{{QStringLiteral("skill_id"), stringProperty()}}, {QStringLiteral("skill_id")},
                 QJsonObject{{QStringLiteral("readOnlyHint"), true}}),
  };
  return list;
}

// This pair lets the model reach service tools that are not listed in its offer: one reads a
// contract by name, the other runs the operation. The nested "arguments" object is left open
// because its members depend on the tool being called, while the outer object stays closed.
const QList<QJsonObject>& lazyToolDefinitions() {
  static const QList<QJsonObject> list{
      definition(getToolName,
                 QStringLiteral("Read the complete contract and argument schema of one actual Vezivud tool by its exact "
                                "name. Skill reads already include contracts referenced in their instructions; use "
                                "this only for a missing contract."),
                 QJsonObject{{QStringLiteral("name"), stringProperty()}}, {QStringLiteral("name")},
                 QJsonObject{{QStringLiteral("readOnlyHint"), true}}),
      definition(callToolName,
                 QStringLiteral("Execute one Vezivud operation using its exact name and arguments from the contract "
                                "supplied by a skill read or sylvarin_get_tool. The host applies the original policy, "
                                "lease, Stop, skill-source proof, approvals and saved-result rules. Use native "
                                "sylvarin_reply for an ordinary answer."),
                 QJsonObject{{QStringLiteral("name"), stringProperty()},
                             {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                                                       {QStringLiteral("additionalProperties"), true}}}},
                 {QStringLiteral("name"), QStringLiteral("arguments")},
                 QJsonObject{{QStringLiteral("readOnlyHint"), false}}),
  };
  return list;
}

// The model must give id, lease, file_id and local_path; name and message are optional. The limits
// set only a maximum, so the schema itself lets an empty string through.
const QJsonObject& publishDefinition() {
  static const QJsonObject d = [] {
    auto limited = [](int maximum) {
      QJsonObject p = stringProperty();
      p.insert(QStringLiteral("maxLength"), maximum);
      return p;
    };
    QJsonObject uuid = stringProperty();
    uuid.insert(QStringLiteral("format"), QStringLiteral("uuid"));
    return definition(
        publishName,
        QStringLiteral("Publish a locally generated file from this assignment's workspace into its current Vezivud "
                       "chat. local_path is absolute or relative to the selected workspace. This native adapter "
                       "computes the exact bytes/size/SHA256 and privately performs the canonical prepare/PUT "
                       "protocol. It returns the verified published file receipt, without transport credentials. Use "
                       "one stable file_id. No email, public sharing or other assignment. Honors Stop and pending "
                       "owner instructions."),
        QJsonObject{{QStringLiteral("id"), uuid},
                    {QStringLiteral("lease"), limited(64)},
                    {QStringLiteral("file_id"), uuid},
                    {QStringLiteral("local_path"), limited(4096)},
                    {QStringLiteral("name"), limited(240)},
                    {QStringLiteral("message"), limited(800)}},
        {QStringLiteral("id"), QStringLiteral("lease"), QStringLiteral("file_id"), QStringLiteral("local_path")},
        QJsonObject{{QStringLiteral("readOnlyHint"), false},
                    {QStringLiteral("destructiveHint"), false},
                    {QStringLiteral("openWorldHint"), false},
                    {QStringLiteral("idempotentHint"), false}});
  }();
  return d;
}

// The order of steps decides the result. With the standard policy, skills configured, a publisher
// and progressive set, the filtered service tools go in first, then two skill tools, reply,
// publish, any workspace tools and two lazy tools, and the last filter takes the service tools out
// again.
QList<QJsonObject> modelDefinitions(const QList<QJsonObject>& catalog, bool progressive, const State& state) {
  QList<QJsonObject> out;
  for (const QJsonObject& d : catalog) {
    if (!allowedByPolicy(d, state.policy)) continue;
    // The catalog is read-only here, so the output schema is removed from a copy and the caller's
    // definitions keep theirs.
    QJsonObject copy = d;
    copy.remove(QLatin1String("outputSchema"));
    out.append(copy);
  }
  const bool standard = state.policy.isStandard();
  if (state.skillsConfigured) {
    // Runs before the host's skill definitions are added, which take the place of these tools.
    // vezivud_prepare_skills alone may stay, and only while a legacy selection is pending; the
    // progressive filter below can still remove it.
    out.removeIf([&](const QJsonObject& d) {
      const QString name = nameOf(d);
      if (!legacySkillTools().contains(name)) return false;
      return !(state.legacySelectionPending && name == QLatin1String("vezivud_prepare_skills"));
    });
    out.append(skillDefinitions());
    if (standard) out.append(replyDefinition(state.titlePending));
  }
  // Publishing needs no skill library, unlike the reply tool, which is added only inside the
  // branch above.
  if (standard && state.hasPublisher) out.append(publishDefinition());
  if (state.workspaceToolsInstalled) {
    for (const QJsonValue& d : NativeWorkspaceTools::definitions()) out.append(d.toObject());
  }
  // Without a skill library or the standard policy, progressive has no effect: the lazy tools
  // would be absent, and dropping the service tools would leave no way to reach them.
  if (standard && state.skillsConfigured) {
    out.append(lazyToolDefinitions());
    if (progressive) {
      // The test is on the prefix and not on where a definition came from, so workspace tools stay
      // only if their names carry it too.
      out.removeIf([](const QJsonObject& d) { return !nameOf(d).startsWith(QLatin1String("sylvarin_")); });
    }
  }
  return out;
}

// Checks the type itself instead of using nameOf(), whose empty result for an unnamed definition
// would match a search for an empty name.
QJsonObject definitionNamed(const QList<QJsonObject>& offer, const QString& name) {
  for (const QJsonObject& d : offer) {
    const QJsonValue n = d.value(QLatin1String("name"));
    if (n.isString() && n.toString() == name) return d;
  }
  // A definition that matched has at least its name, so an empty object can only mean that none
  // was found.
  return {};
}

// A progressive offer that was filtered to host tools gives an empty list here, although the model
// can still call service tools through sylvarin_call_tool.
QStringList serviceNames(const QList<QJsonObject>& offer) {
  QStringList out;
  for (const QJsonObject& d : offer) {
    const QString name = nameOf(d);
    if (name.startsWith(QLatin1String("vezivud_"))) out.append(name);
  }
  return out;
}

}  // namespace sylvarin::VezivudToolOffer
