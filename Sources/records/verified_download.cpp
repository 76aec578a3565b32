#include "records/verified_download.h"

#include "platform/sha256.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

namespace sylvarin {

bool matchesRecord(const CloudRecord& record, const QByteArray& bytes) {
  const std::optional<std::int64_t> size = vezivudInteger(record.fields.value(QStringLiteral("size")));
  if (!size || *size != bytes.size()) return false;
  const QJsonValue digest = record.fields.value(QStringLiteral("sha256"));
  return digest.isString() && digest.toString() == sha256Hex(bytes);
}

QFuture<QString> writeAtomically(QString path, QByteArray bytes) {
  return QtConcurrent::run([path = std::move(path), bytes = std::move(bytes)]() -> QString {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    if (file.write(bytes) != bytes.size()) {
      const QString text = file.errorString();
      file.cancelWriting();
      return text;
    }
    if (!file.commit()) return file.errorString();
    return QString();
  });
}

}  // namespace sylvarin
