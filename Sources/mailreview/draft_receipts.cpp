/*
 * Keeps one JSON object per account that maps a key to the UUID its request was first sent with.
 * request() and settle() each read the whole map, change it and write it back, while read() only
 * returns it. A file that fails a check in readIn() throws before anything is written, which is
 * what preserves it.
 */
#include "mailreview/draft_receipts.h"

#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "mailreview/native_mail_intent.h"
#include "platform/private_file.h"
#include "platform/strict_uuid.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace sylvarin::DraftReceipts {

namespace {

SylvarinError unreadable() {
  return SylvarinError::message(
      QStringLiteral("Saved mail approval receipts could not be read. Their file has been preserved."));
}

// A missing file is an empty map, so the first request can create it; every other failure throws.
QMap<QString, QString> readIn(const QString& directory) {
  const PrivateFile file = PrivateJSONFile::readHeld(directory, fileName, maximumBytes);
  if (file.status == PrivateFile::Status::Missing) return {};
  if (file.status == PrivateFile::Status::Refused) throw unreadable();
  QJsonParseError parsed{};
  const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parsed);
  if (parsed.error != QJsonParseError::NoError || !document.isObject()) throw unreadable();
  const QJsonObject object = document.object();
  QMap<QString, QString> receipts;
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    // One bad entry rejects the whole file: skipping it would lose that entry at the next write.
    if (!it.value().isString()) throw unreadable();
    receipts.insert(it.key(), it.value().toString());
  }
  if (receipts.size() > maximumReceipts) throw unreadable();
  for (const QString& id : std::as_const(receipts))
    if (!isUuidAnyCase(id)) throw unreadable();
  return receipts;
}

Promise<void> writeIn(const QString& directory, const QMap<QString, QString>& receipts) {
  QJsonObject object;
  for (auto it = receipts.cbegin(); it != receipts.cend(); ++it) object.insert(it.key(), it.value());
  return PrivateJSONFile::hold(QJsonDocument(object).toJson(QJsonDocument::Compact), directory, fileName);
}

}  // namespace

QMap<QString, QString> read(const QString& account) { return readIn(AgentRuntime::accountDirectory(account)); }

Request request(const QString& account, const QString& key) {
  const QString directory = AgentRuntime::accountDirectory(account);
  QMap<QString, QString> receipts = readIn(directory);
  const auto found = receipts.constFind(key);
  if (found != receipts.cend()) {
    // A repeat carries the id only once it is durable too.
    return Request{found.value(), PrivateJSONFile::heldWritten(directory, fileName)};
  }
  // Checked only for a new key: with 1024 receipts stored, a known key still gets its id, and a
  // further one is refused until settle() removes an entry.
  if (receipts.size() >= maximumReceipts)
    throw SylvarinError::message(QStringLiteral("Review pending mail actions before submitting another."));
  const QString id = randomUuidString();
  receipts.insert(key, id);
  return Request{id, writeIn(directory, receipts)};
}

// An unreadable file throws from the call itself, not through the returned promise.
Promise<void> settle(const QString& account, const QString& key) {
  const QString directory = AgentRuntime::accountDirectory(account);
  QMap<QString, QString> receipts = readIn(directory);
  receipts.remove(key);
  return writeIn(directory, receipts);
}

}  // namespace sylvarin::DraftReceipts
