#pragma once

#include "platform/promise.h"

#include <QMap>
#include <QString>

namespace sylvarin {

// The request ids of mail approvals whose acceptance has not been seen yet
// ("mail-action-receipts.json" in the account directory, key -> UUID). An
// approval repeated after a lost reply or a restart carries the id it was
// first sent with. Keys are opaque here. Main thread only.
namespace DraftReceipts {

inline const QString fileName = QStringLiteral("mail-action-receipts.json");
inline constexpr qsizetype maximumBytes = 1048576;
inline constexpr qsizetype maximumReceipts = 1024;

// The receipts as stored; none without a file. A file the owner-only reader
// refuses, that is too large, not an object of UUID texts or holds more than
// 1024 receipts gives "Saved mail approval receipts could not be read. Their
// file has been preserved." and is never written afterwards.
QMap<QString, QString> read(const QString& account);
// The id recorded under `key`, recording a fresh lowercase one first when
// there is none (at most 1024 receipts). A new id is the file's for every
// later read at once and on the disk once `durable` settles: the approval
// that carries it is sent only after that.
struct Request {
  QString id;
  Promise<void> durable;
};
[[nodiscard]] Request request(const QString& account, const QString& key);
// Removes `key`; the file is rewritten even when it was absent. On the disk
// once the promise settles.
[[nodiscard]] Promise<void> settle(const QString& account, const QString& key);

}  // namespace DraftReceipts
}  // namespace sylvarin
