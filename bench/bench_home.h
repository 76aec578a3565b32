#pragma once
// The private home of a benchmark that starts the application shell: HOME and
// the XDG folders point into one fresh 0700 folder, and everything made there
// goes when the benchmark ends, the workspace volumes the shell attached
// included (their mount points stay sealed, mode 0, until detached).
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>

#include <sys/stat.h>

namespace sylvarin::bench {

class BenchHome {
 public:
  BenchHome() {
    dir_.setAutoRemove(false);
    const QString home = path();
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home + "/cache").toUtf8());
  }
  ~BenchHome() { remove(); }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  QString path() const { return QDir(dir_.path()).canonicalPath(); }

  // Detaches every mount below the home, lets the owner back into the
  // folders a volume sealed, and removes the whole tree.
  void remove() {
    const QString home = path();
    if (home.isEmpty() || !QFileInfo::exists(home)) return;
    // Deepest first, so a mount inside another goes before it.
    QStringList mounts = mountsBelow(home);
    std::sort(mounts.begin(), mounts.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& mount : mounts) {
      QProcess::execute(QStringLiteral("/usr/bin/fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mount});
    }
    ::chmod(QFile::encodeName(home).constData(), 0700);
    QDirIterator walk(home, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                      QDirIterator::Subdirectories);
    QStringList folders;
    while (walk.hasNext()) folders.append(walk.next());
    // A sealed folder hides what lies below it: open each before walking on.
    for (int pass = 0; pass < 4 && !folders.isEmpty(); ++pass) {
      for (const QString& folder : folders) ::chmod(QFile::encodeName(folder).constData(), 0700);
      QDirIterator again(home, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
      QStringList now;
      while (again.hasNext()) now.append(again.next());
      if (now.size() == folders.size()) break;
      folders = now;
    }
    QDir(home).removeRecursively();
  }

 private:
  // Mount points of this process's mount table that lie below `root`
  // (mountinfo escapes blanks and backslashes as octal).
  static QStringList mountsBelow(const QString& root) {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    QStringList out;
    if (!table.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : table.readAll().split('\n')) {
      const QList<QByteArray> fields = line.split(' ');
      if (fields.size() < 5) continue;
      QByteArray raw = fields[4], point;
      for (int i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size()) {
          point.append(char(raw.mid(i + 1, 3).toInt(nullptr, 8)));
          i += 3;
        } else {
          point.append(raw[i]);
        }
      }
      const QString mount = QFile::decodeName(point);
      if (mount.startsWith(root + u'/')) out.append(mount);
    }
    return out;
  }

  QTemporaryDir dir_;
};

}  // namespace sylvarin::bench
