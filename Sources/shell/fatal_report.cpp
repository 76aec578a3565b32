#include "shell/fatal_report.h"

#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace sylvarin::FatalReport {

QString directory() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  if (!QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/state");
  return QDir::cleanPath(base) + QStringLiteral("/Sylvarin");
}

QString file() { return directory() + QStringLiteral("/fatal.log"); }

QByteArray describe(const QMessageLogContext& context, const QString& message) {
  QByteArray out("Sylvarin stopped after an internal error.\n");
  out += "time: " + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + '\n';
  if (context.category && *context.category) out += QByteArray("category: ") + context.category + '\n';
  if (context.file && *context.file) {
    out += QByteArray("place: ") + context.file + ':' + QByteArray::number(context.line);
    if (context.function && *context.function) out += QByteArray(" (") + context.function + ')';
    out += '\n';
  }
  out += "message: " + message.toUtf8() + '\n';
  return out;
}

namespace {

void writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n <= 0) return;
    done += n;
  }
}

}  // namespace

void write(const QMessageLogContext& context, const QString& message) {
  const QByteArray report = describe(context, message);
  writeAll(STDERR_FILENO, report);
  const GuiThreadDisk::Allowance allowed("the process aborts as soon as this returns: the report is on the disk first");
  try {
    makePrivateDirectories(directory());
  } catch (...) {
    return;
  }
  const QByteArray path = QFile::encodeName(file());
  const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, report + '\n');
  ::fsync(fd);
  ::close(fd);
}

}  // namespace sylvarin::FatalReport
