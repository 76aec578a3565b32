#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace sylvarin {

// The record of one workspace volume, as kept in "workspace-volumes.json".
struct WorkspaceVolumeProof {
  QString id;      // lowercase UUID; the name of Workspaces/<id> and of the mount point
  QString source;  // the project folder the volume was filled from
  QString name;    // its display name: the folder's last path component
  QString image;   // <account directory>/Workspaces/<id>/workspace.sparseimage
  QString mount;   // <mount base>/<id>: the workspace path
  QString uuid;    // the volume's file-system UUID, lowercase
  qint64 capacityBytes = 0;

  QJsonObject toJson() const;
  // All seven keys required with their types; nothing otherwise.
  static std::optional<WorkspaceVolumeProof> fromJson(const QJsonObject& object);
  friend bool operator==(const WorkspaceVolumeProof&, const WorkspaceVolumeProof&) = default;
};

// The mount-point directory, held open while the volume covers it. Its mode is
// 0 and it has no ACL, so while uncovered nobody but the super-user can enter
// or write it.
class WorkspaceCoveredRoot {
 public:
  // Opens the (still uncovered) mount point and strips its ACLs. The super-user
  // also drops its mode to 0 at once; a normal user's mount goes through the
  // setuid fusermount3, which must enter the directory, so seal() does that
  // after the attach, through the descriptor.
  explicit WorkspaceCoveredRoot(const QString& path);
  ~WorkspaceCoveredRoot();
  WorkspaceCoveredRoot(const WorkspaceCoveredRoot&) = delete;
  WorkspaceCoveredRoot& operator=(const WorkspaceCoveredRoot&) = delete;

  void seal();
  void validate() const;

  int descriptor() const { return descriptor_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

 private:
  int descriptor_ = -1;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// The in-memory proof that a workspace volume is mounted and still the one
// that was prepared, with the one command lease of its workspace. Live
// isolations sit in a process-wide registry keyed by the workspace path.
// Every refusal is "The local workspace is unavailable. Reconnect it before
// running commands." unless noted.
class WorkspaceIsolation : public std::enable_shared_from_this<WorkspaceIsolation> {
 public:
  static constexpr qint64 minimumCapacity = 134217728;   // 128 MiB
  static constexpr qint64 maximumCapacity = 2147483648;  // 2 GiB

  class CommandLease {
   public:
    // Dropping a lease does not release it: a command whose end is unknown
    // keeps its workspace leased.
    ~CommandLease() = default;
    CommandLease(const CommandLease&) = delete;
    CommandLease& operator=(const CommandLease&) = delete;
    // Once; a second release does nothing.
    void release();
    // Gives the lease up without releasing it: its command may still run, and
    // nothing can prove otherwise. The workspace takes no further command, and
    // a reconnect is told that only a restart clears it.
    void abandon();
    const std::shared_ptr<WorkspaceIsolation>& owner() const { return owner_; }

   private:
    friend class WorkspaceIsolation;
    explicit CommandLease(std::shared_ptr<WorkspaceIsolation> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<WorkspaceIsolation> owner_;
    bool released_ = false;
  };

  // A validated isolation, not yet registered.
  static std::shared_ptr<WorkspaceIsolation> make(const WorkspaceVolumeProof& proof, const QString& authorityRoot,
                                                  std::shared_ptr<WorkspaceCoveredRoot> covered);
  ~WorkspaceIsolation();
  WorkspaceIsolation(const WorkspaceIsolation&) = delete;
  WorkspaceIsolation& operator=(const WorkspaceIsolation&) = delete;

  void validate() const;
  // Puts the root's mode (0700) and access lists (none) back as attach sets
  // them, through the root's own descriptor: a command may chmod or setfacl
  // the workspace root (neither can be forbidden to it), and the proof would
  // then refuse every later command until a reattach. Nothing else is
  // repaired: a root of another owner, device or kind is left for the proof
  // to refuse.
  void restoreRoot() const;
  std::unique_ptr<CommandLease> commandLease();
  // The launcher's standard input: one end of a socket pair whose other end
  // carried "W" with the root and covered descriptors. The caller owns it.
  int supervisorInput() const;

  const QString& workspace() const { return workspace_; }
  const QString& authorityRoot() const { return authorityRoot_; }
  const WorkspaceVolumeProof& proof() const { return proof_; }
  const WorkspaceCoveredRoot& covered() const { return *covered_; }
  int activeCommands() const;

  // Registry. `lock()` guards it together with every lease count.
  static std::mutex& lock();
  // Registers under workspace(), replacing any entry. Caller holds lock().
  static void registerLocked(const std::shared_ptr<WorkspaceIsolation>& isolation);
  // The isolation registered under exactly `path`, unchecked; nothing touches
  // the disk.
  static std::shared_ptr<WorkspaceIsolation> registered(const QString& path);
  static std::shared_ptr<WorkspaceIsolation> require(const QString& folder,
                                                     const std::optional<QString>& authorityRoot = std::nullopt);
  // The registered isolation that may be reused, or none (an invalid one is
  // dropped). Caller holds lock(). A lease still out throws "The previous
  // command is still closing. Try reconnecting again shortly."
  static std::shared_ptr<WorkspaceIsolation> reconnectableLocked(const QString& folder, const QString& authorityRoot);
  // Drops the registration of `folder` (resolved as require() does) if it is
  // `isolation`; the next preparation attaches the volume afresh.
  static void unregister(const std::shared_ptr<WorkspaceIsolation>& isolation);
  // Drops every registration and returns what was registered (a quit).
  static QList<std::shared_ptr<WorkspaceIsolation>> unregisterAll();
  // For tests: forget every registration.
  static void unregisterAllForTesting();

  // This boot of the machine, as lowercase UUID text.
  static QString bootSession();
  // The volume UUID of the volume whose root is `descriptor`, lowercase.
  static QString volumeUUID(int descriptor);

 private:
  WorkspaceIsolation() = default;
  void validateUnlocked() const;

  QString workspace_;
  QString authorityRoot_;
  WorkspaceVolumeProof proof_;
  std::shared_ptr<WorkspaceCoveredRoot> covered_;
  int rootFD_ = -1;
  std::uint64_t device_ = 0;
  int activeCommands_ = 0;
  bool abandoned_ = false;
};

}  // namespace sylvarin
