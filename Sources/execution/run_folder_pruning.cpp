#include "execution/run_folder_pruning.h"

#include "execution/voza_executor_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sylvarin::RunFolderPruning {

namespace {

const QString runsFolder = QStringLiteral("WorkspaceRuns");
const QString filesFolder = QStringLiteral("execution-files");

// Removes a folder this program made, with whatever it holds. A command may
// have left folders without write permission inside its receipts, so each
// folder is opened up before it is emptied; links are removed, never
// followed. `keep`, a name in `path`, is left: the caller removes it last.
void removeTree(const QString& path, const QString& keep = QString()) {
  struct stat status {};
  if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    ::unlink(QFile::encodeName(path).constData());
    return;
  }
  ::chmod(QFile::encodeName(path).constData(), 0700);
  const QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    if (name != keep) removeTree(path + u'/' + name);
  }
  ::rmdir(QFile::encodeName(path).constData());
}

}  // namespace

QStringList chosen(std::vector<Entry> entries, std::chrono::system_clock::time_point now) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.finalAt != b.finalAt ? a.finalAt > b.finalAt : a.id < b.id;
  });
  QStringList out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (int(i) >= keptNewest || now - entries[i].finalAt > keptFor) out.append(entries[i].id);
  }
  return out;
}

void markFinal(const QString& root, const QString& id) {
  if (!VozaExecutorRules::isUuidText(id)) return;
  const QString folder = QDir(root).filePath(runsFolder + u'/' + id);
  struct stat status {};
  if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  const QByteArray marker = QFile::encodeName(folder + u'/' + finalMarker);
  const int fd = ::open(marker.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void prune(const QString& root, std::chrono::system_clock::time_point now) {
  std::vector<Entry> entries;
  const QString runs = QDir(root).filePath(runsFolder);
  for (const QString& id : QDir(runs).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
    if (!VozaExecutorRules::isUuidText(id)) continue;
    struct stat status {};
    const QByteArray marker = QFile::encodeName(runs + u'/' + id + u'/' + finalMarker);
    if (::lstat(marker.constData(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    entries.push_back(Entry{id, at});
  }
  const QStringList ids = chosen(std::move(entries), now);
  if (ids.isEmpty()) return;
  const QStringList intents = QDir(root).entryList({QStringLiteral("completion-intent-*.json")}, QDir::Files | QDir::Hidden);
  for (const QString& id : ids) {
    // The completion intents first, then the command receipts, and the marked
    // folder last: a prune cut short is finished by the next.
    for (const QString& intent : intents)
      if (intent.startsWith(QStringLiteral("completion-intent-") + id + u'-')) removeTree(QDir(root).filePath(intent));
    removeTree(QDir(root).filePath(filesFolder + u'/' + id));
    const QString folder = runs + u'/' + id;
    removeTree(folder, finalMarker);
    ::unlink(QFile::encodeName(folder + u'/' + finalMarker).constData());
    ::rmdir(QFile::encodeName(folder).constData());
  }
  // The folders' own entries reach the disk with their next change; nothing
  // depends on a removal being durable.
}

}  // namespace sylvarin::RunFolderPruning
