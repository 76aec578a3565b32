/*
 * Proves that a mounted workspace volume is still the one that was prepared, and lends it to one
 * command at a time. A WorkspaceCoveredRoot keeps the directory under the mount open; make() joins
 * it with the proof record and a descriptor of the volume's root, and validate() repeats the
 * checks before a lease, a hand-over or a reuse. Live isolations sit in a process-wide registry
 * whose single mutex also guards lease counts and abandoned marks. make() does not register its
 * result, so registerLocked() must follow before commandLease() can succeed. The mutex is not
 * recursive: functions ending in Locked expect it held, and the other registry functions take it
 * themselves.
 */
#include "workspace/workspace_isolation.h"

#include "cloud/sylvarin_error.h"
#include "platform/strict_uuid.h"
#include "workspace/workspace_locations.h"
#include "command-launcher/volume_proof.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonValue>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sylvarin {

namespace {

SylvarinError unavailable() {
  return SylvarinError::message(
      QStringLiteral("The local workspace is unavailable. Reconnect it before running commands."));
}

// O_NOFOLLOW makes the open fail when the last component is a link, and O_CLOEXEC keeps the
// descriptor out of programs this process starts.
constexpr int directoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// The mask covers all group and other bits: modes 0700 and 0600 pass, 0640 does not.
bool isPrivate(const struct stat& st) { return st.st_uid == ::getuid() && (st.st_mode & 077) == 0; }

// Every use needs lock() held, as the hash has no protection of its own.
QHash<QString, std::shared_ptr<WorkspaceIsolation>>& registry() {
  static QHash<QString, std::shared_ptr<WorkspaceIsolation>> registered;
  return registered;
}

bool uuidBytes(const QString& text, unsigned char out[16]) {
  // The length is taken from the QString because the C string ends at the first NUL, so the parser
  // could not see text that follows one.
  return volume_proof::parse_uuid(text.toLatin1().constData(), out) && text.size() == 36;
}

}  // namespace

// ---- proof record ----

QJsonObject WorkspaceVolumeProof::toJson() const {
  return QJsonObject{{"id", id},       {"source", source}, {"name", name},
                     {"image", image}, {"mount", mount},   {"uuid", uuid},
                     {"capacityBytes", capacityBytes}};
}

std::optional<WorkspaceVolumeProof> WorkspaceVolumeProof::fromJson(const QJsonObject& object) {
  WorkspaceVolumeProof proof;
  const struct {
    const char* key;
    QString* field;
  } strings[] = {{"id", &proof.id},       {"source", &proof.source}, {"name", &proof.name},
                 {"image", &proof.image}, {"mount", &proof.mount},   {"uuid", &proof.uuid}};
  for (const auto& [key, field] : strings) {
    const QJsonValue value = object.value(QLatin1String(key));
    // A missing key yields an undefined value, which is not a string, so absent and wrongly typed
    // fields are refused alike.
    if (!value.isString()) return std::nullopt;
    *field = value.toString();
  }
  const QJsonValue capacity = object.value(QStringLiteral("capacityBytes"));
  // JSON numbers may be fractions. toInteger() gives 0 for 1.5, the two sides differ and the
  // record is refused, while 134217728 compares equal. The permitted range is checked later, in
  // make().
  if (!capacity.isDouble() || capacity.toDouble() != double(capacity.toInteger())) return std::nullopt;
  proof.capacityBytes = capacity.toInteger();
  return proof;
}

// ---- covered directory ----

WorkspaceCoveredRoot::WorkspaceCoveredRoot(const QString& path) {
  const QString named = u'\u201C' + path + u'\u201D';
  // Closes the descriptor itself, because the destructor does not run for an object whose
  // constructor throws.
  const auto refuse = [&](const QString& found) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    return SylvarinError::message(
        QStringLiteral("The local workspace is unavailable. Reconnect it before running commands. ") + found);
  };
  const auto failed = [&](const char* what) {
    // errno is turned into text while the argument is built, before refuse() calls close(), which
    // could overwrite it.
    return refuse(QStringLiteral("The mount point %1 could not be %2: %3.")
                      .arg(named, QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno))));
  };
  descriptor_ = ::open(QFile::encodeName(path).constData(), directoryFlags);
  if (descriptor_ < 0) throw failed("opened");
  struct stat st {};
  if (::fstat(descriptor_, &st) != 0) throw failed("read");
  if (st.st_uid != ::getuid() || !S_ISDIR(st.st_mode)) {
    throw refuse(QStringLiteral("The mount point %1 is not a folder of user %2.").arg(named).arg(::getuid()));
  }
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // ENODATA means there was no such list, which is the state wanted here.
    if (::fremovexattr(descriptor_, name) != 0 && errno != ENODATA) throw failed("cleared of its access list");
  }
  if (::geteuid() == 0 && ::fchmod(descriptor_, 0) != 0) throw failed("closed to everyone");
  // Identity of the directory taken before the volume covers it; validate() compares the
  // descriptor against it later.
  device_ = std::uint64_t(st.st_dev);
  inode_ = std::uint64_t(st.st_ino);
}

WorkspaceCoveredRoot::~WorkspaceCoveredRoot() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void WorkspaceCoveredRoot::seal() {
  // Once the volume is attached, the path leads to the volume's root. The descriptor still refers
  // to the directory underneath, so this is the one that gets closed.
  if (::fchmod(descriptor_, 0) != 0) {
    throw SylvarinError::message(
        QStringLiteral("The local workspace is unavailable. Reconnect it before running commands. The folder under "
                       "the volume could not be closed to everyone: %1.")
            .arg(QString::fromLocal8Bit(std::strerror(errno))));
  }
}

void WorkspaceCoveredRoot::validate() const {
  struct stat st {};
  // The mode must be exactly 0, special bits included, so a normal user has to call seal() before
  // make() can succeed. acl_extended_fd() returns 1 for an extended list and -1 on error, and both
  // refuse.
  if (::fstat(descriptor_, &st) != 0 || st.st_uid != ::getuid() || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0 ||
      std::uint64_t(st.st_dev) != device_ || std::uint64_t(st.st_ino) != inode_ ||
      ::acl_extended_fd(descriptor_) != 0) {
    throw unavailable();
  }
}

// ---- isolation ----

std::shared_ptr<WorkspaceIsolation> WorkspaceIsolation::make(const WorkspaceVolumeProof& proof,
                                                             const QString& authorityRoot,
                                                             std::shared_ptr<WorkspaceCoveredRoot> covered) {
  // Held by a shared pointer from the start, so a throw at any later check runs the destructor and
  // closes rootFD_ if it was opened.
  std::shared_ptr<WorkspaceIsolation> isolation(new WorkspaceIsolation());
  isolation->covered_ = std::move(covered);
  isolation->proof_ = proof;
  isolation->authorityRoot_ = WorkspaceLocations::resolve(authorityRoot);
  isolation->workspace_ = WorkspaceLocations::resolve(proof.mount);

  WorkspaceLocations::validate(isolation->workspace_);
  const std::optional<QUuid> id = parseStrictUuid(proof.id);
  unsigned char volume[16];
  if (!id || !uuidBytes(proof.uuid, volume)) throw unavailable();
  if (proof.capacityBytes < minimumCapacity || proof.capacityBytes > maximumCapacity) throw unavailable();
  const QString image = WorkspaceLocations::resolve(proof.image);
  // The slash after Workspaces keeps a sibling such as WorkspacesOld from matching. Both sides are
  // resolved, so a link cannot make an image elsewhere look as if it were inside.
  if (!image.startsWith(isolation->authorityRoot_ + QStringLiteral("/Workspaces/")) ||
      QFileInfo(image).suffix() != u"sparseimage") {
    throw unavailable();
  }
  // The recorded mount must already be in resolved form, since the registry is keyed by the
  // resolved path.
  if (isolation->workspace_ != proof.mount) throw unavailable();

  struct stat imageStat {}, rootStat {}, authorityStat {};
  // Checked on the recorded path without following a final link. A link count of 1 means that the
  // image has no second name through which it could be opened.
  if (::lstat(QFile::encodeName(proof.image).constData(), &imageStat) != 0 || !S_ISREG(imageStat.st_mode) ||
      imageStat.st_nlink != 1 || !isPrivate(imageStat)) {
    throw unavailable();
  }
  if (::lstat(QFile::encodeName(isolation->authorityRoot_).constData(), &authorityStat) != 0 ||
      !S_ISDIR(authorityStat.st_mode) || !isPrivate(authorityStat)) {
    throw unavailable();
  }
  isolation->rootFD_ = ::open(QFile::encodeName(isolation->workspace_).constData(), directoryFlags);
  if (isolation->rootFD_ < 0 || ::fstat(isolation->rootFD_, &rootStat) != 0) throw unavailable();
  // Has to be set before validate(), which compares the root's device with it.
  isolation->device_ = std::uint64_t(rootStat.st_dev);
  isolation->validate();
  // A mounted volume has a device number of its own. A root on the same device as the account
  // folder or the image would be an ordinary directory there, not the volume.
  if (rootStat.st_dev == authorityStat.st_dev || rootStat.st_dev == imageStat.st_dev) throw unavailable();
  return isolation;
}

WorkspaceIsolation::~WorkspaceIsolation() {
  if (rootFD_ >= 0) ::close(rootFD_);
}

// Takes no lock, so it can be called with the mutex held, as commandLease() and
// reconnectableLocked() do, or without it, as require() does.
void WorkspaceIsolation::validate() const {
  covered_->validate();
  const QByteArray path = QFile::encodeName(workspace_);
  volume_proof::VolumeRecord record;
  record.rootDescriptor = rootFD_;
  record.coveredDescriptor = covered_->descriptor();
  // Borrowed pointer: path must stay alive until volume_check() has returned.
  record.workspacePath = path.constData();
  if (!uuidBytes(proof_.uuid, record.uuid)) throw unavailable();
  record.capacity = std::uint64_t(proof_.capacityBytes);
  record.coveredDevice = covered_->device();
  record.coveredInode = covered_->inode();
  const auto scratch = std::make_unique<volume_proof::VolumeScratch>();
  if (volume_proof::volume_check(record, *scratch) != volume_proof::VolumeCheck::valid) throw unavailable();
  struct stat st {};
  if (::fstat(rootFD_, &st) != 0 || std::uint64_t(st.st_dev) != device_) throw unavailable();
}

void WorkspaceIsolation::restoreRoot() const {
  struct stat st {};
  // Returns silently when the root is not the expected one; the validate() that follows in
  // require() does the refusing.
  if (::fstat(rootFD_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      std::uint64_t(st.st_dev) != device_) {
    return;
  }
  // The mode first: fuse2fs lets only a writer change the access lists.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(rootFD_, 0700) != 0) return;
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) ::fremovexattr(rootFD_, name);
}

int WorkspaceIsolation::activeCommands() const {
  std::lock_guard guard(lock());
  return activeCommands_;
}

std::mutex& WorkspaceIsolation::lock() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<WorkspaceIsolation::CommandLease> WorkspaceIsolation::commandLease() {
  std::lock_guard guard(lock());
  // Being registered is part of the condition: an isolation that was replaced or unregistered
  // gives no new lease, even to a caller that still holds a pointer to it. The count therefore
  // moves only between 0 and 1.
  if (registry().value(workspace_).get() != this || activeCommands_ != 0) throw unavailable();
  // Runs before the count goes up, so a failed check leaves the workspace free.
  validate();
  ++activeCommands_;
  // The lease shares ownership, so the isolation outlives its removal from the registry and
  // release() still has a count to lower.
  return std::unique_ptr<CommandLease>(new CommandLease(shared_from_this()));
}

void WorkspaceIsolation::CommandLease::release() {
  std::lock_guard guard(WorkspaceIsolation::lock());
  if (released_) return;
  released_ = true;
  --owner_->activeCommands_;
}

void WorkspaceIsolation::CommandLease::abandon() {
  std::lock_guard guard(WorkspaceIsolation::lock());
  // The count stays at 1, which is what keeps commandLease() refusing. The mark only selects the
  // message reconnectableLocked() gives, and nothing clears it. After a release this has no
  // effect.
  if (!released_) owner_->abandoned_ = true;
}

int WorkspaceIsolation::supervisorInput() const {
  // Checked right before the hand-over, so the launcher receives descriptors that have just passed
  // the proof.
  validate();
  const int input = volume_proof::volume_hand_over(rootFD_, covered_->descriptor());
  if (input < 0) throw unavailable();
  return input;
}

void WorkspaceIsolation::registerLocked(const std::shared_ptr<WorkspaceIsolation>& isolation) {
  registry().insert(isolation->workspace_, isolation);
}

std::shared_ptr<WorkspaceIsolation> WorkspaceIsolation::registered(const QString& path) {
  std::lock_guard guard(lock());
  return registry().value(path);
}

std::shared_ptr<WorkspaceIsolation> WorkspaceIsolation::require(const QString& folder,
                                                               const std::optional<QString>& authorityRoot) {
  const QString path = WorkspaceLocations::resolve(folder);
  std::shared_ptr<WorkspaceIsolation> isolation;
  {
    // The lock covers the lookup alone, leaving the disk work below outside it. The shared pointer
    // keeps the isolation alive meanwhile, and commandLease() checks the registration again.
    std::lock_guard guard(lock());
    isolation = registry().value(path);
  }
  if (!isolation) throw unavailable();
  if (authorityRoot && WorkspaceLocations::resolve(*authorityRoot) != isolation->authorityRoot_) throw unavailable();
  // Must come before validate(): a root whose mode a command changed, say to 0755, is set back to
  // 0700 first.
  isolation->restoreRoot();
  isolation->validate();
  return isolation;
}

std::shared_ptr<WorkspaceIsolation> WorkspaceIsolation::reconnectableLocked(const QString& folder,
                                                                           const QString& authorityRoot) {
  const auto found = registry().find(folder);
  // Both arguments are compared as given, so the caller passes them already resolved, as the
  // stored values are.
  if (found == registry().end()) return nullptr;
  const std::shared_ptr<WorkspaceIsolation> isolation = found.value();
  if (isolation->authorityRoot_ != authorityRoot) throw unavailable();
  // Decided before the validity check, because an invalid isolation is dropped below, and dropping
  // one whose lease is still out would let the folder be attached again under a command that may
  // be running.
  if (isolation->activeCommands_ != 0) {
    if (isolation->abandoned_) {
      throw SylvarinError::message(
          QStringLiteral("A previous local command could not be confirmed as stopped. Restart Sylvarin before "
                         "running more commands."));
    }
    throw SylvarinError::message(QStringLiteral("The previous command is still closing. Try reconnecting again shortly."));
  }
  try {
    isolation->validate();
    return isolation;
  } catch (const SylvarinError&) {
    // The iterator is still good here: the caller has held the lock since find(), and validate()
    // does not touch the registry.
    registry().erase(found);
    return nullptr;
  }
}

void WorkspaceIsolation::unregister(const std::shared_ptr<WorkspaceIsolation>& isolation) {
  std::lock_guard guard(lock());
  const auto found = registry().find(isolation->workspace_);
  // Compares the object as well as the path, so a newer isolation registered for the same folder
  // stays.
  if (found != registry().end() && found.value() == isolation) registry().erase(found);
}

QList<std::shared_ptr<WorkspaceIsolation>> WorkspaceIsolation::unregisterAll() {
  std::lock_guard guard(lock());
  // Copied out before the clear, so the returned pointers keep the isolations and their
  // descriptors alive for the caller.
  QList<std::shared_ptr<WorkspaceIsolation>> all = registry().values();
  registry().clear();
  return all;
}

void WorkspaceIsolation::unregisterAllForTesting() {
  std::lock_guard guard(lock());
  registry().clear();
}

QString WorkspaceIsolation::bootSession() {
  QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
  if (!file.open(QIODevice::ReadOnly)) throw unavailable();
  QByteArray text = file.read(128);
  // The kernel ends the value with a line break, giving 37 bytes for a UUID of 36 characters. The
  // strict check below would not accept the extra one.
  if (text.endsWith('\n')) text.chop(1);
  const QString value = QString::fromLatin1(text).toLower();
  if (!isStrictUuid(value)) throw unavailable();
  return value;
}

QString WorkspaceIsolation::volumeUUID(int descriptor) {
  const auto scratch = std::make_unique<volume_proof::VolumeScratch>();
  unsigned char uuid[16];
  if (!volume_proof::volume_uuid(descriptor, *scratch, uuid)) throw unavailable();
  // Room for the 36 characters of UUID text and the closing NUL that fromLatin1() stops at.
  char text[37];
  volume_proof::format_uuid(uuid, text);
  return QString::fromLatin1(text);
}

}  // namespace sylvarin
