#include "shell/fatal_report.h"

#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"

#include <QByteArrayList>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace sylvarin::FatalReport {

namespace {

const QByteArray firstLine("Sylvarin stopped after an internal error.\n");

// A warning is cut here: a report is read by a person, and a message that
// carries a whole reply would bury the rest.
constexpr qsizetype warningBytes = 2000;
// What is read back of the earlier reports: enough for `reportsKept` of them.
constexpr qint64 earlierBytes = 256 * 1024;

std::mutex& heldLock() {
  static std::mutex lock;
  return lock;
}

std::deque<QByteArray>& held() {
  static std::deque<QByteArray> warnings;
  return warnings;
}

QByteArray line(const char* label, const QMessageLogContext& context, const QString& message) {
  QByteArray out(label);
  if (context.category && *context.category) out += QByteArray(context.category) + ": ";
  QByteArray text = message.toUtf8();
  if (text.size() > warningBytes) text = text.left(warningBytes) + "…";
  // One line per warning, whatever the message holds.
  text.replace('\n', ' ');
  text.replace('\r', ' ');
  return out + text + '\n';
}

void writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

// The end of the existing report file (a regular file, not followed through a
// link), at most `earlierBytes`.
QByteArray readEarlier(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  QByteArray bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const qint64 start = st.st_size > earlierBytes ? st.st_size - earlierBytes : 0;
    if (::lseek(fd, off_t(start), SEEK_SET) == off_t(start)) {
      bytes.resize(qsizetype(earlierBytes));
      qsizetype filled = 0;
      while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += n;
      }
      bytes.truncate(filled);
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

QString directory() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  if (!QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/state");
  return QDir::cleanPath(base) + QStringLiteral("/Sylvarin");
}

QString file() { return directory() + QStringLiteral("/fatal.log"); }

void note(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtWarningMsg && type != QtCriticalMsg) return;
  QByteArray entry = line(type == QtCriticalMsg ? "critical: " : "warning: ", context, message);
  const std::lock_guard<std::mutex> guard(heldLock());
  held().push_back(std::move(entry));
  while (held().size() > size_t(warningsKept)) held().pop_front();
}

void forgetWarnings() {
  const std::lock_guard<std::mutex> guard(heldLock());
  held().clear();
}

QByteArray describe(const QMessageLogContext& context, const QString& message) {
  QByteArray out(firstLine);
  out += "time: " + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + '\n';
  if (context.category && *context.category) out += QByteArray("category: ") + context.category + '\n';
  if (context.file && *context.file) {
    out += QByteArray("place: ") + context.file + ':' + QByteArray::number(context.line);
    if (context.function && *context.function) out += QByteArray(" (") + context.function + ')';
    out += '\n';
  }
  out += "message: " + message.toUtf8() + '\n';
  // A fatal message from inside a warning's handling must not wait on itself.
  std::unique_lock<std::mutex> guard(heldLock(), std::try_to_lock);
  if (guard.owns_lock() && !held().empty()) {
    out += "before it:\n";
    for (const QByteArray& warning : held()) out += "  " + warning;
  }
  return out;
}

namespace {

// The earlier reports that stay: the last `reportsKept` - 1 whole ones, found
// by their first line at the start of a line.
QByteArray lastReports(const QByteArray& text, int count) {
  QList<qsizetype> starts;
  for (qsizetype at = text.indexOf(firstLine); at >= 0; at = text.indexOf(firstLine, at + 1)) {
    if (at == 0 || text.at(at - 1) == '\n') starts.append(at);
  }
  if (count <= 0 || starts.isEmpty()) return {};
  const qsizetype from = starts.size() > count ? starts.at(starts.size() - count) : starts.first();
  return text.mid(from);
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
  const QByteArray kept = lastReports(readEarlier(path), reportsKept - 1);
  // Rewritten whole and renamed into place: the file never grows past its
  // bound, and a crash mid-way leaves the earlier reports as they were.
  QByteArray temporary = QFile::encodeName(directory() + QStringLiteral("/.fatal.log.XXXXXX"));
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  writeAll(fd, kept + report + '\n');
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(temporary.constData(), path.constData()) != 0) {
    ::unlink(temporary.constData());
    return;
  }
  const int folder = ::open(QFile::encodeName(directory()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  ::fsync(folder);
  ::close(folder);
}

QByteArray noDisplayText(const QByteArray& cause, const char* program) {
  const QByteArray name = program && *program ? QByteArray(program) : QByteArray("sylvarin");
  return "Sylvarin found no display to show its window on: " + cause +
         ".\nStart it from a desktop session (X11 or Wayland), or under a virtual display, for example:\n"
         "  xvfb-run -a " + name + "\n";
}

std::optional<QByteArray> displayMissing(int argc, const char* const* argv) {
  QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  for (int i = 1; i + 1 < argc; ++i)
    if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0) platform = argv[i + 1];
  // A platform list ("wayland;xcb") is tried in turn: only X11 alone, or the
  // default (X11 where no Wayland session is), is known to need DISPLAY.
  const QByteArray first = platform.left(platform.indexOf(';')).trimmed();
  const bool x11 = platform.isEmpty() || (first.startsWith("xcb") && !platform.contains("wayland"));
  if (!x11 || !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return std::nullopt;
  return noDisplayText("neither DISPLAY nor WAYLAND_DISPLAY is set", argc > 0 ? argv[0] : nullptr);
}

std::optional<QByteArray> displayUnreachable(const char* program) {
  // Never waited on: a fatal message from inside a warning's handling.
  std::unique_lock<std::mutex> guard(heldLock(), std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  for (const QByteArray& warning : held()) {
    const bool x11 = warning.contains("qt.qpa.xcb: ") && warning.contains("connect to display");
    const bool wayland = warning.contains("qt.qpa.wayland") && warning.contains("wl_display");
    if (!x11 && !wayland) continue;
    // The warning's own words, without its kind and category.
    QByteArray cause = warning.trimmed();
    const qsizetype words = cause.indexOf(": ", cause.indexOf(": ") + 2);
    if (words >= 0) cause = cause.mid(words + 2);
    return noDisplayText(cause, program);
  }
  return std::nullopt;
}

}  // namespace sylvarin::FatalReport
