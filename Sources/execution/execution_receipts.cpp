/*
 * Stores one JSON object per receipt file and reads it back, blocking on the disk in the calling
 * thread. Reading separates a missing file, which is an ordinary empty result, from one that is
 * refused or does not parse, which throws the caller's own text.
 */
#include "execution/execution_receipts.h"

#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "execution/voza_executor_rules.h"
#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"
#include "platform/private_file.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <sys/stat.h>

namespace sylvarin::ExecutionReceipts {

void save(const QJsonObject& object, const QString& path) {
  const QFileInfo info(path);
  {
    // The executor goes through the line; a direct call (a tool, a test)
    // chose to wait on the disk.
    const GuiThreadDisk::Allowance allowed("the receipt is durable before the side effect it guards is sent");
    // The writer takes folder and name apart: "/a/b.json" becomes "/a" and "b.json". Its false
    // result is turned into the exception here.
    if (!PrivateJSONFile::writeCrashSafely(VozaExecutorRules::serialise(object), info.path(), info.fileName(),
                                           temporaryPrefix))
      throw VezivudMCPError::invalidResponse();
  }
}

std::optional<QJsonObject> read(const QString& path, const QString& refused) {
  const PrivateFile file = PrivateFile::read(path, readLimit);
  // Missing and refused are settled before the bytes are parsed, so only content from an accepted
  // file reaches the parser.
  if (file.status == PrivateFile::Status::Missing) return std::nullopt;
  if (file.status == PrivateFile::Status::Refused) throw SylvarinError::message(refused);
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &error);
  // Valid JSON is not enough: an array such as [1] parses without error and is still refused.
  if (error.error != QJsonParseError::NoError || !document.isObject()) throw SylvarinError::message(refused);
  return document.object();
}

bool exists(const QString& path) {
  struct stat st {};
  // Looks at the entry itself without following it, so a symbolic link counts as existing even
  // when its target is gone.
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

void remove(const QString& path) {
  const GuiThreadDisk::Allowance allowed("a removed receipt is gone from the disk before what it guarded is done "
                                         "again");
  removeDurably(path);
}

}  // namespace sylvarin::ExecutionReceipts
