/*
 * Decides from a tool's name and arguments whether a call fits the current execution, and how the
 * call is to be classed. validArguments applies its rules in turn and refuses at the first that
 * fails; a call that no rule concerns is accepted. The other two functions judge nothing: they
 * tell business work from bookkeeping and recognise a file read made through a task update. No
 * state is kept between calls, so the order in which they are used does not matter.
 */
#include "toolhost/vezivud_argument_rules.h"

#include <QSet>
#include <QStringList>

namespace sylvarin::VezivudArgumentRules {

namespace {

using Kind = VezivudExecutionPolicy::Kind;

const QString updateTask = QStringLiteral("vezivud_update_task");

// A missing key or another type counts as a mismatch, never as an error.
bool isString(const QJsonObject& object, const QString& key, const QString& expected) {
  const QJsonValue value = object.value(key);
  return value.isString() && value.toString() == expected;
}

// The standard kind yields an empty set, which would refuse everything; the caller asks only for
// the other kinds.
QSet<QString> allowedDataMembers(Kind kind) {
  switch (kind) {
    case Kind::structuredWorkflow:
      return {QStringLiteral("execution_result"), QStringLiteral("execution_skills"), QStringLiteral("execution_meeting")};
    case Kind::meetingBooking:
      return {QStringLiteral("execution_question"), QStringLiteral("execution_result"),
              QStringLiteral("execution_skills"), QStringLiteral("execution_meeting")};
    case Kind::mailReview:
      return {QStringLiteral("execution_result"), QStringLiteral("execution_skills")};
    case Kind::standard:
      break;
  }
  return {};
}

}  // namespace

bool validArguments(const QString& name, const QJsonObject& arguments, const QJsonObject& definition,
                    const VezivudExecutionPolicy& policy, const QString& id, const QString& lease) {
  const Kind kind = policy.kind;
  // 1. Questions to the owner are not part of every workflow.
  if ((kind == Kind::structuredWorkflow || kind == Kind::mailReview) && name == QLatin1String("vezivud_report_progress") &&
      isString(arguments, QStringLiteral("phase"), QStringLiteral("question")))
    return false;

  const QJsonValue dataValue = arguments.value(QLatin1String("data"));
  // 2. The task update forms of the narrower policies.
  if (kind != Kind::standard && name == updateTask) {
    if (!dataValue.isObject()) return false;
    const QJsonObject data = dataValue.toObject();
    // The size is tested first, because begin() on an empty object has no key to read.
    if (data.size() != 1 || !allowedDataMembers(kind).contains(data.begin().key())) return false;
  }

  // 3. A mail review reads only its own mail account.
  if (kind == Kind::mailReview &&
      (name == QLatin1String("vezivud_list_mail_messages") || name == QLatin1String("vezivud_read_mail_thread"))) {
    const bool exact = isString(arguments, QStringLiteral("account"), policy.account);
    // Leaving the account out is accepted only when the policy's account is "gmail". An account
    // that is present but wrong, or not a string, still fails.
    const bool gmailDefault = policy.account == QLatin1String("gmail") && !arguments.contains(QLatin1String("account"));
    if (!exact && !gmailDefault) return false;
  }

  // 4. A schema that names a lease pins the call to this execution.
  const QJsonValue schema = definition.value(QLatin1String("inputSchema"));
  if (schema.isObject()) {
    const QJsonValue properties = schema.toObject().value(QLatin1String("properties"));
    if (properties.isObject() && properties.toObject().contains(QLatin1String("lease"))) {
      // Both values must match exactly, so a lease belonging to another task is refused.
      if (!isString(arguments, QStringLiteral("id"), id) || !isString(arguments, QStringLiteral("lease"), lease))
        return false;
    }
  }

  // 5. Execution data of a task update carries this execution's lease.
  if (name == updateTask && dataValue.isObject()) {
    const QJsonObject data = dataValue.toObject();
    QStringList members;
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (it.key().startsWith(QLatin1String("execution_"))) members.append(it.key());
    }
    if (!members.isEmpty()) {
      if (members.contains(QLatin1String("execution_file_upload"))) return false;
      // Execution data must stand alone: {"execution_result": …, "title": …} has one such member
      // but a size of 2, and is refused. Data without any "execution_" member skips this block.
      if (members.size() != 1 || data.size() != 1) return false;
      // An update names its task in "task_id", not in "id" as the rule above expects.
      if (!isString(arguments, QStringLiteral("task_id"), id)) return false;
      const QJsonValue value = data.value(members.first());
      if (!value.isObject() || !isString(value.toObject(), QStringLiteral("lease"), lease)) return false;
    }
  }
  return true;
}

bool isBusinessAction(const QString& name, const QJsonObject& arguments) {
  static const QSet<QString> plain{QStringLiteral("vezivud_profile"), QStringLiteral("vezivud_task_status"),
                                   QStringLiteral("vezivud_report_progress"), QStringLiteral("vezivud_complete_task"),
                                   QStringLiteral("vezivud_read_chat_file")};
  if (plain.contains(name)) return false;
  if (name != updateTask) return true;
  static const QSet<QString> bookkeeping{QStringLiteral("execution_title"), QStringLiteral("execution_result"),
                                         QStringLiteral("execution_question"), QStringLiteral("execution_file_read")};
  const QJsonValue data = arguments.value(QLatin1String("data"));
  // Data that is missing or holds several members cannot be shown to be bookkeeping, so it counts
  // as business. A lone execution_title gives false, a lone execution_meeting true.
  if (!data.isObject() || data.toObject().size() != 1) return true;
  return !bookkeeping.contains(data.toObject().begin().key());
}

// Other members beside execution_file_read do not matter here, though isBusinessAction counts such
// a mixed update as business.
bool isFileReadVariant(const QString& name, const QJsonObject& arguments) {
  if (name != updateTask) return false;
  const QJsonValue data = arguments.value(QLatin1String("data"));
  return data.isObject() && data.toObject().contains(QLatin1String("execution_file_read"));
}

}  // namespace sylvarin::VezivudArgumentRules
