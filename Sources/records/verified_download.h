#pragma once

#include "cloud/cloud_record.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

namespace sylvarin {

inline const QString fileVerificationFailed = QStringLiteral("File verification failed. Download it again.");

// The downloaded bytes match the record: exactly its integer "size" (a
// JSON number of integral value, at most 2^53 - 1) bytes, and a SHA-256 of
// exactly its "sha256" text (64 lowercase hexadecimal digits; a record
// without one, or with capitals, never matches).
bool matchesRecord(const CloudRecord& record, const QByteArray& bytes);

// Writes `bytes` to `path` as one atomic replacement (a temporary file in the
// same folder, renamed over the destination), on a worker thread. The future
// finishes with an empty text on success, else the platform's description;
// the destination is untouched on failure.
QFuture<QString> writeAtomically(QString path, QByteArray bytes);

}  // namespace sylvarin
