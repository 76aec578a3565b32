#pragma once

#include "platform/private_file.h"
#include "platform/promise.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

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

// The files the main thread reads, changes and saves in one step (receipt
// lists, drafts) go through their HeldFile (platform/held_file.h): the change
// is the file's for this process at once, its crash-safe write is made by the
// worker, and the promise settles once it is on the disk. A caller whose next
// step needs the change durable (a receipt before the request it guards)
// awaits the promise before that step; every caller awaits it to learn of a
// failed write, which rejects it with the error the synchronous writer throws.

// The file as a reader of this process sees it: the held content while its
// write is pending (Read, or Missing for a removal), else PrivateFile::read.
PrivateFile readHeld(const QString& root, const QString& name, qint64 maximum);
// Settles once what a reader of root/name sees is on the disk.
[[nodiscard]] Promise<void> heldWritten(const QString& root, const QString& name);
// write() through the held file: the size is checked here (and throws), the
// rest of write()'s failures reject the promise.
[[nodiscard]] Promise<void> hold(QByteArray data, const QString& root, const QString& name);
// writeCrashSafely() through the held file; a failure rejects the promise with
// what `failed` throws.
[[nodiscard]] Promise<void> holdCrashSafely(QByteArray data, const QString& root, const QString& name,
                                            const QString& prefix, std::function<void()> failed);
// Removes root/name through the held file, the removal flushed to the folder;
// no file is no failure, any other rejects the promise with
// SylvarinError::message (the platform's text).
[[nodiscard]] Promise<void> holdRemoval(const QString& root, const QString& name);

}  // namespace sylvarin::PrivateJSONFile
