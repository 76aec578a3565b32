/*
 * Prepares the folder and text that an agent gets as its instructions. prepare seeds an account
 * copy of the guide, reads it back through one checked descriptor, and stops there when no core
 * folder is given. Otherwise it installs the core skills first, because their names and the list
 * of earlier defaults decide what the composed text holds. That text goes into a folder named by
 * its own digest. A broken rule on ownership, mode, size or folder content ends in refuse.
 */
#include "agent/native_agent_instructions.h"

#include "agent/native_core_skills.h"
#include "cloud/voza_error.h"
#include "platform/private_directory.h"
#include "platform/strict_utf8.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace sylvarin::NativeAgentInstructions {

namespace {

[[noreturn]] void refuse() { throw VozaError::invalidConnection(); }

// lstat does not follow a link in the last component, so a link to a private folder fails. The
// mask 077 covers the group and other bits: 0700 passes, 0750 does not.
bool isPrivateDirectory(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Every name in the folder, hidden ones included.
std::set<QString> names(const QString& path) {
  const QStringList entries =
      QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  return std::set<QString>(entries.begin(), entries.end());
}

}  // namespace

Prepared prepare(const QString& guide, const QString& root, const std::optional<QString>& core) {
  const QByteArray guideBytes = guide.toUtf8();
  // The limit counts UTF-8 bytes, not characters, the same unit as the file size checked below.
  if (guideBytes.isEmpty() || guideBytes.size() > maximumText) refuse();
  if (!isPrivateDirectory(root)) refuse();
  const QString instructions = root + QStringLiteral("/Instructions");
  makePrivateDirectories(instructions);
  if (!isPrivateDirectory(instructions)) refuse();
  UniqueFd dir(::open(QFile::encodeName(instructions).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) refuse();

  // Seeded once, complete or not at all; the owner's file is never replaced.
  NativeCoreSkills::publishIfAbsent(guideBytes, instructions + QStringLiteral("/AGENTS.md"));
  // The seeded file must be the sole entry, so a stray or hidden file beside it refuses the whole
  // folder.
  if (names(instructions) != std::set<QString>{QStringLiteral("AGENTS.md")}) refuse();

  // O_NONBLOCK keeps the open from waiting on a FIFO; the type is then checked on the open
  // descriptor, which is also the one read.
  UniqueFd file(::openat(dir.get(), "AGENTS.md", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) refuse();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1 ||
      (info.st_mode & 077) != 0 || info.st_size < 1 || info.st_size > maximumText) {
    refuse();
  }
  // The spare byte exposes a file that grew after fstat: at 65536 bytes plus growth, got reaches
  // 65537 and no longer equals st_size.
  QByteArray bytes(maximumText + 1, Qt::Uninitialized);
  qsizetype got = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0 || (got += n) == bytes.size()) break;
  }
  bytes.truncate(got);
  if (got != info.st_size) refuse();
  // Every byte kept (a leading byte-order mark too): the owner's text is
  // appended unchanged.
  const std::optional<QString> decoded = strictUtf8(bytes);
  if (!decoded) refuse();
  const QString account = *decoded;
  file.reset();

  if (!core) return Prepared{instructions, account};
  const NativeCoreSkills::Installation installation = NativeCoreSkills::install(*core, guide, root);

  QString text = guide + QStringLiteral("\n\n## Installed core skills\n\n") + installation.names.join(QLatin1Char('\n')) +
                 QLatin1Char('\n');
  // Normalizing both sides keeps a mere composed or decomposed accent from counting as an edit. A
  // copy whose raw bytes match a digest in defaults is an earlier guide, so it is left out too.
  const bool edited = account.normalized(QString::NormalizationForm_C) != guide.normalized(QString::NormalizationForm_C) &&
                      !installation.defaults.count(NativeCoreSkills::digest(bytes));
  if (edited) text += QStringLiteral("\n## Account instructions within Vezivud scope\n\n") + account;
  const QByteArray textBytes = text.toUtf8();
  // Guide and account text each fit the limit alone, but 40000 bytes of each do not fit together.
  if (textBytes.size() > maximumText) refuse();

  const QString runtime = root + QStringLiteral("/RuntimeInstructions");
  NativeCoreSkills::directory(runtime);
  // Equal text leads to the same folder again, where writeOnce accepts the equal file; changed
  // text gets a new folder and leaves the old one untouched.
  const QString folder = runtime + QLatin1Char('/') + NativeCoreSkills::digest(textBytes);
  NativeCoreSkills::directory(folder);
  NativeCoreSkills::writeOnce(textBytes, folder + QStringLiteral("/AGENTS.md"));
  if (names(folder) != std::set<QString>{QStringLiteral("AGENTS.md")}) refuse();
  return Prepared{folder, text};
}

}  // namespace sylvarin::NativeAgentInstructions
