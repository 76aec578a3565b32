/*
 * Checks a shipped folder of skills against its manifest and copies it into a private folder named
 * by the manifest's digest. install first validates and holds every file in memory, then creates
 * the folders from the top down and hands each file to writeOnce. writeOnce and publishIfAbsent
 * share one path: placeOf opens the folder, exists looks for the name, and publish makes the
 * finished file appear under it. They differ in what they do with a name already taken: one
 * compares the bytes, the other leaves the file alone. The switch unnamedRefused is shared state
 * that sends publish down its fallback.
 */
#include "agent/native_core_skills.h"

#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/gui_thread_disk.h"
#include "platform/secure_random.h"
#include "platform/sha256.h"
#include "platform/strict_utf8.h"
#include "platform/unique_fd.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace sylvarin::NativeCoreSkills {

namespace {

[[noreturn]] void refuse() { throw VozaError::invalidConnection(); }

QByteArray native(const QString& path) { return QFile::encodeName(path); }

bool isUtf8(const QByteArray& bytes) { return strictUtf8(bytes).has_value(); }

// write may take just a part of the bytes, so the loop continues from done. A result of zero
// counts as failure, which keeps the loop from spinning; after false, the file may hold a partial
// text and must not be given its name.
bool writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += wrote;
  }
  return true;
}

bool isDirectoryNoFollow(const QString& path) {
  struct stat info {};
  return ::lstat(native(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// 64 is the length of a SHA-256 in hexadecimal. With lowercaseOnly false, A to F pass as well.
bool isHexDigest(const QString& text, bool lowercaseOnly) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [lowercaseOnly](QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (!lowercaseOnly && u >= 'A' && u <= 'F');
  });
}

// Writes and flushes `bytes` into a file nobody can see yet, then gives it
// `name` in `dir`: 0 when published, EEXIST when the name was taken, another
// errno on failure. Nothing of a failed attempt stays under `name`, nor in
// `dir` at all (whose entries may be counted): where unnamed files are
// refused, the temporary lives in `parent`, the folder above `dir`.
bool unnamedRefused = false;

int publish(int dir, int parent, const QByteArray& name, const QByteArray& bytes) {
  GuiThreadDisk::noteSync("core skills");
  // The test switch yields an invalid descriptor and the next line sets errno, so the fallback is
  // entered just as after a real refusal.
  UniqueFd file(unnamedRefused ? -1 : ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamedRefused) errno = EOPNOTSUPP;
  if (file.valid()) {
    // fchmod sets the exact mode, since the umask may have reduced the one given to openat. The
    // flush comes before the link, so the name cannot appear ahead of the content. On an early
    // return the file vanishes with its descriptor, having no name.
    if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), bytes) || ::fsync(file.get()) != 0) return EIO;
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(file.get());
    // Following the /proc link gives the open, unnamed file its name. linkat does not replace: a
    // name taken since the caller looked gives EEXIST.
    if (::linkat(AT_FDCWD, self.constData(), dir, name.constData(), AT_SYMLINK_FOLLOW) != 0) return errno;
    // Flushing the folder makes the new entry itself durable; the fsync above covered just the
    // file.
    return ::fsync(dir) == 0 ? 0 : EIO;
  }
  // These errors can mean that the kernel or file system does not support O_TMPFILE. Others, such
  // as a full disk, would not be cured by the fallback and go straight to the caller.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  // Where unnamed files are refused: a hidden temporary in the folder above,
  // moved into place only if the name is still free.
  if (parent < 0) return EOPNOTSUPP;
  // For SKILL.md this gives .SKILL.md.<16 hex digits>.partial. The random part keeps concurrent
  // writers apart, and O_EXCL refuses a name that exists after all.
  const QByteArray temporary = "." + name + "." + secureRandomBytes(8).toHex() + ".partial";
  UniqueFd named(::openat(parent, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!named.valid()) return errno;
  const bool written = ::fchmod(named.get(), 0600) == 0 && writeAll(named.get(), bytes) && ::fsync(named.get()) == 0;
  const int moved = written ? ::renameat2(parent, temporary.constData(), dir, name.constData(), RENAME_NOREPLACE) : -1;
  // errno is saved here because the unlinkat below may overwrite it.
  const int error = written ? (moved == 0 ? 0 : errno) : EIO;
  if (error != 0) ::unlinkat(parent, temporary.constData(), 0);
  if (error != 0) return error;
  return ::fsync(dir) == 0 ? 0 : EIO;
}

// Holds the folder open, so that the look for the name and the publishing act on the same folder
// even if its path is renamed in between.
struct Place {
  UniqueFd dir;
  UniqueFd parent;  // the folder above, for the fallback temporary
  QByteArray name;
};

Place placeOf(const QString& path) {
  const QFileInfo info(path);
  Place place;
  place.dir.reset(::open(native(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  place.name = native(info.fileName());
  if (!place.dir.valid() || place.name.isEmpty()) refuse();
  // A folder above that cannot be opened is not refused here, because publish needs it just for
  // the fallback and checks it there.
  place.parent.reset(::openat(place.dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return place;
}

// A link counts as existing even when its target is missing, since it occupies the name. Any
// failure of fstatat reads as absent, and publish then meets the real error.
bool exists(const Place& place) {
  struct stat info {};
  return ::fstatat(place.dir.get(), place.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

QString digest(const QByteArray& bytes) { return sha256Hex(bytes); }

void refuseUnnamedFilesForTesting(bool refuse) { unnamedRefused = refuse; }

QByteArray read(const QString& path, qint64 maximum, bool privateFile) {
  UniqueFd fd(::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) refuse();
  struct stat info {};
  // The checks look at the open descriptor rather than the path, so a file swapped in under the
  // name afterwards is not what gets read.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size < 1 ||
      info.st_size > maximum) {
    refuse();
  }
  if (privateFile && (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) refuse();
  // One byte beyond the limit lets growth during the read show up as a size mismatch below.
  QByteArray bytes(maximum + 1, Qt::Uninitialized);
  qsizetype got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) break;
    got += n;
    if (got == bytes.size()) break;
  }
  if (got != info.st_size) refuse();
  bytes.truncate(got);
  return bytes;
}

void writeOnce(const QByteArray& bytes, const QString& path) {
  const Place place = placeOf(path);
  if (!exists(place)) {
    const int published = publish(place.dir.get(), place.parent.get(), place.name, bytes);
    if (published == 0) return;
    // EEXIST means another writer took the name after the exists check; its file is then compared
    // like one that was there from the start.
    if (published != EEXIST) refuse();
  }
  QByteArray existing;
  try {
    existing = read(path, maximumCompare, true);
  } catch (const VozaError&) {
    refuse();
  }
  if (existing != bytes) refuse();
}

bool publishIfAbsent(const QByteArray& bytes, const QString& path) {
  const Place place = placeOf(path);
  if (exists(place)) return false;
  const int published = publish(place.dir.get(), place.parent.get(), place.name, bytes);
  if (published == 0) return true;
  // Losing the race to another writer is no failure: its file stays, and the answer is that this
  // call created nothing.
  if (published == EEXIST) return false;
  refuse();
}

void directory(const QString& path) {
  // mkdir makes a single level, so the folder above must exist already. EEXIST also covers a file
  // or link of that name, which the lstat check then refuses.
  if (::mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST) refuse();
  struct stat info {};
  if (::lstat(native(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    refuse();
  }
}

// Nothing is created under root until the whole manifest and all listed files have passed, so a
// rejected source leaves no partial installation.
Installation install(const QString& from, const QString& guide, const QString& root) {
  if (!isDirectoryNoFollow(from)) refuse();
  const QByteArray manifestBytes = read(from + QStringLiteral("/manifest.json"), maximumManifest, false);
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(manifestBytes, &error);
  if (error.error != QJsonParseError::NoError) throw SylvarinError::message(error.errorString());
  if (!document.isObject()) refuse();
  const QJsonObject manifest = document.object();
  const QJsonValue format = manifest.value(QStringLiteral("format"));
  if (!format.isDouble() || format.toDouble() != 1.0) refuse();
  // Ties the manifest to this exact guide: a single changed byte in the guide refuses the
  // installation.
  if (manifest.value(QStringLiteral("agent_sha256")) != QJsonValue(digest(guide.toUtf8()))) refuse();
  const QJsonValue skillsValue = manifest.value(QStringLiteral("skills"));
  const QJsonArray skills = skillsValue.toArray();
  if (!skillsValue.isArray() || skills.isEmpty() || skills.size() > 128) refuse();
  const QJsonValue previousValue = manifest.value(QStringLiteral("previous_agent_defaults"));
  const QJsonArray previous = previousValue.toArray();
  if (!previousValue.isArray() || previous.size() > 64) refuse();
  Installation installation;
  for (const QJsonValue& entry : previous) {
    if (!entry.isString() || !isHexDigest(entry.toString(), false)) refuse();
    installation.defaults.insert(entry.toString());
  }

  // Keeps the manifest's bytes as read, so the installed copy matches the digest that names its
  // folder.
  std::map<QString, QByteArray> files{{QStringLiteral("manifest.json"), manifestBytes}};
  qint64 total = 0;
  std::set<QString> ids;
  QStringList slugs;
  for (const QJsonValue& value : skills) {
    if (!value.isObject()) refuse();
    const QJsonObject skill = value.toObject();
    if (skill.value(QStringLiteral("kind")) != QJsonValue(QStringLiteral("builtin"))) refuse();
    const QJsonValue idValue = skill.value(QStringLiteral("id"));
    const QString id = idValue.toString();
    if (!idValue.isString() || !id.startsWith(QStringLiteral("builtin:")) || !ids.insert(id).second) refuse();
    for (const char* key : {"name", "description", "revision"}) {
      const QJsonValue field = skill.value(QLatin1String(key));
      if (!field.isString() || field.toString().isEmpty()) refuse();
    }
    // 8 is the length of "builtin:", so "builtin:codex-work" gives "codex-work".
    const QString slug = id.mid(8);
    const QByteArray slugBytes = slug.toUtf8();
    // The slug becomes a folder name. Without slashes and dots in the allowed set, it stays one
    // component and cannot lead out of skills.
    if (slugBytes.isEmpty() || slugBytes.size() > 80 ||
        !std::all_of(slugBytes.begin(), slugBytes.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; })) {
      refuse();
    }
    struct FileKeys {
      const char* path;
      const char* sha;
      const char* size;
      const char* file;
    };
    for (const FileKeys& keys : {FileKeys{"path", "sha256", "size", "instructions.md"},
                                 FileKeys{"skill_path", "skill_sha256", "skill_size", "SKILL.md"}}) {
      const QString expected = QStringLiteral("skills/") + slug + QLatin1Char('/') + QLatin1String(keys.file);
      // The manifest's path must equal the one built from the slug, and the built one is used for
      // reading and writing.
      if (skill.value(QLatin1String(keys.path)) != QJsonValue(expected)) refuse();
      // read refuses a link just in the last component, so the two folders above the file are
      // checked here.
      if (!isDirectoryNoFollow(from + QStringLiteral("/skills")) ||
          !isDirectoryNoFollow(from + QStringLiteral("/skills/") + slug)) {
        refuse();
      }
      const QByteArray bytes = read(from + QLatin1Char('/') + expected, maximumSkillFile, false);
      total += bytes.size();
      // The sum runs over all skills: eight files of 524288 bytes reach 4194304 exactly and pass,
      // one byte more is refused.
      if (total > maximumSkillTotal) refuse();
      const QJsonValue size = skill.value(QLatin1String(keys.size));
      if (!size.isDouble() || size.toDouble() != static_cast<double>(bytes.size())) refuse();
      if (skill.value(QLatin1String(keys.sha)) != QJsonValue(digest(bytes))) refuse();
      if (!isUtf8(bytes)) refuse();
      files[expected] = bytes;
    }
    slugs.append(slug);
    installation.names.append(QStringLiteral("- ") + id + QStringLiteral(": ") + skill.value(QStringLiteral("name")).toString());
  }
  if (!ids.count(QStringLiteral("builtin:varrows-work")) || !ids.count(QStringLiteral("builtin:codex-work"))) refuse();

  const QString core = root + QStringLiteral("/AgentCore");
  directory(core);
  // The same manifest leads back to the same folder, where writeOnce verifies existing files and
  // adds absent ones. Another manifest gets its own folder beside it.
  installation.directory = core + QLatin1Char('/') + digest(manifestBytes);
  directory(installation.directory);
  directory(installation.directory + QStringLiteral("/skills"));
  for (const QString& slug : slugs) directory(installation.directory + QStringLiteral("/skills/") + slug);
  // The map is ordered by path, so manifest.json is written before the skills. Its presence alone
  // therefore does not prove a complete installation.
  for (const auto& [relative, bytes] : files) writeOnce(bytes, installation.directory + QLatin1Char('/') + relative);
  // Sorting makes the list, and the text composed from it, independent of the order of skills in
  // the manifest.
  std::sort(installation.names.begin(), installation.names.end());
  return installation;
}

}  // namespace sylvarin::NativeCoreSkills
