#pragma once

#include <QHash>
#include <QString>

namespace sylvarin {

// The composer drafts of an account, "chat-drafts.json" in its directory: a
// JSON object of draft key ("new" or a conversation id) to text. Lengths are
// in user-perceived characters, so an accented letter counts once.
namespace ChatDrafts {
inline constexpr int maximumDrafts = 256;
inline constexpr int maximumLength = 16000;
inline constexpr qint64 maximumFileSize = 1048576;

// A draft key: "new" or a UUID (either letter case).
bool isKey(const QString& key);
QHash<QString, QString> load(const QString& account);
void save(const QHash<QString, QString>& drafts, const QString& account);
void clear(const QString& account);
}  // namespace ChatDrafts

}  // namespace sylvarin
