#include "chat/chat_drafts.h"

#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "platform/private_file.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

namespace sylvarin::ChatDrafts {
namespace {

const QString fileName = QStringLiteral("chat-drafts.json");

SylvarinError damaged() {
  return SylvarinError::message(QStringLiteral("Saved drafts could not be read. Their file has been preserved."));
}

}  // namespace

QHash<QString, QString> load(const QString& account) {
  const QString path = AgentRuntime::accountDirectory(account) + QLatin1Char('/') + fileName;
  PrivateFile file;
  try {
    file = PrivateFile::read(path, PrivateJSONFile::maximumSize);
  } catch (...) {
    throw damaged();
  }
  if (file.status == PrivateFile::Status::Missing) return {};
  if (file.status != PrivateFile::Status::Read) throw damaged();
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parse);
  if (parse.error != QJsonParseError::NoError || !document.isObject()) throw damaged();
  QHash<QString, QString> drafts;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().isString() || it.value().toString().size() > maximumLength) throw damaged();
    drafts.insert(it.key(), it.value().toString());
  }
  return drafts;
}

void save(const QHash<QString, QString>& drafts, const QString& account) {
  QJsonObject object;
  for (auto it = drafts.begin(); it != drafts.end(); ++it) {
    if (it.value().isEmpty()) continue;
    if (it.value().size() > maximumLength)
      throw SylvarinError::message(QStringLiteral("Reduce the draft to 16,000 characters before saving it."));
    object.insert(it.key(), it.value());
  }
  if (object.size() > maximumDrafts)
    throw SylvarinError::message(QStringLiteral("Too many saved drafts. Finish or clear an older draft."));
  PrivateJSONFile::write(QJsonDocument(object).toJson(QJsonDocument::Compact), AgentRuntime::accountDirectory(account),
                         fileName);
}

void clear(const QString& account) {
  const QString path = AgentRuntime::accountDirectory(account) + QLatin1Char('/') + fileName;
  if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
    throw SylvarinError::message(QString::fromLocal8Bit(std::strerror(errno)));
}

}  // namespace sylvarin::ChatDrafts
