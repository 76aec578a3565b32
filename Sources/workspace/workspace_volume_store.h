#pragma once

#include "platform/cancellation_token.h"
#include "workspace/workspace_isolation.h"

#include <QFuture>
#include <QMap>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace sylvarin {

class WorkspaceVolumeTool;

// The workspace volumes of one account: which project folder has a volume,
// reattaching a recorded one, creating and filling a new one, the record file
// "workspace-volumes.json", and the owner lock that keeps a second process away
// from the account's volumes for the rest of this process's life.
//
// prepare() blocks (it runs the volume programs and copies files): call it
// off the main thread. Each refusal names what it found (the folder or file,
// its owner or mode, the system's reason) and then what to do about it.
class WorkspaceVolumeStore {
 public:
  static constexpr int maximumVolumes = 32;
  static constexpr qint64 capacityBytes = 536870912;

  // `mountBase` defaults to <XDG cache>/SylvarinWorkspaces/<sha256 of root>;
  // `tool` to the machine's volume tool.
  explicit WorkspaceVolumeStore(const QString& root, std::optional<QString> mountBase = std::nullopt,
                                WorkspaceVolumeTool* tool = nullptr);

  static QString mountBasesRoot();  // <XDG cache>/SylvarinWorkspaces
  static QString defaultMountBase(const QString& root);

  const QString& root() const { return root_; }
  const QString& mountBase() const { return mountBase_; }

  // The display name of the recorded volume mounted at `folder` (compared as
  // written, links not resolved): control characters become spaces, at most
  // 256 characters. Nothing when no record matches.
  std::optional<QString> savedName(const QString& folder) const;

  // Turns a project folder, or a volume's own mount path, into a registered,
  // validated isolation: reattaches the recorded volume, or creates one.
  std::shared_ptr<WorkspaceIsolation> prepare(const QString& source, const CancellationToken& cancel = {});

  // The parsed record file by id; empty when it does not exist.
  QMap<QString, WorkspaceVolumeProof> records() const;

  // Whether a file system is mounted exactly on `path`.
  static bool isMounted(const QString& path);

  // The volume at `workspace` did not answer: on a thread of its own, its
  // daemon is ended, its registration dropped and the volume attached afresh
  // for the same account. `authorityRoot`, the account directory, is for a
  // volume nothing registered yet (the program's start): it is attached for
  // that account. Returns at once; one recovery per workspace at a time. The
  // future (of this recovery, or of the one already under way) finishes
  // when the recovery has ended, attached or not.
  static QFuture<void> reattachUnanswering(const QString& workspace, WorkspaceVolumeTool* tool = nullptr,
                                           std::optional<QString> authorityRoot = std::nullopt);
  // The recovery of `workspace` under way, if any.
  static std::optional<QFuture<void>> recovery(const QString& workspace);

  // Before an execution first uses its workspace: the volume's root is put
  // back as a new volume has it (a command may have changed its mode) and
  // the volume proven; one that does not prove (its daemon died) is attached
  // afresh when it is one of the account's recorded volumes. A folder that is
  // no recorded volume is left as it is. Blocking: on a worker, within the
  // volume's answer bound. Throws what a fresh attach meets.
  static void readyForUse(const QString& workspace, const QString& authorityRoot, WorkspaceVolumeTool* tool = nullptr);

  // At quit: every volume this process attached is let go without waiting
  // for it (WorkspaceVolumeTool::release), so that nothing of the program
  // stays behind, and the next start finds nothing to detach. Blocks for
  // the detaches alone: call it off the main thread. Never fails.
  static void releaseAtQuit(WorkspaceVolumeTool* tool = nullptr,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

 private:
  void acquireOwner();
  static void privateDirectory(const QString& path);
  std::shared_ptr<WorkspaceIsolation> open(const WorkspaceVolumeProof& record);
  void detachLeftBehind(const QString& mount);
  void detachOthers(const QMap<QString, WorkspaceVolumeProof>& saved, const QString& keep);
  void assertCommandsRetired(const WorkspaceVolumeProof& record) const;
  std::shared_ptr<WorkspaceIsolation> create(const QString& source, QMap<QString, WorkspaceVolumeProof>& saved,
                                             const CancellationToken& cancel);
  void reconcileImports(const QMap<QString, WorkspaceVolumeProof>& saved);
  void association(const WorkspaceVolumeProof& record) const;
  QString mountPointOf(const QString& id) const { return mountBase_ + u'/' + id; }
  QString volumeFolderOf(const QString& id) const { return root_ + QStringLiteral("/Workspaces/") + id; }

  QString root_;
  QString mountBase_;
  WorkspaceVolumeTool* tool_;
};

}  // namespace sylvarin
