/*
 * Checks downloaded bytes against a record's size and digest, and saves bytes to disk on a thread
 * pool thread.
 */
#include "records/verified_download.h"

#include "platform/saved_file.h"
#include "platform/sha256.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QtConcurrent/QtConcurrentRun>

namespace sylvarin {

bool matchesRecord(const CloudRecord& record, const QByteArray& bytes) {
  const std::optional<std::int64_t> size = vezivudInteger(record.fields.value(QStringLiteral("size")));
  // A missing or different size refuses the bytes before any hashing.
  if (!size || *size != bytes.size()) return false;
  const QJsonValue digest = record.fields.value(QStringLiteral("sha256"));
  return digest.isString() && digest.toString() == sha256Hex(bytes);
}

QFuture<QString> writeAtomically(QString path, QByteArray bytes) {
  // The lambda owns path and bytes because it can outlive this call.
  return QtConcurrent::run(
      [path = std::move(path), bytes = std::move(bytes)] { return saveFileAtomically(path, bytes); });
}

}  // namespace sylvarin
