#pragma once

#include "platform/promise.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace sylvarin {

// The account's one message in flight, "pending-message.json": written before
// every POST ("pending") and after the success reply ("accepted"), removed
// once the acceptance is settled. A write or removal is the file's for this
// process at once (PrivateJSONFile::readHeld reads it back) and made by the
// held files' worker; its promise settles once it is on the disk: the POST a
// receipt guards, and whatever must follow a removal, wait for it.
namespace PendingMessageFile {
inline const QString fileName = QStringLiteral("pending-message.json");

struct Contents {
  QString id;
  QString path;
  QJsonObject payload;
  QString text;
  QString phase;  // "pending" or "accepted"
  QString draftKey;
  QString draftText;
};

// The payload's "request_id", else its "message_id", else the conversation id.
QString receiptID(const QJsonObject& payload, const QString& id);
// All eight keys; readers ignore their order.
QByteArray encode(const Contents& contents);
// Replaces the file crash-safely; the writer's failures reject the promise.
[[nodiscard]] Promise<void> write(const Contents& contents, const QString& account);
// Removes the file only when it carries `receiptID`: a file that cannot be
// read or parsed, or that belongs to another message, stays without a report
// (nothing). Else the removal's promise, which a failed removal rejects.
[[nodiscard]] std::optional<Promise<void>> removeIfReceipt(const QString& receiptID, const QString& account);
// Removes the file, whatever it holds; a failed removal rejects the promise.
[[nodiscard]] Promise<void> remove(const QString& account);
}  // namespace PendingMessageFile

}  // namespace sylvarin
