#pragma once

#include <QString>
#include <QStringList>

namespace sylvarin {

// What one workspace command may touch: its workspace folder, its temporary
// folder inside it and the application's node runtime, and what it must keep
// away from. A plain value; every path is held resolved through symbolic links
// and cleaned.
class WorkspaceCommandPolicy {
 public:
  // Throws SylvarinError::message("Choose a project folder outside Sylvarin
  // and credential storage.") when the workspace overlaps a protected or
  // application location, the temporary folder is not strictly inside the
  // workspace, or either overlaps an entry of the two lists; and
  // VozaError::invalidConnection when the workspace is not an existing
  // directory of this user.
  WorkspaceCommandPolicy(const QString& workspace, const QString& temporary, const QString& node,
                         const QStringList& protectedLocations, const QStringList& readOnly);

  const QString& workspace() const { return workspace_; }
  const QString& temporary() const { return temporary_; }
  const QString& node() const { return node_; }
  // The caller's denied locations followed by WorkspaceLocations::protectedRoots().
  const QStringList& protectedLocations() const { return protected_; }
  // The caller's read-only locations followed by WorkspaceLocations::appRoots().
  const QStringList& readOnly() const { return readOnly_; }

  // The program to start for a name: "node" is the application's own node;
  // anything else must be an absolute path whose resolved target is an
  // executable file under /usr/bin/ or /bin/ or inside the workspace.
  // Otherwise throws NativeWorkspaceInputError with a sentence that tells the
  // agent what to give instead (the full path of an installed program).
  QString program(const QString& name) const;

  // The sandbox profile text for a command under this policy.
  QString profile(bool network) const;
  // The same text from its parts, `runtime` being the folder that holds the
  // node runtime's own folder. The sandbox helper accepts exactly what this
  // writes.
  static QString profileText(const QString& workspace, const QString& runtime, const QStringList& protectedLocations,
                             const QStringList& readOnly, bool network);

  // The path as a JSON string literal, quotes included, slashes unescaped.
  static QString quote(const QString& path);

 private:
  QString workspace_;
  QString temporary_;
  QString node_;
  QStringList protected_;
  QStringList readOnly_;
};

}  // namespace sylvarin
