/*
 * Keeps one arrangement document per directory and guards it with a revision number. Both public
 * calls go through `locked`, which vets the directory, takes the exclusive lock and hands the open
 * directory descriptor to the work done under it. `read` checks the document's size, owner, schema
 * and field types before anything is returned. `save` reads again inside the same lock it writes
 * under, so no other holder of the lock can slip in between the revision check and the write.
 */
#include "graph/local_graph_layout.h"

#include "cloud/json_error.h"
#include "cloud/json_integer.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "platform/unique_fd.h"

#include <QFile>
#include <QJsonDocument>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace sylvarin::LocalGraphLayout {

namespace {

// One MiB; a document of exactly 1048576 bytes still passes, as both checks refuse only what is
// larger.
constexpr qint64 maximumDocumentSize = 1024 * 1024;

SylvarinError unreadable() {
  return SylvarinError::message(
      QStringLiteral("The saved arrangement could not be read. Its file has been preserved."));
}

template <typename Body>
auto locked(const QString& root, Body body) {
  UniqueFd directory(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The mask refuses a directory with any group or other permission bit: 0700 passes, 0750 does
  // not.
  if (!directory.valid() || ::fstat(directory.get(), &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    throw SylvarinError::message(QStringLiteral("Could not open the saved arrangement."));
  }
  // Opened relative to the checked descriptor, so a directory renamed or swapped at `root`
  // meanwhile does not change where the lock lies.
  UniqueFd lock(::openat(directory.get(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) throw SylvarinError::message(QStringLiteral("Could not lock the arrangement."));
  int rc;
  // A signal can interrupt the wait; that is no failure, so the lock is asked for again.
  do {
    rc = ::flock(lock.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw SylvarinError::message(QStringLiteral("Could not lock the arrangement."));
  // Declared after `lock` and so destroyed before it: the unlock runs while the descriptor is
  // still open, also when `body` throws.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{lock.get()};
  return body(directory.get());
}

QJsonObject read(int directory) {
  // O_NONBLOCK keeps the open from waiting on a FIFO under this name; the regular-file check below
  // then refuses it.
  UniqueFd file(::openat(directory, documentName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    // Only a missing file counts as an empty arrangement. Its revision 0 is what a first save must
    // pass, and that save stores 1.
    if (errno == ENOENT) {
      QJsonObject empty;
      empty.insert(QStringLiteral("layout"), QJsonObject());
      empty.insert(QStringLiteral("revision"), 0);
      return empty;
    }
    throw SylvarinError::message(QStringLiteral("Could not read the saved arrangement."));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      st.st_size > maximumDocumentSize) {
    throw unreadable();
  }
  QByteArray data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "graph-layout.json");
    }
    if (n == 0) break;
    data.append(buffer, n);
    // The file grew after the size check; still bound what is read.
    if (data.size() > maximumDocumentSize) throw unreadable();
  }
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(data, &error);
  if (error.error != QJsonParseError::NoError) throw JsonError(error.errorString());
  if (!document.isObject()) throw unreadable();
  const QJsonObject object = document.object();
  if (jsonInteger(object.value(QStringLiteral("schema"))) != std::optional<qint64>(1)) throw unreadable();
  if (!object.value(QStringLiteral("layout")).isObject()) throw unreadable();
  const std::optional<qint64> revision = jsonInteger(object.value(QStringLiteral("revision")));
  if (!revision || *revision < 0) throw unreadable();
  return object;
}

}  // namespace

QJsonObject load(const QString& root) {
  return locked(root, [](int directory) { return read(directory); });
}

qint64 save(const QJsonObject& layout, qint64 revision, const QString& root) {
  return locked(root, [&](int directory) {
    const QJsonObject stored = read(directory);
    // With 7 stored, a caller passing 7 writes 8; a second caller still holding 7 then gets the
    // 409.
    if (jsonInteger(stored.value(QStringLiteral("revision"))) != std::optional<qint64>(revision)) {
      throw SylvarinError::http(409, QStringLiteral("The arrangement changed. Reload it."));
    }
    // Adding one to the largest value would overflow a signed integer, which is undefined.
    if (revision == std::numeric_limits<qint64>::max()) {
      throw SylvarinError::message(QStringLiteral("Could not save the arrangement."));
    }
    QJsonObject document;
    document.insert(QStringLiteral("schema"), 1);
    document.insert(QStringLiteral("revision"), revision + 1);
    document.insert(QStringLiteral("layout"), layout);
    // Qt's writer emits every object's keys in sorted order.
    PrivateJSONFile::write(QJsonDocument(document).toJson(QJsonDocument::Compact), root,
                           QString::fromLatin1(documentName));
    return revision + 1;
  });
}

}  // namespace sylvarin::LocalGraphLayout
