#include "platform/user_defaults.h"

#include "platform/gui_thread_disk.h"
#include "platform/held_file.h"
#include "platform/private_directory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace sylvarin {

namespace {

void writeValues(const QString& path, const QByteArray& bytes) {
  const QFileInfo info(path);
  try {
    makePrivateDirectories(info.absolutePath());
  } catch (...) {
    return;
  }
  QSaveFile file(path);
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) return;
  GuiThreadDisk::noteSync("UserDefaults");
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(bytes);
  if (!file.commit()) return;
  // The rename is durable only once the folder's entry is.
  const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  ::fsync(folder);
  ::close(folder);
}

enum class Stored { absent, unreadable, damaged, read };

// Reads the file without trusting what is at its path: a FIFO would block
// the start before any window, a link to a device or a huge file would fill
// the memory. Only a regular file of at most `UserDefaults::maximumBytes` is
// read; a link is not followed.
Stored readStored(const QString& path, QByteArray& bytes) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Stored::absent;
    return errno == ELOOP ? Stored::damaged : Stored::unreadable;
  }
  struct stat st {};
  Stored outcome = Stored::read;
  if (::fstat(fd, &st) != 0) {
    outcome = Stored::unreadable;
  } else if (!S_ISREG(st.st_mode) || st.st_size > UserDefaults::maximumBytes) {
    outcome = Stored::damaged;
  } else {
    // One byte more than the bound tells a file that grew meanwhile.
    bytes.resize(qsizetype(UserDefaults::maximumBytes) + 1);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome = Stored::unreadable;
        break;
      }
      if (n == 0) break;
      filled += n;
    }
    bytes.truncate(filled);
    if (outcome == Stored::read && filled > UserDefaults::maximumBytes) outcome = Stored::damaged;
  }
  ::close(fd);
  if (outcome != Stored::read) bytes.clear();
  return outcome;
}

// Where a link whose target does not exist (yet) points: its folder
// resolved, the name as the link gives it; empty when the folder is missing
// too or the name is no plain file name.
QString danglingTarget(const QString& path) {
  const QString written = QFileInfo(path).symLinkTarget();
  if (written.isEmpty()) return QString();
  const QFileInfo target(written);
  const QString name = target.fileName();
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return QString();
  struct stat at {};
  // Only an absent name: a link onward, or anything else there, is no
  // target this one may stand for.
  if (::lstat(QFile::encodeName(target.absoluteFilePath()).constData(), &at) == 0 || errno != ENOENT)
    return QString();
  const QString folder = QFileInfo(target.absolutePath()).canonicalFilePath();
  return folder.isEmpty() ? QString() : folder + u'/' + name;
}

// A link the owner made (a settings file kept in a folder of their own and
// linked into place) is followed when it is the owner's and its target is a
// file within the home folder, also before that file exists (the first save
// makes it, and the link then resolves); any other link is left as it is, and
// so counts as damaged. What is set aside as damaged is then the target,
// never the owner's link.
QString followedLink(const QString& path) {
  struct stat link {};
  if (::lstat(QFile::encodeName(path).constData(), &link) != 0 || !S_ISLNK(link.st_mode) ||
      link.st_uid != ::getuid())
    return path;
  QString target = QFileInfo(path).canonicalFilePath();
  if (target.isEmpty()) target = danglingTarget(path);
  const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
  if (target.isEmpty() || home.isEmpty() || home == QLatin1String("/") || !target.startsWith(home + u'/'))
    return path;
  return target;
}

// The damaged entries kept aside: the newest at `damagedPath`, the older
// ones after it with ".1" and ".2"; an older one than that goes.
constexpr int keptDamaged = 3;

QString damagedEntry(const QString& path, int age) {
  const QString newest = UserDefaults::damagedPath(path);
  return age == 0 ? newest : newest + u'.' + QString::number(age);
}

void moveAside(const QString& path) {
  // The rename moves a link, never its target.
  auto move = [](const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::rename(source.constData(), target.constData()) == 0 || errno == ENOENT) return;
    // Another kind of entry is in the way (a folder over a file, say): it is
    // the oldest, or was moved there to be dropped; an entry that is not
    // empty is left, and so is the older one.
    if (::unlink(target.constData()) != 0) ::rmdir(target.constData());
    ::rename(source.constData(), target.constData());
  };
  for (int age = keptDamaged - 1; age > 0; --age) move(damagedEntry(path, age - 1), damagedEntry(path, age));
  move(path, damagedEntry(path, 0));
}

}  // namespace

UserDefaults::UserDefaults(QString path) : path_(followedLink(path)) {
  QByteArray bytes;
  if (const std::optional<HeldFile::Content> held = HeldFile::at(path_).held()) {
    bytes = held->value_or(QByteArray());
  } else {
    const Stored stored = readStored(path_, bytes);
    if (stored == Stored::absent || stored == Stored::unreadable) return;
    if (stored == Stored::read) {
      const QJsonDocument document = QJsonDocument::fromJson(bytes);
      if (document.isObject()) {
        values_ = document.object();
        return;
      }
    }
    // The next save would replace it; kept aside instead, with the two
    // before it, so that what the owner had is not lost.
    moveAside(path_);
  }
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  if (document.isObject()) values_ = document.object();
}

QString UserDefaults::damagedPath(const QString& path) { return path + QStringLiteral(".damaged"); }

UserDefaults::~UserDefaults() { flush(); }

QString UserDefaults::standardPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Sylvarin/preferences.json");
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(standardPath());
  // Every way the application quits leaves the event loop through here. No
  // worker may write past the application object: static destruction would
  // run beside a write still using Qt. So the application's end writes what
  // is pending, and changes made after that (late in the ordered shutdown)
  // are written where they are made.
  static const bool flushedOnQuit = [] {
    if (auto* app = QCoreApplication::instance()) {
      QObject::connect(app, &QCoreApplication::aboutToQuit, [] { defaults.flush(); });
      qAddPostRoutine([] { defaults.stopWriter(); });
    }
    return true;
  }();
  (void)flushedOnQuit;
  return defaults;
}

std::optional<bool> UserDefaults::boolValue(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isDouble()) return std::nullopt;
  return v.toDouble();
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

void UserDefaults::set(const QString& key, const QJsonValue& value) {
  if (value.isUndefined()) {
    remove(key);
    return;
  }
  const auto found = values_.constFind(key);
  // QJsonValue compares numbers by value and never a number with a text, so
  // a value that reads back differently is always written.
  if (found != values_.constEnd() && found.value() == value) return;
  values_.insert(key, value);
  save();
}

void UserDefaults::remove(const QString& key) {
  if (!values_.contains(key)) return;
  values_.remove(key);
  save();
}

void UserDefaults::flush() { HeldFile::at(path_).flush(); }

void UserDefaults::stopWriter() {
  flush();
  writesInPlace_ = true;
}

void UserDefaults::save() {
  const QByteArray bytes = QJsonDocument(values_).toJson(QJsonDocument::Compact);
  if (writesInPlace_) {
    const GuiThreadDisk::Allowance allowed("the process is ending: no window waits, and no thread of ours may still "
                                           "write past the application object");
    writeValues(path_, bytes);
    return;
  }
  // A failed write keeps the values in memory for this run: nobody awaits it.
  (void)HeldFile::at(path_).change(bytes, [path = path_](const HeldFile::Content& content) {
    writeValues(path, *content);
  });
}

}  // namespace sylvarin
