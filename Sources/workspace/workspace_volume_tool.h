#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

#include <sys/wait.h>

namespace sylvarin {

// One attached workspace image as the volume tool lists it.
struct AttachedImage {
  struct Entity {
    QString mountPoint;
    QString contentHint;  // the mount's file-system type
  };
  QString imagePath;
  QList<Entity> entities;
};

// The disk-image tool of the workspace volumes: sparse ext4 image files,
// served by fuse2fs on the mount point with ownership enforced by the kernel
// (default_permissions), nosuid and nodev, and detached with fusermount3.
// Behind this interface so the store's tests can replace it.
class WorkspaceVolumeTool {
 public:
  // The content hint of a workspace volume: fuse2fs mounts report
  // "fuse.ext4".
  static inline const QString volumeContentHint = QStringLiteral("fuse.ext4");
  static constexpr qint64 imageBytes = 536870912;  // 512 MiB, sparse

  virtual ~WorkspaceVolumeTool() = default;

  // Creates `image` (mode 0600 from the start, must not exist) as a sparse
  // 512 MiB ext4 file system whose root belongs to this user.
  virtual void create(const QString& image) = 0;
  virtual void attach(const QString& image, const QString& mountPoint) = 0;
  virtual void detach(const QString& mountPoint) = 0;
  // The images attached now, in mount-table order.
  virtual QList<AttachedImage> info() = 0;
  // Lets go of a volume whose daemon does not answer: the daemon is asked to
  // end (and continued, should it be stopped), killed if it does not, and
  // what is left of the mount is detached lazily. The default detaches.
  virtual void abandon(const QString& mountPoint) { detach(mountPoint); }
  // Lets go of a volume without waiting for it, as a quit does: the mount is
  // detached lazily (it goes once nothing uses it) and its daemon writes the
  // image back and ends by itself; one still running `releaseLimit` later is
  // ended by a watchdog process of its own, which outlives this one. The
  // default detaches.
  static constexpr std::chrono::milliseconds releaseLimit{30000};
  virtual void release(const QString& mountPoint, std::chrono::milliseconds limit = releaseLimit) {
    (void)limit;
    detach(mountPoint);
  }

  // The tool of this machine.
  static WorkspaceVolumeTool& system();
};

// Runs one program of the volume tool the way every such run goes: the
// absolute program path, the arguments as given (no shell), exactly the
// environment PATH=/usr/bin:/bin:/usr/sbin:/sbin, HOME, LANG=en_US.UTF-8;
// standard input the null device; standard error kept (its first 4 KiB)
// for the failure's text; standard output collected up to 4 MiB (more
// refuses); the program stopped when it runs longer than `limit`. Exit status 0 returns the output; any other end
// throws "The local workspace could not be prepared. Your original folder was
// not changed."; a program that cannot be started throws std::system_error.
// `inherited`, when not -1, is a descriptor the program gets as its
// descriptor 3 (a lock its daemon is to hold).
QByteArray runVolumeProgram(const QString& program, const QStringList& arguments,
                            std::chrono::milliseconds limit = std::chrono::seconds(45), int inherited = -1);

// The same run, whatever its exit status: for a program whose status says
// more than failed or not (e2fsck). A run past its limit or with too much
// output still throws.
struct VolumeProgramRun {
  int status = 0;  // as waitpid gives it
  QByteArray output;
  QByteArray errors;  // the first 4 KiB
  bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // What the program said of its end: its error output, or its output when
  // it wrote no error.
  QByteArray said() const;
};
VolumeProgramRun runVolumeProgramToItsEnd(const QString& program, const QStringList& arguments,
                                          std::chrono::milliseconds limit = std::chrono::seconds(45),
                                          int inherited = -1);

// The mounts of /proc/self/mountinfo (mount point, file-system type, source),
// with the table's octal escapes decoded.
struct MountTableEntry {
  QString mountPoint;
  QString fileSystemType;
  QString source;
};
QList<MountTableEntry> readMountTable();

}  // namespace sylvarin
