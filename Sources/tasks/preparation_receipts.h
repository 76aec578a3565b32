#pragma once

#include "platform/promise.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>

namespace sylvarin {

// One task preparation request that is saved and not yet settled: sent again
// exactly as it stands until a reply that echoes its id settles it.
struct PreparationIntent {
  QString task;        // the task's id, lowercase UUID; also its key in the file
  QString id;          // the request id, lowercase UUID
  QString kind;        // "email" or "meeting"
  qint64 revision = 0; // the task's revision when the intent was made, 1...2^53 - 1
  QString worker;      // the local worker's id, lowercase UUID
  QString connection;  // the verified tool connection it was first sent on, lowercase UUID
  // The failed preparation the owner reviewed before asking again: exactly
  // "id" (lowercase UUID) and "revision" (64 lowercase hex digits).
  std::optional<QMap<QString, QString>> reviewed;

  QJsonObject json() const;
  friend bool operator==(const PreparationIntent&, const PreparationIntent&) = default;
};

using PreparationIntents = QMap<QString, PreparationIntent>;

// "preparation-requests.json" in the account's directory: every pending
// preparation request of the account, by task id. Written whole with the
// crash-safe private writer (a receipt that a power loss could lose would let
// the next start mint a second request) and read with the owner-only reader.
// An unreadable or refused file is never overwritten: every save follows a
// successful load. A save is the file's for every later load at once and on
// the disk once its promise settles (see PrivateJSONFile::hold): the request
// it guards is sent only after that.
namespace PreparationReceipts {

inline constexpr qsizetype maximumSize = 1024 * 1024;
inline constexpr qsizetype maximumEntries = 1000;
inline constexpr qint64 maximumRevision = 9'007'199'254'740'991;  // 2^53 - 1
inline const QString fileName = QStringLiteral("preparation-requests.json");

// Throws SylvarinError ("The saved preparation requests need review." or
// "The saved preparation review needs verification."), JsonError for content
// that does not decode, or the file system's error. No file: an empty map.
PreparationIntents load(const QString& account);
[[nodiscard]] Promise<void> save(const PreparationIntents& intents, const QString& account);
void validate(const PreparationIntents& intents);

// The file's content for `intents` (not validated), and the map a content
// decodes to (not validated; JsonError when it does not decode).
QByteArray encode(const PreparationIntents& intents);
PreparationIntents decode(const QByteArray& content);

}  // namespace PreparationReceipts

}  // namespace sylvarin
