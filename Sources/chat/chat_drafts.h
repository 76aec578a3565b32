#pragma once

#include "platform/promise.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace sylvarin {

// The composer drafts of an account, "chat-drafts.json" in its directory: a
// JSON object of draft key ("new" or a conversation id) to text. Lengths are
// in user-perceived characters, so an accented letter counts once.
//
// Saved per keystroke pause: a save or a clear is the file's for this process
// at once (load() reads it back) and written by the held files' worker; its
// promise settles once it is on the disk, and a caller whose next step relies
// on it (a receipt written or removed after it) awaits it first.
namespace ChatDrafts {
inline constexpr int maximumDrafts = 256;
inline constexpr int maximumLength = 16000;
inline constexpr qint64 maximumFileSize = 1048576;

// A draft key: "new" or a UUID (either letter case).
bool isKey(const QString& key);
QHash<QString, QString> load(const QString& account);
// Refusals of the drafts themselves throw at once; a failed write rejects
// the promise.
//
// A draft over the length limit, or a new draft past the most there may be,
// refuses the whole save, unless `refused` is given: then that draft alone
// is refused (its key mapped there to the refusal's words) and keeps the
// text this process last read or wrote for it, while every other draft is
// saved. One long draft, or one too many, must not cost the owner the others.
[[nodiscard]] Promise<void> save(const QHash<QString, QString>& drafts, const QString& account,
                                 QHash<QString, QString>* refused = nullptr);
// The refusals' words.
QString tooLongText();
QString tooManyText();
[[nodiscard]] Promise<void> clear(const QString& account);
}  // namespace ChatDrafts

}  // namespace sylvarin
