/*
 * Makes one scratch folder for the process and points the home and XDG variables into it.
 * installProcessHome must run before anything reads those variables and before
 * makePrivateDirectory, which builds on the path stored here. That same path tells the exit
 * handler what to remove.
 */
#include "support/temporary_home.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace sylvarin::testing {

namespace {

// The string is first used before removeHome is registered with atexit, so at exit it is destroyed
// only after removeHome has read it.
QString& homePath() {
  static QString path;
  return path;
}

void removeHome() {
  // QDir takes an empty path as the current directory, which would then be removed.
  if (!homePath().isEmpty()) QDir(homePath()).removeRecursively();
}

}  // namespace

void TemporaryHome::installProcessHome() {
  QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/sylvarin-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  homePath() = QFile::decodeName(pattern);
  for (const char* sub : {"/home", "/home/.local/share", "/home/.config", "/home/.cache", "/runtime"}) {
    QDir().mkpath(homePath() + QString::fromLatin1(sub));
  }
  ::chmod(QFile::encodeName(homePath() + "/runtime").constData(), 0700);
  qputenv("HOME", QFile::encodeName(homePath() + "/home"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(homePath() + "/home/.local/share"));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(homePath() + "/home/.config"));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(homePath() + "/home/.cache"));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(homePath() + "/runtime"));
  std::atexit(removeHome);
}

QString TemporaryHome::path() { return homePath(); }

QString makePrivateDirectory(const QString& prefix) {
  QByteArray pattern = QFile::encodeName(homePath() + u'/' + prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return QFile::decodeName(pattern);
}

void writeFile(const QString& path, const QByteArray& data, unsigned mode) {
  // With the old file gone, a link at `path` is replaced rather than written through, and a
  // read-only mode set earlier does not block the open.
  QFile::remove(path);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
    throw std::runtime_error("could not write " + path.toStdString());
  }
  file.close();
  ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
}

QString testChildProgram() { return QStringLiteral(SYLVARIN_TEST_CHILD_PATH); }

}  // namespace sylvarin::testing
