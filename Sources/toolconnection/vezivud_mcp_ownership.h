#pragma once

#include "platform/unique_fd.h"

#include <QString>

#include <memory>

namespace sylvarin {

// The account's lock that allows one connected MCP client per account and
// namespace on this machine, across processes: an exclusive flock on
// <data home>/Sylvarin/OAuthLocks/<sha256(namespace ":" owner)>.lock, held for
// as long as this object lives. The file stays empty and is never removed.
class VezivudMCPOwnership {
 public:
  // `owner` is the lowercased account e-mail. Throws VezivudMCPError::busy
  // when another holder has the lock, VezivudMCPError::reconnect when the
  // folder or the file is not owner-only, and std::system_error when the
  // folder cannot be made.
  static std::unique_ptr<VezivudMCPOwnership> acquire(const QString& owner, const QString& ns);

  // The lock file's path for an owner and namespace.
  static QString lockPath(const QString& owner, const QString& ns);

  VezivudMCPOwnership(const VezivudMCPOwnership&) = delete;
  VezivudMCPOwnership& operator=(const VezivudMCPOwnership&) = delete;
  ~VezivudMCPOwnership();

 private:
  explicit VezivudMCPOwnership(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace sylvarin
