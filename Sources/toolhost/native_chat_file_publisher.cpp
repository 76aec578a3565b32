/*
 * Resolves an agent's path to a file of the workspace and reads that file. resolve() works on text
 * alone and touches no disk; read() checks the path again and opens it piece by piece, each from
 * the descriptor of the folder before. Failures of the walk that the agent can correct throw
 * NativeWorkspaceInputError, the others VezivudMCPError. The file's state is taken before and
 * after reading, and bytes are returned only when both agree.
 */
#include "toolhost/native_chat_file_publisher.h"

#include "toolconnection/vezivud_mcp_error.h"
#include "workspace/workspace_locations.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sylvarin {

const char* NativeWorkspaceInputError::what() const noexcept {
  switch (kind_) {
    case Case::fileReference:
      return "Use an existing regular file inside the selected workspace, with an absolute or workspace-relative "
             "path, or a valid snapshot_id returned by this assignment.";
    case Case::range:
      return "Use a byte offset within the file and a limit from 1 to 65536.";
    case Case::tooLarge:
      return "The file is over 50 MiB; read a part of it with a workspace command such as /usr/bin/head or "
             "/usr/bin/tail, or use a smaller file.";
    case Case::other:
      // The pointer is into text_, so it is valid only while this error object lives.
      return text_.c_str();
  }
  return "";
}

namespace NativeWorkspaceFileReference {

std::optional<QString> resolve(const QString& reference, const QString& workspace) {
  if (reference.isEmpty() || reference.contains(QChar(0))) return std::nullopt;
  const QString joined = reference.startsWith(u'/') ? reference : workspace + u'/' + reference;
  const QString standardized = QDir::cleanPath(joined);
  // The slash matters: with workspace /w/a, "../ab/x" becomes /w/ab/x, which begins with /w/a but
  // lies outside it. The workspace itself is refused as well.
  if (!standardized.startsWith(workspace + u'/')) return std::nullopt;
  return standardized;
}

}  // namespace NativeWorkspaceFileReference

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

QByteArray NativeChatFilePublisher::read(const QString& path, const QString& workspace, bool allowEmpty) {
  WorkspaceLocations::validate(workspace);
  if (!path.startsWith(workspace + u'/')) throw VezivudMCPError::invalidResponse();
  const QStringList pieces = path.mid(workspace.size() + 1).split(u'/');
  for (const QString& piece : pieces) {
    // "a//b" yields an empty piece and is refused, and ".." would let the walk climb out of the
    // folder it has reached.
    if (piece.isEmpty() || piece == u"." || piece == u".." || piece.contains(QChar(0))) {
      throw VezivudMCPError::invalidResponse();
    }
  }
  UniqueFd directory(::open(QFile::encodeName(workspace).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) throw VezivudMCPError::invalidResponse();
  // A missing piece, a link (to a folder or a file) or a file where a folder
  // should be is the agent's choice of path, which it can correct: nothing
  // was read.
  const auto wrongPath = [] { return errno == ENOENT || errno == ELOOP || errno == ENOTDIR; };
  // O_NOFOLLOW covers only the last component of a path, so every folder is opened by itself. For
  // src/a/b.txt the loop opens src and a and leaves b.txt for the open below; a file directly in
  // the workspace skips the loop.
  for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
    const int next = ::openat(directory.get(), QFile::encodeName(pieces[i]).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // wrongPath() reads errno, so it must run before another system call can overwrite it.
      if (wrongPath()) throw NativeWorkspaceInputError::fileReference();
      throw VezivudMCPError::invalidResponse();
    }
    directory.reset(next);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test below
  // then refuses it.
  UniqueFd file(::openat(directory.get(), QFile::encodeName(pieces.last()).constData(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    if (wrongPath()) throw NativeWorkspaceInputError::fileReference();
    throw VezivudMCPError::invalidResponse();
  }

  struct stat before {};
  if (::fstat(file.get(), &before) != 0 || before.st_uid != ::getuid()) throw VezivudMCPError::invalidResponse();
  // A second hard link would make the same file reachable under another name, perhaps outside the
  // workspace.
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 || (before.st_size == 0 && !allowEmpty))
    throw NativeWorkspaceInputError::fileReference();
  if (before.st_size > maximumFileBytes) throw NativeWorkspaceInputError::tooLarge();
  QByteArray bytes;
  bytes.reserve(qsizetype(before.st_size));
  QByteArray chunk(1048576, Qt::Uninitialized);
  // Reads to the end of the file rather than to the size seen before, so that growth shows up in
  // the byte count.
  while (true) {
    const ssize_t n = ::read(file.get(), chunk.data(), size_t(chunk.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw VezivudMCPError::invalidResponse();
    }
    if (n == 0) break;
    // Tested before the append, so a file growing during the read cannot push the buffer past the
    // limit. Exactly 52428800 bytes still pass.
    if (bytes.size() + n > maximumFileBytes) throw NativeWorkspaceInputError::tooLarge();
    bytes.append(chunk.constData(), qsizetype(n));
  }
  struct stat after {};
  // Equal sizes are not enough, since 100 bytes may be overwritten by 100 others; that moves the
  // modification time. The change time also catches a writer that sets the modification time back.
  if (::fstat(file.get(), &after) != 0 || bytes.size() != before.st_size || after.st_size != before.st_size ||
      !sameTime(after.st_mtim, before.st_mtim) || !sameTime(after.st_ctim, before.st_ctim)) {
    throw VezivudMCPError::invalidResponse();
  }
  return bytes;
}

}  // namespace sylvarin
