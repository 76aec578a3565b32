#include "chat/chat_drafts.h"

#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "platform/grapheme_count.h"
#include "platform/grouped_number.h"
#include "platform/held_file.h"
#include "platform/strict_uuid.h"
#include "workspace/native_workspace_command.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace sylvarin::ChatDrafts {
namespace {

const QString fileName = QStringLiteral("chat-drafts.json");

// What this process last read from or wrote to each drafts file: where a
// refused draft finds the text it keeps, without a read of the disk.
QHash<QString, QJsonObject>& known() {
  static QHash<QString, QJsonObject> files;
  return files;
}

SylvarinError damaged() {
  return SylvarinError::message(QStringLiteral("Saved drafts could not be read. Their file has been preserved."));
}

}  // namespace

QString tooLongText() {
  return QStringLiteral("Reduce the draft to %1 characters before saving it.").arg(groupedNumber(maximumLength));
}

QString tooManyText() {
  return QStringLiteral("This draft is not saved: %1 drafts are saved already, the most there may be. Send or clear "
                        "an older draft to keep this one.")
      .arg(groupedNumber(maximumDrafts));
}

bool isKey(const QString& key) {
  return key == QLatin1String("new") || parseStrictUuid(key.toLower()).has_value();
}

QHash<QString, QString> load(const QString& account) {
  const QString path = AgentRuntime::accountDirectory(account) + QLatin1Char('/') + fileName;
  QByteArray bytes;
  // A save or clear still on its way to the disk is what this process reads.
  if (const std::optional<HeldFile::Content> held = HeldFile::at(path).held()) {
    if (!*held) return {};
    bytes = **held;
  } else {
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status {};
    if (::lstat(encoded.constData(), &status) != 0) {
      if (errno == ENOENT) return {};
      throw std::system_error(errno, std::generic_category());
    }
    // Checked here as well as by the reader so that an over-long file gets the
    // text that says it was kept, not a refusal of the reader.
    if (S_ISREG(status.st_mode) && status.st_size > maximumFileSize) throw damaged();
    bytes = NativeWorkspaceCommand::read(path, maximumFileSize);
  }
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
  if (parse.error != QJsonParseError::NoError || !document.isObject()) throw damaged();
  const QJsonObject object = document.object();
  if (object.size() > maximumDrafts) throw damaged();
  QHash<QString, QString> drafts;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().isString() || !isKey(it.key()) || graphemeCount(it.value().toString()) > maximumLength)
      throw damaged();
    drafts.insert(it.key(), it.value().toString());
  }
  known().insert(path, object);
  return drafts;
}

Promise<void> save(const QHash<QString, QString>& drafts, const QString& account, QHash<QString, QString>* refused) {
  const QString root = AgentRuntime::accountDirectory(account);
  const QString path = root + QLatin1Char('/') + fileName;
  const QJsonObject before = known().value(path);
  QJsonObject object;
  QHash<QString, QString> refusals;
  for (auto it = drafts.begin(); it != drafts.end(); ++it) {
    if (it.value().isEmpty()) continue;
    // A key that is neither "new" nor a conversation id belongs to nothing
    // the owner can open again: it is left out rather than allowed to stop
    // every other draft from reaching the disk.
    if (!isKey(it.key())) continue;
    if (graphemeCount(it.value()) > maximumLength) {
      refusals.insert(it.key(), tooLongText());
      const QJsonValue kept = before.value(it.key());
      if (refused && kept.isString() && !kept.toString().isEmpty()) object.insert(it.key(), kept);
      continue;
    }
    object.insert(it.key(), it.value());
  }
  if (!refusals.isEmpty() && !refused) throw SylvarinError::message(tooLongText());
  if (object.size() > maximumDrafts) {
    if (!refused) throw SylvarinError::message(tooManyText());
    // The drafts already kept stay; those the file did not hold yet are the
    // ones past the bound, refused last key first.
    QStringList added;
    for (auto it = object.begin(); it != object.end(); ++it)
      if (!before.contains(it.key())) added.append(it.key());
    while (object.size() > maximumDrafts && !added.isEmpty()) {
      const QString key = added.takeLast();
      object.remove(key);
      refusals.insert(key, tooManyText());
    }
    if (object.size() > maximumDrafts) throw SylvarinError::message(tooManyText());
  }
  const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
  if (bytes.size() > maximumFileSize)
    throw SylvarinError::message(QStringLiteral("Too many saved drafts. Finish or clear an older draft."));
  Promise<void> durable = PrivateJSONFile::hold(bytes, root, fileName);
  known().insert(path, object);
  if (refused) *refused = std::move(refusals);
  return durable;
}

// Through the held file, so that a save still under way cannot bring the
// drafts back after it.
Promise<void> clear(const QString& account) {
  const QString root = AgentRuntime::accountDirectory(account);
  known().remove(root + QLatin1Char('/') + fileName);
  return PrivateJSONFile::holdRemoval(root, fileName);
}

}  // namespace sylvarin::ChatDrafts
