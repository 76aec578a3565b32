/*
 * Keeps the message in flight as one compact JSON object in the account's directory, through the
 * held-file functions of PrivateJSONFile. A write stores a receipt id worked out from the payload,
 * and the conditional removal compares that stored id with the caller's, so both sides must derive
 * it by the same rule. No state is held here between calls.
 */
#include "chat/pending_message_file.h"

#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "platform/private_file.h"

#include <QJsonDocument>

namespace sylvarin::PendingMessageFile {

// Only the JSON type is tested: {"request_id": 7, "message_id": "m1"} gives "m1", while an empty
// string under "request_id" is taken as it is and ends the search.
QString receiptID(const QJsonObject& payload, const QString& id) {
  const QJsonValue request = payload.value(QStringLiteral("request_id"));
  if (request.isString()) return request.toString();
  const QJsonValue message = payload.value(QStringLiteral("message_id"));
  if (message.isString()) return message.toString();
  return id;
}

QByteArray encode(const Contents& c) {
  const QJsonObject object{{QStringLiteral("id"), c.id},
                           {QStringLiteral("path"), c.path},
                           {QStringLiteral("payload"), c.payload},
                           {QStringLiteral("text"), c.text},
                           {QStringLiteral("receipt_id"), receiptID(c.payload, c.id)},
                           {QStringLiteral("phase"), c.phase},
                           {QStringLiteral("draft_key"), c.draftKey},
                           {QStringLiteral("draft_text"), c.draftText}};
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

Promise<void> write(const Contents& contents, const QString& account) {
  return PrivateJSONFile::hold(encode(contents), AgentRuntime::accountDirectory(account), fileName);
}

std::optional<Promise<void>> removeIfReceipt(const QString& receiptID, const QString& account) {
  const QString directory = AgentRuntime::accountDirectory(account);
  PrivateFile file;
  try {
    // Read through the held files, so a write that has not reached the disk yet is already
    // compared here.
    file = PrivateJSONFile::readHeld(directory, fileName, PrivateJSONFile::maximumSize);
  } catch (...) {
    return std::nullopt;
  }
  if (file.status != PrivateFile::Status::Read) return std::nullopt;
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parse);
  if (parse.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonValue stored = document.object().value(QStringLiteral("receipt_id"));
  // The type test comes first because toString() on a missing value gives an empty string, which
  // would match an empty receiptID.
  if (!stored.isString() || stored.toString() != receiptID) return std::nullopt;
  return PrivateJSONFile::holdRemoval(directory, fileName);
}

Promise<void> remove(const QString& account) {
  return PrivateJSONFile::holdRemoval(AgentRuntime::accountDirectory(account), fileName);
}

}  // namespace sylvarin::PendingMessageFile
