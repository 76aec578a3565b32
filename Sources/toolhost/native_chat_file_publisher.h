#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace sylvarin {

// Input from the agent that it can repair: refused with a fixed sentence.
class NativeWorkspaceInputError : public std::exception {
 public:
  enum class Case { fileReference, range };
  static NativeWorkspaceInputError fileReference() { return NativeWorkspaceInputError(Case::fileReference); }
  static NativeWorkspaceInputError range() { return NativeWorkspaceInputError(Case::range); }

  Case kind() const { return kind_; }
  QString message() const { return QString::fromUtf8(what()); }
  const char* what() const noexcept override;

 private:
  explicit NativeWorkspaceInputError(Case kind) : kind_(kind) {}
  Case kind_;
};

// Turning an agent-given path into a path inside the workspace.
namespace NativeWorkspaceFileReference {
// An absolute path, or one relative to the workspace, with "." and ".."
// removed textually (links are not resolved); nothing unless it lies inside
// the workspace. Empty references and NUL characters resolve to nothing.
std::optional<QString> resolve(const QString& reference, const QString& workspace);
}  // namespace NativeWorkspaceFileReference

class NativeChatFilePublisher {
 public:
  static constexpr qint64 maximumFileBytes = 52428800;

  // The bytes of one regular file of the workspace, opened component by
  // component without following any link: owned by this user, one link, at
  // most 50 MiB, non-empty unless `allowEmpty`, and unchanged while read.
  // Failures throw VezivudMCPError::invalidResponse; a protected workspace
  // throws its own refusal. Blocking: call it off the main thread.
  static QByteArray read(const QString& path, const QString& workspace, bool allowEmpty);
};

}  // namespace sylvarin
