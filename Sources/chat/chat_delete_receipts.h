#pragma once

#include "chat/chat_types.h"
#include "platform/promise.h"

#include <QHash>
#include <QString>

namespace sylvarin {

// The account's deletions in progress, "pending-chat-deletes.json": one
// receipt per conversation id, checked the same way on every load and save.
// A save is the file's for this process at once (load() reads it back) and
// written by the held files' worker; its promise settles once it is on the
// disk, and the request a receipt guards waits for it.
namespace ChatDeleteReceipts {
inline constexpr int maximumReceipts = 256;
inline constexpr int maximumTitleLength = 2000;
inline constexpr int maximumFiles = 10;

// A conversation state from which a deletion may begin.
bool isFinalState(const QString& state);
QHash<QString, ChatDeleteReceipt> load(const QString& account);
// A refused set of receipts throws at once; a failed write rejects the promise.
[[nodiscard]] Promise<void> save(const QHash<QString, ChatDeleteReceipt>& receipts, const QString& account);
}  // namespace ChatDeleteReceipts

}  // namespace sylvarin
