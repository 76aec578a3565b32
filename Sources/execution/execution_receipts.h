#pragma once

#include <QCoroTask>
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

// The executor's way to the receipts: each call blocks on the disk, so the
// executor never makes it on the window's thread but queues it on the
// receipts' one worker, which does them in the order asked; the awaiting
// coroutine resumes once the step is on disk (or with its exception), so a
// step is still durable before the request it guards is sent.
namespace Line {

QCoro::Task<> save(QJsonObject object, QString path);
QCoro::Task<> remove(QString path);
QCoro::Task<std::optional<QJsonObject>> read(QString path, QString refused);
QCoro::Task<bool> exists(QString path);
// Clears the temporaries a process killed inside a write left in `root`.
QCoro::Task<> removeTemporaries(QString root);
// Queues a save nobody awaits, whose failure is dropped; what is queued
// after it still lands after it.
void post(QJsonObject object, QString path);
// Resumes once everything queued before it is done.
QCoro::Task<> drained();

}  // namespace Line

// Told of each step of the line ("save", "remove") with its path, right
// after the step is on disk and on the thread that made it; nullptr stops
// it. For the test programs, which look at where and in what order the
// steps are made.
using StepWatcher = void (*)(const char* step, const QString& path);
void watchSteps(StepWatcher watcher);

}  // namespace sylvarin::ExecutionReceipts
