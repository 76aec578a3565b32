#include "chat/pending_message_file.h"

#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "platform/gui_thread_disk.h"
#include "workspace/native_workspace_command.h"

#include <QFile>
#include <QJsonDocument>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sylvarin::PendingMessageFile {

QString receiptID(const QJsonObject& payload, const QString& id) {
  const QJsonValue request = payload.value(QStringLiteral("request_id"));
  if (request.isString()) return request.toString();
  const QJsonValue message = payload.value(QStringLiteral("message_id"));
  if (message.isString()) return message.toString();
  return id;
}

QByteArray encode(const Contents& c) {
  const QJsonObject object{{QStringLiteral("id"), c.id},
                           {QStringLiteral("path"), c.path},
                           {QStringLiteral("payload"), c.payload},
                           {QStringLiteral("text"), c.text},
                           {QStringLiteral("receipt_id"), receiptID(c.payload, c.id)},
                           {QStringLiteral("phase"), c.phase},
                           {QStringLiteral("draft_key"), c.draftKey},
                           {QStringLiteral("draft_text"), c.draftText}};
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void write(const Contents& contents, const QString& account) {
  {
    const GuiThreadDisk::Allowance allowed("the receipt is durable before the side effect it guards is sent");
    PrivateJSONFile::write(encode(contents), AgentRuntime::accountDirectory(account), fileName);
  }
}

bool removeIfReceipt(const QString& receiptID, const QString& account) {
  const QString path = AgentRuntime::accountDirectory(account) + QLatin1Char('/') + fileName;
  QByteArray bytes;
  try {
    bytes = NativeWorkspaceCommand::read(path, PrivateJSONFile::maximumSize);
  } catch (...) {
    return false;
  }
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
  if (parse.error != QJsonParseError::NoError || !document.isObject()) return false;
  const QJsonValue stored = document.object().value(QStringLiteral("receipt_id"));
  if (!stored.isString() || stored.toString() != receiptID) return false;
  if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
    throw SylvarinError::message(QString::fromLocal8Bit(std::strerror(errno)));
  return true;
}

}  // namespace sylvarin::PendingMessageFile
