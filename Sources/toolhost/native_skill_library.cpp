/*
 * Merges two sources of skills, the service's current catalog and the rows a task accepted, into
 * lookups by id, and derives views of them that leave instruction bodies out. The constructor does
 * all the checking, so the const methods only read maps that are already valid. Catalog faults are
 * skipped while accepted faults throw, and an accepted row hides a catalog row of the same id. The
 * static functions use none of this state and work on the claim or row they are given.
 */
#include "toolhost/native_skill_library.h"

#include "cloud/service_rows.h"
#include "platform/lone_surrogates.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QSet>

#include <algorithm>

namespace sylvarin {

namespace {

// Only the presence of the revision is tested, so it may be of any type. Empty instructions make a
// row unusable, but an empty name or description does not.
bool usableSkill(const QJsonObject& row) {
  const QJsonValue instructions = row.value(QLatin1String("instructions"));
  return hasRowId(row, RowId::present) && row.contains(QLatin1String("revision")) &&
         row.value(QLatin1String("name")).isString() && row.value(QLatin1String("description")).isString() &&
         instructions.isString() && !instructions.toString().isEmpty();
}

// The catalog is the service's list, which other clients write: a skill one
// of them wrote wrong is left out (the first of an id wins), and an execution
// fails only when a skill it must read is among them. The accepted snapshot
// is what this execution's context was built from, so any fault in it fails.
QMap<QString, QJsonObject> catalogRows(const QJsonArray& rows) {
  QMap<QString, QJsonObject> out;
  for (const QJsonValue& value : rows) {
    const QJsonObject row = value.toObject();
    // toObject gives an empty object for any other type, so the type is tested on the value
    // itself.
    if (!value.isObject() || !usableSkill(row)) continue;
    const QString id = row.value(QLatin1String("id")).toString();
    if (!out.contains(id)) out.insert(id, withoutLoneSurrogates(row));
  }
  return out;
}

QMap<QString, QJsonObject> acceptedRows(const QJsonArray& rows) {
  QMap<QString, QJsonObject> out;
  for (const QJsonValue& value : rows) {
    const QJsonObject row = value.toObject();
    if (!value.isObject() || !usableSkill(row)) throw VezivudMCPError::invalidResponse();
    const QString id = row.value(QLatin1String("id")).toString();
    if (out.contains(id)) throw VezivudMCPError::invalidResponse();
    out.insert(id, row);
  }
  return out;
}

// The loop variable is a copy, so the stored rows keep their instructions for read.
QJsonArray withoutInstructions(const QMap<QString, QJsonObject>& rows) {
  QJsonArray out;
  for (QJsonObject row : rows) {
    row.remove(QLatin1String("instructions"));
    out.append(row);
  }
  return out;
}

// Rebuilds the value from the top down, through arrays and objects of any depth. An object counts
// as a skill when it has a string id, a revision and string instructions; other objects keep a
// member called "instructions".
QJsonValue project(const QJsonValue& value) {
  if (value.isArray()) {
    QJsonArray out;
    for (const QJsonValue& item : value.toArray()) out.append(project(item));
    return out;
  }
  if (!value.isObject()) return value;
  QJsonObject object = value.toObject();
  if (object.value(QLatin1String("id")).isString() && object.contains(QLatin1String("revision")) &&
      object.value(QLatin1String("instructions")).isString())
    object.remove(QLatin1String("instructions"));
  for (auto it = object.begin(); it != object.end(); ++it) it.value() = project(it.value());
  return object;
}

}  // namespace

NativeSkillLibrary::NativeSkillLibrary(const QJsonObject& catalog, const QJsonArray& accepted) {
  const QJsonValue skills = catalog.value(QLatin1String("skills"));
  if (!skills.isArray() || skills.toArray().isEmpty()) throw VezivudMCPError::invalidResponse();
  rows_ = catalogRows(skills.toArray());
  accepted_ = acceptedRows(accepted);
  // The accepted ids are in accepted_ by definition, so the check below can fail only for the two
  // built-in skills. A built-in row that catalogRows dropped as unusable shows up here as missing.
  QSet<QString> required(accepted_.keyBegin(), accepted_.keyEnd());
  required.insert(varrowsWork);
  required.insert(codexWork);
  for (const QString& id : required) {
    if (!rows_.contains(id) && !accepted_.contains(id)) throw VezivudMCPError::invalidResponse();
  }
  required_ = required.values();
  std::sort(required_.begin(), required_.end());
}

QJsonObject NativeSkillLibrary::index() const {
  return QJsonObject{{QStringLiteral("skills"), withoutInstructions(rows_)},
                     {QStringLiteral("accepted"), withoutInstructions(accepted_)},
                     {QStringLiteral("read_before_business"), QJsonArray::fromStringList(required_)}};
}

std::optional<QJsonObject> NativeSkillLibrary::read(const QString& id) const {
  if (const auto it = accepted_.constFind(id); it != accepted_.cend()) return *it;
  if (const auto it = rows_.constFind(id); it != rows_.cend()) return *it;
  return std::nullopt;
}

QJsonObject NativeSkillLibrary::claimView(const QJsonObject& claim, bool nativeChat) {
  QJsonObject out = claim;
  const QJsonValue contextValue = claim.value(QLatin1String("context"));
  QJsonObject context = contextValue.isObject() ? contextValue.toObject() : QJsonObject();
  if (context.contains(QLatin1String("skills"))) {
    const QJsonValue projected = project(context.value(QLatin1String("skills")));
    if (projected.isObject()) {
      QJsonObject skills = projected.toObject();
      // Removed at the top level only, after projection has already taken the bodies out of what
      // remains.
      skills.remove(QLatin1String("catalog"));
      context.insert(QStringLiteral("skills"), skills);
    }
  }
  if (nativeChat) {
    out.remove(QLatin1String("instruction"));
    context.remove(QLatin1String("reply_protocol"));
    context.remove(QLatin1String("file_read"));
    context.remove(QLatin1String("file_write"));
  }
  // Written back in every case, so a claim without a context object gains an empty one.
  out.insert(QStringLiteral("context"), context);
  return out;
}

QJsonArray NativeSkillLibrary::referencedTools(const QJsonObject& row, const QList<QJsonObject>& offer) {
  const QString instructions = row.value(QLatin1String("instructions")).toString();
  QJsonArray out;
  for (const QJsonObject& definition : offer) {
    const QJsonValue nameValue = definition.value(QLatin1String("name"));
    if (!nameValue.isString()) continue;
    const QString name = nameValue.toString();
    if (!name.startsWith(QLatin1String("vezivud_"))) continue;
    // 8 is the length of "vezivud_": "vezivud_read_mail_thread" leaves "read_mail_thread". A name
    // that is only the prefix leaves nothing, and since every text contains the empty string, that
    // case is excluded below. The match is a plain substring search, so a name inside a longer
    // word counts too.
    const QString bare = name.mid(8);
    if (instructions.contains(name) || (!bare.isEmpty() && instructions.contains(bare))) out.append(definition);
  }
  return out;
}

}  // namespace sylvarin
