#include "workspace/workspace_volume_store.h"

#include "platform/grouped_number.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "platform/detached_thread.h"
#include "platform/private_directory.h"
#include "platform/sha256.h"
#include "platform/strict_uuid.h"
#include "platform/unique_fd.h"
#include "toolconnection/vezivud_mcp_result.h"
#include "workspace/native_workspace_command.h"
#include "workspace/workspace_locations.h"
#include "workspace/workspace_volume_import.h"
#include "workspace/workspace_volume_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QPromise>
#include <QSet>
#include <QStandardPaths>
#include <QTextBoundaryFinder>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

namespace sylvarin {

namespace {

// What was found, then what to do about it: the owner (or whoever helps
// them) can tell one refusal from another in the window and mend it. A
// general "reconnect" would only send them round again to the same refusal.
SylvarinError refused(const QString& found, const QString& wayOut) {
  return SylvarinError::message(found + u' ' + wayOut);
}

QString quoted(const QString& path) { return u'\u201C' + path + u'\u201D'; }

// The ways out, one per kind of refusal.
QString moveAway() { return QStringLiteral("Move it away, then try again."); }
QString restoreOrMoveAway() {
  return QStringLiteral("Restore it from a backup, or move it away, then try again.");
}
QString detachIt(const QString& mount) {
  return QStringLiteral("Detach it (fusermount3 -u %1), then try again.").arg(quoted(mount));
}
// A restart detaches what an earlier run left attached and attaches the
// volume afresh.
QString reopen() { return QStringLiteral("Quit Sylvarin and open it again."); }
// A record that does not match its volume: only the record file's earlier
// copy can say what the volume is.
QString restoreRecords(const QString& root) {
  return QStringLiteral("Restore %1 from a backup, then try again.")
      .arg(quoted(root + QStringLiteral("/workspace-volumes.json")));
}

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// What is wrong with a folder or file that must be the user's alone.
// What is wrong with a folder or file that must be the user's alone, and
// how to make it so.
SylvarinError described(const QString& path, const struct stat& st, bool directory) {
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    const QString what = directory ? QStringLiteral(" is not a folder.") : QStringLiteral(" is not a regular file.");
    return refused(quoted(path) + what, moveAway());
  }
  if (st.st_uid != ::getuid()) {
    return refused(QStringLiteral("%1 belongs to user %2, not to user %3 who runs Sylvarin.")
                       .arg(quoted(path))
                       .arg(st.st_uid)
                       .arg(::getuid()),
                   QStringLiteral("Give it back to user %1, then try again.").arg(::getuid()));
  }
  if ((st.st_mode & 077) != 0) {
    return refused(QStringLiteral("%1 has mode %2; it must be open to its owner alone.")
                       .arg(quoted(path), QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0')),
                   QStringLiteral("Run chmod %1 %2, then try again.")
                       .arg(directory ? QStringLiteral("700") : QStringLiteral("600"), quoted(path)));
  }
  if (!directory && st.st_nlink != 1) {
    return refused(QStringLiteral("%1 has %2 hard links; it must have one.").arg(quoted(path)).arg(st.st_nlink),
                   QStringLiteral("Remove its other names, then try again."));
  }
  return refused(quoted(path) + QStringLiteral(" is not as Sylvarin left it."), moveAway());
}

SylvarinError notFound(const QString& path, int error) {
  return refused(QStringLiteral("%1 could not be read: %2.").arg(quoted(path), errorText(error)),
                 QStringLiteral("Make it readable to you, then try again."));
}

std::recursive_mutex& operationLock() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Account directories whose owner lock this process holds; the descriptors
// stay open (and locked) until the process ends.
QHash<QString, int>& owners() {
  static QHash<QString, int> held;
  return held;
}

bool lstatPath(const QString& path, struct stat& st) { return ::lstat(QFile::encodeName(path).constData(), &st) == 0; }

bool isPrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool isPrivateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

QStringList listing(const QString& path) {
  QDir dir(path);
  if (!dir.exists()) throw std::system_error(ENOENT, std::generic_category(), path.toStdString());
  return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void requireEmptyDirectory(const QString& path) {
  const QStringList entries = listing(path);
  if (!entries.isEmpty()) {
    throw refused(QStringLiteral("%1 should be empty but holds %2 (%3).")
                      .arg(quoted(path))
                      .arg(entries.size())
                      .arg(quoted(entries.first())),
                  QStringLiteral("Move what it holds away, then try again."));
  }
}

void requirePrivateDirectory(const QString& path) {
  struct stat st {};
  if (!lstatPath(path, st)) throw notFound(path, errno);
  if (!isPrivateDirectory(st)) throw described(path, st, true);
}

void setMode(const QString& path, mode_t mode) {
  const QByteArray native = QFile::encodeName(path);
  // Looked at first: a volume's root, just attached by a FUSE daemon, has the
  // owner the kernel gave it at the mount (root) until its attributes are
  // first asked for, and a chmod by path asks nothing first; a user who is
  // not root would be refused a change of their own folder.
  struct stat st {};
  if (::stat(native.constData(), &st) != 0 || ::chmod(native.constData(), mode) != 0) {
    throw refused(QStringLiteral("The mode of %1 could not be set to %2: %3.")
                      .arg(quoted(path), QString::number(mode, 8).rightJustified(4, u'0'), errorText(errno)),
                  QStringLiteral("Make it yours, then try again."));
  }
}

// The volume root as a new volume has it: 0700 and no ACL entries. A command
// run inside may change both (chmod cannot be forbidden to it), and the image
// keeps the change; the proof would refuse the volume on every attach.
void resetVolumeRoot(const QString& mount) {
  // By path first: a root left at 0000 cannot be opened by its owner.
  setMode(mount, 0700);
  const UniqueFd root(::open(QFile::encodeName(mount).constData(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    throw refused(QStringLiteral("The volume at %1 could not be opened: %2.").arg(quoted(mount), errorText(errno)),
                  reopen());
  }
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) throw notFound(mount, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) throw described(mount, st, true);
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fremovexattr(root.get(), name) != 0 && errno != ENODATA && errno != ENOTSUP) {
      throw refused(QStringLiteral("The access list of the volume at %1 could not be removed: %2.")
                        .arg(quoted(mount), errorText(errno)),
                    reopen());
    }
  }
  if (::fchmod(root.get(), 0700) != 0) {
    throw refused(QStringLiteral("The mode of the volume at %1 could not be set to 0700: %2.")
                      .arg(quoted(mount), errorText(errno)),
                  reopen());
  }
}

void removeDirectory(const QString& path) {
  if (::rmdir(QFile::encodeName(path).constData()) != 0) {
    throw refused(QStringLiteral("%1 could not be removed: %2.").arg(quoted(path), errorText(errno)),
                  QStringLiteral("Remove it yourself, then try again."));
  }
}

void unlinkFile(const QString& path) {
  if (::unlink(QFile::encodeName(path).constData()) != 0) {
    throw refused(QStringLiteral("%1 could not be removed: %2.").arg(quoted(path), errorText(errno)),
                  QStringLiteral("Remove it yourself, then try again."));
  }
}

QJsonObject readJsonObject(const QString& path, qint64 maximum) {
  const QByteArray bytes = NativeWorkspaceCommand::read(path, maximum);
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError) {
    throw refused(quoted(path) + QStringLiteral(" is not valid JSON."), restoreOrMoveAway());
  }
  if (!document.isObject()) {
    throw refused(quoted(path) + QStringLiteral(" does not hold a JSON object."), restoreOrMoveAway());
  }
  return document.object();
}

bool exists(const QString& path) {
  struct stat st {};
  return lstatPath(path, st) || errno != ENOENT;
}

}  // namespace

WorkspaceVolumeStore::WorkspaceVolumeStore(const QString& root, std::optional<QString> mountBase,
                                           WorkspaceVolumeTool* tool)
    : root_(WorkspaceLocations::resolve(root)), tool_(tool ? tool : &WorkspaceVolumeTool::system()) {
  mountBase_ = mountBase ? WorkspaceLocations::resolve(*mountBase) : defaultMountBase(root_);
}

// Resolved through links: the mount table names every mount point resolved,
// and a mount base reached through a linked home or cache folder must match
// it, or a volume attached by an earlier run would not be seen as attached.
QString WorkspaceVolumeStore::mountBasesRoot() {
  return WorkspaceLocations::resolve(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                                     QStringLiteral("/SylvarinWorkspaces"));
}

QString WorkspaceVolumeStore::defaultMountBase(const QString& root) {
  return mountBasesRoot() + u'/' + sha256Hex(WorkspaceLocations::resolve(root).toUtf8());
}

void WorkspaceVolumeStore::privateDirectory(const QString& path) {
  makePrivateDirectories(path);
  requirePrivateDirectory(path);
}

void WorkspaceVolumeStore::acquireOwner() {
  if (owners().contains(root_)) return;
  privateDirectory(root_);
  const int fd = ::open(QFile::encodeName(root_ + QStringLiteral("/workspace-owner.lock")).constData(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw refused(QStringLiteral("The lock file in %1 could not be opened: %2.").arg(quoted(root_), errorText(errno)),
                  QStringLiteral("Make the folder yours and writable to you, then try again."));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !isPrivateFile(st) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw SylvarinError::message(
        QStringLiteral("This account\u2019s workspace is already open in another Sylvarin process."));
  }
  owners().insert(root_, fd);
}

QMap<QString, WorkspaceVolumeProof> WorkspaceVolumeStore::records() const {
  const QString path = root_ + QStringLiteral("/workspace-volumes.json");
  if (!exists(path)) return {};
  const QJsonObject object = readJsonObject(path, PrivateJSONFile::maximumSize);
  if (object.size() > maximumVolumes) {
    throw refused(QStringLiteral("%1 lists %2 volumes, more than %3.")
                      .arg(quoted(path), groupedNumber(object.size()), groupedNumber(maximumVolumes)),
                  restoreOrMoveAway());
  }
  QMap<QString, WorkspaceVolumeProof> out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::optional<WorkspaceVolumeProof> proof =
        it.value().isObject() ? WorkspaceVolumeProof::fromJson(it.value().toObject()) : std::nullopt;
    if (!proof || proof->id != it.key()) {
      throw refused(QStringLiteral("The record of volume %1 in %2 is damaged.").arg(quoted(it.key()), quoted(path)),
                    QStringLiteral("Restore the file from a backup, or move it away, then try again."));
    }
    out.insert(it.key(), *proof);
  }
  return out;
}

std::optional<QString> WorkspaceVolumeStore::savedName(const QString& folder) const {
  const QString path = QDir::cleanPath(folder);
  for (const WorkspaceVolumeProof& record : records()) {
    if (record.mount != path) continue;
    QString name;
    for (const char32_t c : record.name.toUcs4()) {
      const QChar::Category category = QChar::category(c);
      const bool control = category == QChar::Other_Control || category == QChar::Other_Format;
      name.append(control ? QString(u' ') : QString::fromUcs4(&c, 1));
    }
    // At most 256 characters, counted as the owner sees them.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    int count = 0;
    qsizetype end = 0;
    while (count < 256 && finder.toNextBoundary() > 0) {
      end = finder.position();
      ++count;
    }
    return name.left(end);
  }
  return std::nullopt;
}

bool WorkspaceVolumeStore::isMounted(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  for (const MountTableEntry& mount : readMountTable()) {
    if (mount.mountPoint == clean) return true;
  }
  return false;
}

void WorkspaceVolumeStore::association(const WorkspaceVolumeProof& record) const {
  const QList<AttachedImage> images = tool_->info();
  const AttachedImage* match = nullptr;
  for (const AttachedImage& image : images) {
    if (image.imagePath != record.image) continue;
    if (match) {
      throw refused(QStringLiteral("The volume image %1 is attached twice.").arg(quoted(record.image)),
                    QStringLiteral("Detach it everywhere (fusermount3 -u on each mount point), then try again."));
    }
    match = &image;
  }
  if (!match) {
    throw refused(
        QStringLiteral("The volume image %1 is not attached at %2.").arg(quoted(record.image), quoted(record.mount)),
        reopen());
  }
  for (const AttachedImage::Entity& entity : match->entities) {
    if (entity.mountPoint == record.mount && entity.contentHint == WorkspaceVolumeTool::volumeContentHint) return;
  }
  throw refused(QStringLiteral("Something other than the volume image %1 is attached at %2.")
                    .arg(quoted(record.image), quoted(record.mount)),
                detachIt(record.mount));
}

void WorkspaceVolumeStore::assertCommandsRetired(const WorkspaceVolumeProof& record) const {
  const QString runs = root_ + QStringLiteral("/WorkspaceRuns");
  if (!exists(runs)) return;
  const QString boot = WorkspaceIsolation::bootSession();

  const auto inspect = [&](const QString& folder) {
    const QString intentPath = folder + QStringLiteral("/intent.json");
    if (!exists(intentPath)) return;
    const QJsonObject intent = readJsonObject(intentPath, 3145728);
    const QJsonValue workspace = intent.value(QStringLiteral("workspace"));
    if (!workspace.isString()) {
      throw refused(quoted(intentPath) + QStringLiteral(" names no workspace."),
                    QStringLiteral("Move its folder %1 away, then try again.").arg(quoted(folder)));
    }
    if (workspace.toString() != record.mount) return;
    const QJsonValue session = intent.value(QStringLiteral("boot_session"));
    if (session.isString()) {
      const QString text = session.toString().toLower();
      // From an earlier boot: nothing it started can still run.
      if (isStrictUuid(text) && text != boot) return;
    }
    try {
      const QJsonObject status = readJsonObject(folder + QStringLiteral("/status.json"), 4096);
      if (vezivudInteger(status.value(QStringLiteral("v"))) == 1 &&
          status.value(QStringLiteral("known")) == QJsonValue(true)) {
        return;
      }
    } catch (const std::exception&) {
    }
    throw SylvarinError::message(
        QStringLiteral("A previous local command has not finished closing. Reconnect after it stops."));
  };
  const auto inspectCommands = [&](const QString& folder) {
    for (const QString& child : listing(folder)) {
      if (!child.startsWith(u"command-")) continue;
      requirePrivateDirectory(folder + u'/' + child);
      inspect(folder + u'/' + child);
    }
  };

  // Command folders live in an execution's artifact folder,
  // WorkspaceRuns/<execution>/<artifact>/command-<id>; a command folder kept
  // directly under an execution folder is looked at too.
  for (const QString& execution : listing(runs)) {
    const QString executionPath = runs + u'/' + execution;
    requirePrivateDirectory(executionPath);
    inspect(executionPath);
    inspectCommands(executionPath);
    for (const QString& artifact : listing(executionPath)) {
      if (artifact.startsWith(u"command-")) continue;
      const QString artifactPath = executionPath + u'/' + artifact;
      struct stat st {};
      if (!lstatPath(artifactPath, st)) throw notFound(artifactPath, errno);
      if (!S_ISDIR(st.st_mode)) continue;
      requirePrivateDirectory(artifactPath);
      inspectCommands(artifactPath);
    }
  }
}

// A volume that an earlier process left attached stays busy for a moment when
// that process was killed: its runtime launcher and command launchers notice
// within 10 ms that their owner is gone, but stop what they started only
// after a grace of half a second (longer on a loaded machine), and until then
// working directories inside the volume keep it from being unmounted. A
// restart right after the kill tries again until they are gone; a volume
// still busy after that (a shell of the owner's inside it) fails as before.
void WorkspaceVolumeStore::detachLeftBehind(const QString& mount) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    try {
      tool_->detach(mount);
      return;
    } catch (const std::exception&) {
      if (!isMounted(mount) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::shared_ptr<WorkspaceIsolation> WorkspaceVolumeStore::open(const WorkspaceVolumeProof& record) {
  privateDirectory(mountBase_);
  assertCommandsRetired(record);
  if (QFileInfo(record.mount).absolutePath() != mountBase_) {
    throw refused(QStringLiteral("The volume %1 is recorded at %2, outside %3.")
                      .arg(quoted(record.id), quoted(record.mount), quoted(mountBase_)),
                  restoreRecords(root_));
  }
  if (record.image != volumeFolderOf(record.id) + QStringLiteral("/workspace.sparseimage")) {
    throw refused(QStringLiteral("The volume %1 is recorded with the image %2, not its own.")
                      .arg(quoted(record.id), quoted(record.image)),
                  restoreRecords(root_));
  }
  {
    std::lock_guard guard(WorkspaceIsolation::lock());
    const std::shared_ptr<WorkspaceIsolation> live =
        WorkspaceIsolation::reconnectableLocked(QDir::cleanPath(record.mount), root_);
    if (live) {
      if (live->authorityRoot() == root_ && live->proof().id == record.id) return live;
      throw refused(QStringLiteral("Another workspace of this process is open at %1.").arg(quoted(record.mount)),
                    reopen());
    }
  }
  if (isMounted(record.mount)) {
    association(record);
    struct stat probe {};
    if (!lstatPath(record.mount, probe) && errno == ENOTCONN) {
      // Its daemon is gone (killed, crashed): nothing is left to write the
      // image back, and whatever still holds a descriptor into the dead
      // mount must not keep the volume from being attached again.
      tool_->abandon(record.mount);
    } else {
      detachLeftBehind(record.mount);
    }
  }
  struct stat st {};
  if (lstatPath(record.mount, st)) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
      throw described(record.mount, st, true);
    }
    setMode(record.mount, 0700);
  } else if (errno == ENOENT) {
    privateDirectory(record.mount);
  } else {
    throw notFound(record.mount, errno);
  }
  auto covered = std::make_shared<WorkspaceCoveredRoot>(record.mount);
  tool_->attach(record.image, record.mount);
  covered->seal();
  association(record);
  resetVolumeRoot(record.mount);
  const std::shared_ptr<WorkspaceIsolation> isolation = WorkspaceIsolation::make(record, root_, covered);
  isolation->validate();
  std::lock_guard guard(WorkspaceIsolation::lock());
  WorkspaceIsolation::registerLocked(isolation);
  return isolation;
}

std::shared_ptr<WorkspaceIsolation> WorkspaceVolumeStore::create(const QString& source,
                                                                QMap<QString, WorkspaceVolumeProof>& saved,
                                                                const CancellationToken& cancel) {
  const QString id = randomUuidString();
  const QString folder = volumeFolderOf(id);
  privateDirectory(folder);
  const QString image = folder + QStringLiteral("/workspace.sparseimage");
  const QString mount = mountPointOf(id);
  privateDirectory(mount);

  const QJsonObject intent{{"id", id}, {"image", image}, {"mount", mount}, {"source", source}, {"phase", "preparing"}};
  PrivateJSONFile::write(QJsonDocument(intent).toJson(QJsonDocument::Compact), folder,
                         QStringLiteral("import-intent.json"));

  tool_->create(image);
  setMode(image, 0600);
  auto covered = std::make_shared<WorkspaceCoveredRoot>(mount);
  tool_->attach(image, mount);
  covered->seal();
  setMode(mount, 0700);

  const int rootFD = ::open(QFile::encodeName(mount).constData(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (rootFD < 0) {
    throw refused(QStringLiteral("The new volume at %1 could not be opened: %2.").arg(quoted(mount), errorText(errno)),
                  QStringLiteral("Choose the folder again; nothing of it was kept."));
  }
  const UniqueFd closer(rootFD);

  WorkspaceVolumeProof record;
  record.id = id;
  record.source = source;
  record.name = QFileInfo(source).fileName();
  record.image = image;
  record.mount = mount;
  record.uuid = WorkspaceIsolation::volumeUUID(rootFD);
  record.capacityBytes = capacityBytes;

  const std::shared_ptr<WorkspaceIsolation> isolation = WorkspaceIsolation::make(record, root_, covered);
  association(record);
  WorkspaceVolumeImport::importFiles(source, mount, cancel);
  isolation->validate();

  saved.insert(id, record);
  QJsonObject all;
  for (const WorkspaceVolumeProof& r : saved) all.insert(r.id, r.toJson());
  PrivateJSONFile::write(QJsonDocument(all).toJson(QJsonDocument::Compact), root_,
                         QStringLiteral("workspace-volumes.json"));
  isolation->validate();
  {
    std::lock_guard guard(WorkspaceIsolation::lock());
    WorkspaceIsolation::registerLocked(isolation);
  }
  QFile::remove(folder + QStringLiteral("/import-intent.json"));
  return isolation;
}

void WorkspaceVolumeStore::reconcileImports(const QMap<QString, WorkspaceVolumeProof>& saved) {
  const QString workspaces = root_ + QStringLiteral("/Workspaces");
  if (!exists(workspaces)) return;
  const QStringList entries = listing(workspaces);
  if (entries.size() > maximumVolumes) {
    throw refused(QStringLiteral("%1 holds %2 volumes, more than %3.")
                      .arg(quoted(workspaces), groupedNumber(entries.size()), groupedNumber(maximumVolumes)),
                  QStringLiteral("Move the folders no record names away, then try again."));
  }
  for (const QString& name : entries) {
    if (!isStrictUuid(name)) {
      throw refused(QStringLiteral("%1 holds %2, which is not a volume.").arg(quoted(workspaces), quoted(name)),
                    moveAway());
    }
    if (saved.contains(name)) continue;
    const QString folder = workspaces + u'/' + name;
    const QString image = folder + QStringLiteral("/workspace.sparseimage");
    const QString mount = mountPointOf(name);
    const QString intentPath = folder + QStringLiteral("/import-intent.json");
    struct stat st {};
    if (exists(intentPath)) {
      const QJsonObject intent = readJsonObject(intentPath, 16384);
      if (intent.value(u"id") != QJsonValue(name) || intent.value(u"phase") != QJsonValue("preparing") ||
          intent.value(u"image") != QJsonValue(image) || intent.value(u"mount") != QJsonValue(mount)) {
        throw refused(quoted(intentPath) + QStringLiteral(" does not describe the volume of its folder."),
                      QStringLiteral("Move its folder %1 away, then try again.").arg(quoted(folder)));
      }
      if (isMounted(mount)) {
        bool found = false;
        for (const AttachedImage& attached : tool_->info()) {
          if (attached.imagePath != image) continue;
          for (const AttachedImage::Entity& entity : attached.entities) found = found || entity.mountPoint == mount;
        }
        if (!found) {
          throw refused(QStringLiteral("Something other than the unfinished volume %1 is attached at %2.")
                            .arg(quoted(image), quoted(mount)),
                        detachIt(mount));
        }
        tool_->detach(mount);
      }
      if (lstatPath(image, st)) {
        if (!isPrivateFile(st)) throw described(image, st, false);
        unlinkFile(image);
      } else if (errno != ENOENT) {
        throw notFound(image, errno);
      }
      if (lstatPath(mount, st)) {
        if (!isPrivateDirectory(st)) throw described(mount, st, true);
        setMode(mount, 0700);
        requireEmptyDirectory(mount);
        removeDirectory(mount);
      } else if (errno != ENOENT) {
        throw notFound(mount, errno);
      }
      if (listing(folder) != QStringList{QStringLiteral("import-intent.json")}) {
        throw refused(QStringLiteral("The unfinished volume\u2019s folder %1 holds more than its import record.")
                          .arg(quoted(folder)),
                      QStringLiteral("Move what else it holds away, then try again."));
      }
      unlinkFile(intentPath);
      removeDirectory(folder);
    } else {
      requirePrivateDirectory(folder);
      requireEmptyDirectory(folder);
      if (lstatPath(mount, st)) {
        if (isMounted(mount)) {
          throw refused(
              QStringLiteral("Something is attached at %1, the mount point of an unrecorded volume.").arg(quoted(mount)),
              detachIt(mount));
        }
        if (!isPrivateDirectory(st)) throw described(mount, st, true);
        setMode(mount, 0700);
        requireEmptyDirectory(mount);
        removeDirectory(mount);
      } else if (errno != ENOENT) {
        throw notFound(mount, errno);
      }
      removeDirectory(folder);
    }
  }
}

// One volume of an account is attached at a time: the one just prepared. The
// others stay recorded and are attached again when chosen; one whose command
// may still be running keeps its mount until a later preparation.
void WorkspaceVolumeStore::detachOthers(const QMap<QString, WorkspaceVolumeProof>& saved, const QString& keep) {
  for (const WorkspaceVolumeProof& record : saved) {
    if (record.id == keep || !isMounted(record.mount)) continue;
    std::shared_ptr<WorkspaceIsolation> live = WorkspaceIsolation::registered(QDir::cleanPath(record.mount));
    if (live && live->activeCommands() != 0) continue;
    // The registration holds the volume's root open; let go of it first.
    if (live) WorkspaceIsolation::unregister(live);
    const std::weak_ptr<WorkspaceIsolation> kept = live;
    live.reset();
    try {
      association(record);
      tool_->detach(record.mount);
    } catch (const std::exception&) {
      // Still busy (a shell of the owner's inside it): detached next time,
      // and usable until then.
      if (const std::shared_ptr<WorkspaceIsolation> back = kept.lock()) {
        std::lock_guard guard(WorkspaceIsolation::lock());
        try {
          if (!WorkspaceIsolation::reconnectableLocked(back->workspace(), root_)) WorkspaceIsolation::registerLocked(back);
        } catch (const std::exception&) {
          // Another registration stands there; it is the one to use.
        }
      }
    }
  }
}

namespace {

// The recoveries under way, by workspace: one at a time for each, and what a
// connect that meets one waits for.
std::mutex& recoveriesLock() {
  static std::mutex lock;
  return lock;
}
QHash<QString, QFuture<void>>& recoveries() {
  static QHash<QString, QFuture<void>> running;
  return running;
}

}  // namespace

QFuture<void> WorkspaceVolumeStore::reattachUnanswering(const QString& workspace, WorkspaceVolumeTool* tool,
                                                        std::optional<QString> authorityRoot) {
  auto done = std::make_shared<QPromise<void>>();
  {
    std::lock_guard guard(recoveriesLock());
    if (const auto running = recoveries().constFind(workspace); running != recoveries().constEnd()) return *running;
    done->start();
    recoveries().insert(workspace, done->future());
  }
  WorkspaceVolumeTool* used = tool ? tool : &WorkspaceVolumeTool::system();
  startDetachedThread([workspace, used, authorityRoot, done] {
    const std::shared_ptr<WorkspaceIsolation> stuck = WorkspaceIsolation::registered(workspace);
    try {
      // First the daemon, without any lock: a preparation waiting on the
      // same volume holds the store's lock until the daemon lets it go.
      used->abandon(workspace);
      if (stuck) {
        WorkspaceIsolation::unregister(stuck);
        WorkspaceVolumeStore(stuck->authorityRoot(), std::nullopt, used).prepare(workspace);
      } else if (authorityRoot) {
        // Nothing registered (the volume stopped answering before this run
        // first used it): the account that asked attaches it again, when it
        // is one of that account's recorded volumes.
        WorkspaceVolumeStore store(*authorityRoot, std::nullopt, used);
        bool recorded = false;
        for (const WorkspaceVolumeProof& record : store.records()) recorded = recorded || record.mount == workspace;
        if (recorded) store.prepare(workspace);
      }
    } catch (const std::exception&) {
      // The next connection prepares it again and says what it found.
    }
    {
      std::lock_guard guard(recoveriesLock());
      recoveries().remove(workspace);
    }
    done->finish();
  });
  return done->future();
}

std::optional<QFuture<void>> WorkspaceVolumeStore::recovery(const QString& workspace) {
  std::lock_guard guard(recoveriesLock());
  const auto running = recoveries().constFind(workspace);
  if (running == recoveries().constEnd()) return std::nullopt;
  return *running;
}

void WorkspaceVolumeStore::releaseAtQuit(WorkspaceVolumeTool* tool, std::chrono::milliseconds limit) {
  WorkspaceVolumeTool* used = tool ? tool : &WorkspaceVolumeTool::system();
  QStringList mounts;
  for (const std::shared_ptr<WorkspaceIsolation>& isolation : WorkspaceIsolation::unregisterAll()) {
    mounts.append(isolation->workspace());
  }
  for (const QString& mount : mounts) {
    try {
      if (isMounted(mount)) used->release(mount, limit);
    } catch (const std::exception&) {
      // Left attached: the next start detaches it, as after a kill.
    }
  }
}

void WorkspaceVolumeStore::readyForUse(const QString& workspace, const QString& authorityRoot,
                                       WorkspaceVolumeTool* tool) {
  try {
    WorkspaceIsolation::require(workspace, authorityRoot);
    return;
  } catch (const std::exception&) {
  }
  WorkspaceVolumeStore store(authorityRoot, std::nullopt, tool);
  const QString path = QDir::cleanPath(workspace);
  bool recorded = false;
  try {
    for (const WorkspaceVolumeProof& record : store.records()) recorded = recorded || record.mount == path;
  } catch (const std::exception&) {
    // An unreadable record is the next connection's to report; the run's own
    // first look says what it finds.
    return;
  }
  if (recorded) store.prepare(path);
}

std::shared_ptr<WorkspaceIsolation> WorkspaceVolumeStore::prepare(const QString& source,
                                                                 const CancellationToken& cancel) {
  std::lock_guard guard(operationLock());
  acquireOwner();
  cancel.throwIfCancelled();
  privateDirectory(root_);
  privateDirectory(mountBase_);
  QMap<QString, WorkspaceVolumeProof> saved = records();
  reconcileImports(saved);

  const QString path = WorkspaceLocations::resolve(source);
  for (const WorkspaceVolumeProof& record : saved) {
    if (record.mount == path || record.source == path) {
      std::shared_ptr<WorkspaceIsolation> isolation = open(record);
      detachOthers(saved, record.id);
      return isolation;
    }
  }
  WorkspaceLocations::validate(path);
  if (WorkspaceLocations::overlap(path, mountBasesRoot()) || WorkspaceLocations::overlap(path, mountBase_)) {
    throw refused(QStringLiteral("The folder %1 lies in or around Sylvarin\u2019s own mount points.").arg(quoted(path)),
                  QStringLiteral("Choose a project folder outside %1.").arg(quoted(mountBasesRoot())));
  }
  if (saved.size() >= maximumVolumes) {
    throw refused(
        QStringLiteral("This account already has %1 workspace volumes, the most it may have.")
            .arg(groupedNumber(maximumVolumes)),
        QStringLiteral("Choose a folder imported before."));
  }
  // Refused before any volume is made: a folder far over a limit costs a
  // listing, not an import.
  WorkspaceVolumeImport::check(path, cancel);
  try {
    std::shared_ptr<WorkspaceIsolation> isolation = create(path, saved, cancel);
    detachOthers(saved, isolation->proof().id);
    return isolation;
  } catch (...) {
    try {
      reconcileImports(records());
    } catch (...) {
    }
    throw;
  }
}

}  // namespace sylvarin
