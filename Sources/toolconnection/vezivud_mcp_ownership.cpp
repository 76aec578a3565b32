/*
 * Takes the account's lock by making and checking the folder, then opening, checking and locking
 * the file in it. The descriptor moves into the returned object, so the lock lives as long as that
 * object does. A folder or file that fails its check asks for a reconnect, while a refused lock
 * reports busy.
 */
#include "toolconnection/vezivud_mcp_ownership.h"

#include "cloud/account_directory.h"
#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"
#include "platform/sha256.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin {

namespace {

QString lockFolder() { return AgentRuntime::applicationDataRoot() + QStringLiteral("/OAuthLocks"); }

bool isPrivateOf(const struct stat& st, bool directory) {
  const bool type = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  // 077 covers the permission bits of group and others: 0600 leaves 0 and passes, 0640 leaves 040
  // and fails.
  return type && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString VezivudMCPOwnership::lockPath(const QString& owner, const QString& ns) {
  // The hash gives a file name of fixed length whatever characters the owner contains.
  return lockFolder() + u'/' + sha256Hex((ns + u':' + owner).toUtf8()) + QStringLiteral(".lock");
}

std::unique_ptr<VezivudMCPOwnership> VezivudMCPOwnership::acquire(const QString& owner, const QString& ns) {
  const QString folder = lockFolder();
  {
    const GuiThreadDisk::Allowance allowed("the lock folder exists before the ownership lock is taken in it");
    makePrivateDirectories(folder);
  }
  struct stat st {};
  // lstat does not follow a link in the folder's place, so such a link fails the directory test.
  if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !isPrivateOf(st, true)) {
    throw VezivudMCPError::reconnect();
  }
  UniqueFd fd(::open(QFile::encodeName(lockPath(owner, ns)).constData(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw VezivudMCPError::reconnect();
  // Checked on the open descriptor, so the answer describes the very file that is locked next.
  if (::fstat(fd.get(), &st) != 0 || !isPrivateOf(st, false) || st.st_nlink != 1) throw VezivudMCPError::reconnect();
  // Per open file description: a second attempt fails even in this process.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw VezivudMCPError::busy();
  return std::unique_ptr<VezivudMCPOwnership>(new VezivudMCPOwnership(std::move(fd)));
}

VezivudMCPOwnership::~VezivudMCPOwnership() {
  if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace sylvarin
