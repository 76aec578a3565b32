/*
 * Turns an account id into its private folder below the user's data location; the id is hashed, so
 * whatever characters it holds, the folder name is plain hex of fixed length.
 */
#include "cloud/account_directory.h"

#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"
#include "platform/sha256.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <system_error>

namespace sylvarin::AgentRuntime {

namespace {

[[noreturn]] void throwErrno(int error, const QString& path) {
  throw std::system_error(error, std::generic_category(), QFile::encodeName(path).toStdString());
}

}  // namespace

QString applicationDataRoot() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  // A relative base would tie the path to the working directory, so it fails with ENOENT just as
  // an empty one does.
  if (base.isEmpty() || !base.startsWith(u'/')) throwErrno(ENOENT, QStringLiteral("data location"));
  return base + QStringLiteral("/Sylvarin");
}

QString accountDirectory(const QString& account) {
  const QString path = applicationDataRoot() + QStringLiteral("/Accounts/") + sha256Hex(account.toUtf8());
  {
    // The inner block ends the allowance as soon as the directories are made.
    const GuiThreadDisk::Allowance allowed("made and synced once per account and process, before any of the account's "
                                           "receipts is read or written");
    makePrivateDirectories(path);
  }
  return path;
}

}  // namespace sylvarin::AgentRuntime
