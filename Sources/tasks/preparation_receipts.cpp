/*
 * Turns an account's pending preparation requests into JSON and back, and guards the file they are
 * kept in. Loading runs decode(), which checks only shapes and types, then validate(), which
 * checks the values. Saving runs validate() first, then encode() and a size check, so a map that
 * breaks the rules throws before anything is written. Callers change one entry by loading the
 * whole map, editing it and saving it whole.
 */
#include "tasks/preparation_receipts.h"

#include "cloud/account_directory.h"
#include "cloud/json_error.h"
#include "cloud/json_integer.h"
#include "cloud/kept_file.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "platform/private_file.h"
#include "platform/strict_uuid.h"

#include <QDir>
#include <QJsonDocument>

namespace sylvarin {

namespace {

const QString needReview = QStringLiteral("The saved preparation requests need review.");
const QString needVerification = QStringLiteral("The saved preparation review needs verification.");

[[noreturn]] void refuse(const QString& text) { throw SylvarinError::message(text); }

// Raises JsonError, which marks content of the wrong shape; refuse() is for content that decodes
// but breaks a rule of validate() or save().
[[noreturn]] void undecodable(const QString& what) {
  throw JsonError(QStringLiteral("The saved preparation requests could not be decoded: ") + what + u'.');
}

QString text(const QJsonObject& object, const QString& key, const QString& entry) {
  const QJsonValue value = object.value(key);
  if (!value.isString()) undecodable(QStringLiteral("\"%1\" of \"%2\" is missing or not text").arg(key, entry));
  return value.toString();
}

// Uppercase digits fail too, so a digest has one accepted spelling.
bool isLowerHex64(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

}  // namespace

QJsonObject PreparationIntent::json() const {
  QJsonObject object{{QStringLiteral("task"), task},         {QStringLiteral("id"), id},
                     {QStringLiteral("kind"), kind},         {QStringLiteral("revision"), revision},
                     {QStringLiteral("worker"), worker},     {QStringLiteral("connection"), connection}};
  // The key is left out when there was no review, and decode() turns its absence back into an
  // empty optional. An empty map would be written as {} and then refused by validate().
  if (reviewed) {
    QJsonObject map;
    for (auto it = reviewed->begin(); it != reviewed->end(); ++it) map.insert(it.key(), it.value());
    object.insert(QStringLiteral("reviewed"), map);
  }
  return object;
}

namespace PreparationReceipts {

QByteArray encode(const PreparationIntents& intents) {
  QJsonObject root;
  for (auto it = intents.begin(); it != intents.end(); ++it) root.insert(it.key(), it.value().json());
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

PreparationIntents decode(const QByteArray& content) {
  QJsonParseError parse;
  const QJsonDocument document = QJsonDocument::fromJson(content, &parse);
  if (parse.error != QJsonParseError::NoError) undecodable(parse.errorString());
  if (!document.isObject()) undecodable(QStringLiteral("the content is not an object"));
  PreparationIntents intents;
  const QJsonObject root = document.object();
  // One bad entry fails the whole decode. Skipping it would drop a pending request from the map,
  // and the next save would then erase it from the file.
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it.value().isObject()) undecodable(QStringLiteral("\"%1\" is not an object").arg(it.key()));
    const QJsonObject entry = it.value().toObject();
    PreparationIntent intent;
    intent.task = text(entry, QStringLiteral("task"), it.key());
    intent.id = text(entry, QStringLiteral("id"), it.key());
    intent.kind = text(entry, QStringLiteral("kind"), it.key());
    intent.worker = text(entry, QStringLiteral("worker"), it.key());
    intent.connection = text(entry, QStringLiteral("connection"), it.key());
    // An integral number (1.0 reads as 1); the range is validation's.
    const std::optional<qint64> revision = jsonInteger(entry.value(QStringLiteral("revision")));
    if (!revision) undecodable(QStringLiteral("\"revision\" of \"%1\" is missing or not an integer").arg(it.key()));
    intent.revision = *revision;
    // Tests for the key and not for a usable value: "reviewed": null is present, is not an object
    // and therefore fails, where a missing key simply means no review.
    if (entry.contains(QStringLiteral("reviewed"))) {
      const QJsonValue value = entry.value(QStringLiteral("reviewed"));
      if (!value.isObject()) undecodable(QStringLiteral("\"reviewed\" of \"%1\" is not an object").arg(it.key()));
      QMap<QString, QString> reviewed;
      const QJsonObject map = value.toObject();
      for (auto r = map.begin(); r != map.end(); ++r) {
        if (!r.value().isString()) undecodable(QStringLiteral("\"reviewed\" of \"%1\" holds a value that is not text").arg(it.key()));
        reviewed.insert(r.key(), r.value().toString());
      }
      intent.reviewed = reviewed;
    }
    intents.insert(it.key(), intent);
  }
  return intents;
}

void validate(const PreparationIntents& intents) {
  if (intents.size() > maximumEntries) refuse(needReview);
  for (auto it = intents.begin(); it != intents.end(); ++it) {
    const PreparationIntent& intent = it.value();
    // The task id stands both as the key and inside the entry. Callers look entries up by the key,
    // so a mismatch would let one task send a request made for another.
    if (it.key() != intent.task) refuse(needReview);
    if (!isStrictUuid(it.key()) || !isStrictUuid(intent.id) || !isStrictUuid(intent.worker) ||
        !isStrictUuid(intent.connection))
      refuse(needReview);
    if (intent.kind != u"email" && intent.kind != u"meeting") refuse(needReview);
    // Zero is refused as well, which catches a request built from a task without a readable
    // revision. Above the upper bound, a reader that keeps JSON numbers as doubles can merge
    // neighbours: 2^53 + 1 becomes 2^53.
    if (intent.revision < 1 || intent.revision > maximumRevision) refuse(needReview);
    if (!intent.reviewed) continue;
    const QMap<QString, QString>& reviewed = *intent.reviewed;
    // The size together with both lookups means exactly these two keys: a map of "id", "revision"
    // and one more has size 3 and is refused.
    if (reviewed.size() != 2 || !reviewed.contains(QStringLiteral("id")) || !reviewed.contains(QStringLiteral("revision")))
      refuse(needVerification);
    if (!isStrictUuid(reviewed.value(QStringLiteral("id"))) || !isLowerHex64(reviewed.value(QStringLiteral("revision"))))
      refuse(needVerification);
  }
}

PreparationIntents load(const QString& account) {
  const QString directory = AgentRuntime::accountDirectory(account);
  const PrivateFile file = PrivateJSONFile::readHeld(directory, fileName, maximumSize);
  // Only an absent file counts as no requests. A file that exists but has no bytes goes on to
  // decode() and fails there.
  if (file.status == PrivateFile::Status::Missing) return {};
  // A damaged file stops every preparation and is left as it is for review
  // (a pending request in it must not be lost); the owner is told which file
  // it is and why.
  const QString path = QDir(directory).filePath(fileName);
  const QString blocked = QStringLiteral("no task is prepared");
  if (file.status == PrivateFile::Status::Refused) {
    throw KeptFile::error(
        QStringLiteral("%1 The file %2.").arg(needReview, KeptFile::refusalReason(path, maximumSize)), path, blocked);
  }
  // Both decoding and validation failures are rethrown with the file's path and the consequence
  // added, so callers get no partly checked map.
  try {
    PreparationIntents intents = decode(file.bytes);
    validate(intents);
    return intents;
  } catch (...) {
    throw KeptFile::describe(std::current_exception(), QStringLiteral("The saved preparation requests"), path, blocked);
  }
}

Promise<void> save(const PreparationIntents& intents, const QString& account) {
  const QString directory = AgentRuntime::accountDirectory(account);
  // Runs before encoding, so that a later load() does not fail on an entry this call wrote.
  validate(intents);
  const QByteArray data = encode(intents);
  // load() gives its reader the same limit; a larger file would be written here and then block
  // each later preparation.
  if (data.size() > maximumSize) refuse(needReview);
  return PrivateJSONFile::hold(data, directory, fileName);
}

}  // namespace PreparationReceipts

}  // namespace sylvarin
