/*
 * Turns a set of chat deletion receipts into one JSON object per account, keyed by conversation
 * id, and back. Loading takes content still held in memory before looking at the disk, decodes
 * each entry strictly by type, then checks the whole set; saving runs the same check first and
 * hands the complete set over to be written. One bad entry therefore refuses the whole load or
 * save, and no partial set gets through. No receipts are cached here, so each load parses afresh.
 */
#include "chat/chat_delete_receipts.h"

#include "cloud/account_directory.h"
#include "cloud/json_error.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "platform/grapheme_count.h"
#include "platform/held_file.h"
#include "platform/strict_uuid.h"
#include "workspace/native_workspace_command.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace sylvarin {

// Rebuilds a conversation record from the receipt alone. The two revision keys here are the
// record's names and differ from the "revision" and "titleRevision" that encode() writes, so the
// two forms are not interchangeable.
CloudRecord ChatDeleteReceipt::row() const {
  return CloudRecord(QJsonObject{{QStringLiteral("id"), id},
                                 {QStringLiteral("title"), title},
                                 {QStringLiteral("state"), state},
                                 {QStringLiteral("navigation_revision"), double(revision)},
                                 {QStringLiteral("title_revision"), double(titleRevision)}});
}

namespace ChatDeleteReceipts {
namespace {

const QString fileName = QStringLiteral("pending-chat-deletes.json");
constexpr qint64 maximumFileSize = 1048576;

// Checks what decode() cannot see from a single value: the map key against the receipt's own id,
// the count, and the ranges. Zero revisions, an empty title and an empty file list all pass.
void validate(const QHash<QString, ChatDeleteReceipt>& receipts) {
  // Throws, so the checks below need no return after calling it.
  const auto refuse = [] {
    throw SylvarinError::message(QStringLiteral("Review the saved chat deletion receipts before continuing."));
  };
  if (receipts.size() > maximumReceipts) refuse();
  for (auto it = receipts.begin(); it != receipts.end(); ++it) {
    const ChatDeleteReceipt& receipt = it.value();
    if (it.key() != receipt.id || !isStrictUuid(it.key())) refuse();
    if (receipt.revision < 0 || receipt.titleRevision < 0) refuse();
    if (graphemeCount(receipt.title) > maximumTitleLength) refuse();
    if (!isFinalState(receipt.state)) refuse();
    if (receipt.fileIDs.size() > maximumFiles) refuse();
    // Starts empty for each receipt: an id listed twice in one receipt is refused, while the same
    // id in two receipts is not noticed.
    QSet<QString> seen;
    for (const QString& file : receipt.fileIDs) {
      if (!isStrictUuid(file) || seen.contains(file)) refuse();
      seen.insert(file);
    }
  }
}

// Serves both cases because QJsonObject::value() gives an undefined value for an absent key, which
// fails the same type test as a wrong type.
JsonError missing(const QString& key) {
  return JsonError(QStringLiteral("The saved chat deletion receipts lack the key \"%1\" or hold it with the wrong type.").arg(key));
}

// Whole numbers that fit a signed 64-bit integer, as the writer stores them.
qint64 integer(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (!value.isDouble()) throw missing(key);
  const double number = value.toDouble();
  // A double holds every whole number exactly up to 9007199254740992 (2 to the power 53), so
  // within this bound the cast below loses nothing. 7 passes, 7.5 is refused by the floor
  // comparison.
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9007199254740992.0)
    throw missing(key);
  return static_cast<qint64>(number);
}

QString string(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (!value.isString()) throw missing(key);
  return value.toString();
}

ChatDeleteReceipt decode(const QJsonValue& value) {
  if (!value.isObject()) throw JsonError(QStringLiteral("The saved chat deletion receipts are not in the expected form."));
  const QJsonObject object = value.toObject();
  ChatDeleteReceipt receipt;
  receipt.id = string(object, QStringLiteral("id"));
  receipt.title = string(object, QStringLiteral("title"));
  receipt.state = string(object, QStringLiteral("state"));
  receipt.revision = integer(object, QStringLiteral("revision"));
  receipt.titleRevision = integer(object, QStringLiteral("titleRevision"));
  const QJsonValue files = object.value(QStringLiteral("fileIDs"));
  if (!files.isArray()) throw missing(QStringLiteral("fileIDs"));
  for (const QJsonValue& file : files.toArray()) {
    if (!file.isString()) throw missing(QStringLiteral("fileIDs"));
    receipt.fileIDs.append(file.toString());
  }
  const QJsonValue accepted = object.value(QStringLiteral("accepted"));
  if (!accepted.isBool()) throw missing(QStringLiteral("accepted"));
  receipt.accepted = accepted.toBool();
  return receipt;
}

// Must write every key decode() asks for, with the same type, since one absent key makes the whole
// file fail to load.
QJsonObject encode(const ChatDeleteReceipt& receipt) {
  QJsonArray files;
  for (const QString& file : receipt.fileIDs) files.append(file);
  return QJsonObject{{QStringLiteral("id"), receipt.id},
                     {QStringLiteral("title"), receipt.title},
                     {QStringLiteral("state"), receipt.state},
                     {QStringLiteral("revision"), double(receipt.revision)},
                     {QStringLiteral("titleRevision"), double(receipt.titleRevision)},
                     {QStringLiteral("fileIDs"), files},
                     {QStringLiteral("accepted"), receipt.accepted}};
}

}  // namespace

// The match is exact, letter case included. validate() relies on it too, so dropping a state from
// this list would make saved receipts that carry it refuse to load.
bool isFinalState(const QString& state) {
  return state == QLatin1String("completed") || state == QLatin1String("failed") ||
         state == QLatin1String("terminated");
}

QHash<QString, ChatDeleteReceipt> load(const QString& account) {
  const QString path = AgentRuntime::accountDirectory(account) + QLatin1Char('/') + fileName;
  QByteArray bytes;
  // A save still on its way to the disk is what this process reads.
  if (const std::optional<HeldFile::Content> held = HeldFile::at(path).held()) {
    // The outer optional says whether anything is held; an empty inner one means the held content
    // is no file, which reads as no receipts even if the disk still has one.
    if (!*held) return {};
    bytes = **held;
  } else {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
      // Only an absent file counts as no receipts. Any other failure throws, so that pending
      // deletions are not mistaken for none.
      if (errno == ENOENT) return {};
      throw std::system_error(errno, std::generic_category());
    }
    bytes = NativeWorkspaceCommand::read(path, maximumFileSize);
  }
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
  if (parse.error != QJsonParseError::NoError) throw JsonError(parse.errorString());
  if (!document.isObject())
    throw JsonError(QStringLiteral("The saved chat deletion receipts are not in the expected form."));
  QHash<QString, ChatDeleteReceipt> receipts;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) receipts.insert(it.key(), decode(it.value()));
  validate(receipts);
  return receipts;
}

// Writes the given map as the entire file: a receipt left out of it is dropped, and an empty map
// is stored as an empty object. The check comes before the hold, so a refused set leaves the
// earlier content in place.
Promise<void> save(const QHash<QString, ChatDeleteReceipt>& receipts, const QString& account) {
  validate(receipts);
  QJsonObject object;
  for (auto it = receipts.begin(); it != receipts.end(); ++it) object.insert(it.key(), encode(it.value()));
  return PrivateJSONFile::hold(QJsonDocument(object).toJson(QJsonDocument::Compact),
                               AgentRuntime::accountDirectory(account), fileName);
}

}  // namespace ChatDeleteReceipts
}  // namespace sylvarin
