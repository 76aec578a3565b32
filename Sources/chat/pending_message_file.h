#pragma once

#include <QJsonObject>
#include <QString>

namespace sylvarin {

// The account's one message in flight, "pending-message.json": written before
// every POST ("pending") and after the success reply ("accepted"), removed
// once the acceptance is settled.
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
// Replaces the file crash-safely; the writer's failures pass on.
void write(const Contents& contents, const QString& account);
// Removes the file only when it carries `receiptID`: a file that cannot be
// read or parsed, or that belongs to another message, stays without a report
// (false). A failed removal throws.
bool removeIfReceipt(const QString& receiptID, const QString& account);
}  // namespace PendingMessageFile

}  // namespace sylvarin
