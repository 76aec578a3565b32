#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace sylvarin::ExecutionReceipts {

inline constexpr qint64 readLimit = 1024 * 1024;
// What a receipt's temporary file is called before it is renamed into place.
inline const QString temporaryPrefix = QStringLiteral(".execution-receipt-");

// Stores `object` (compact, sorted keys) as the whole content of `path`,
// crash-safely, in a directory that must be a real directory of this user
// with no group or other permission bits. Every failure throws
// VezivudMCPError::invalidResponse and leaves no temporary file; a failure of
// the final directory flush is reported although the new content is in place.
void save(const QJsonObject& object, const QString& path);

// A leftover receipt: nothing when missing. A file that is not ours to trust
// (a link, another owner, several links, group or other bits, over 1 MiB)
// throws SylvarinError with `refused`; content that is not a JSON object
// throws SylvarinError with `refused` as well. The file is never touched.
std::optional<QJsonObject> read(const QString& path, const QString& refused);

bool exists(const QString& path);
// Removes `path` and flushes its folder; a missing file counts as removed.
// Throws std::system_error.
void remove(const QString& path);

}  // namespace sylvarin::ExecutionReceipts
