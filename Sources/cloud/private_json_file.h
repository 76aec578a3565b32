#pragma once

#include <QByteArrayView>
#include <QString>

namespace sylvarin::PrivateJSONFile {

inline constexpr qsizetype maximumSize = 1024 * 1024;

// Replaces `root/name` with exactly `data`, crash-safely: a reader sees the
// whole old or the whole new content, also after a power loss. `root` must be
// an existing real directory (no symbolic link) owned by this user with no
// group or other permission bits; `name` one path component. Every failure
// throws VozaError::invalidResponse.
//
// Receipt writers take note: a failure of the final directory flush reports
// failure although the new content is already in place under `name`.
void write(QByteArrayView data, const QString& root, const QString& name);

// Replaces `root/name` with exactly `data` atomically but without flushing:
// a reader sees the whole old or the whole new content, while a power loss
// may leave the old content, the new or an empty file. Only for a file made
// anew from its inputs at every use and compared before it is trusted, never
// for a receipt or anything that must survive a crash. Same checks and
// errors as write().
void replace(QByteArrayView data, const QString& root, const QString& name);

// The core shared with other receipt writers that throw their own error:
// the temporary file is `prefix` + a fresh UUID, no size limit. False on
// every failure, with no temporary file left behind.
bool writeCrashSafely(QByteArrayView data, const QString& root, const QString& name, const QString& prefix);

// Removes the temporary files that writeCrashSafely left in `root` under
// `prefix` when the process died between writing one and renaming it into
// place: regular files named exactly `prefix` + a UUID, nothing else (a
// symbolic link or a folder so named stays). Only for a caller that is the
// folder's one writer under that prefix at this moment, or it could take
// another writer's file from under its rename. Best effort: returns how many
// were removed, and a root that is not a private directory is left alone.
int removeTemporaries(const QString& root, const QString& prefix);

}  // namespace sylvarin::PrivateJSONFile
