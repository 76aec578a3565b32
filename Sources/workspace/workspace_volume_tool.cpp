#include "workspace/workspace_volume_tool.h"

#include "cloud/sylvarin_error.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace sylvarin {

namespace {

constexpr qsizetype outputLimit = 4 * 1024 * 1024;

// With what was found, in a sentence of its own.
SylvarinError notPrepared(const QString& found) {
  return SylvarinError::message(
      QStringLiteral("The local workspace could not be prepared. Your original folder was not changed. ") + found);
}

// The same, with what the volume program said of its failure (its last line
// of error output, trimmed and cut): a missing /dev/fuse or a fusermount3
// that is not setuid reads very differently from a full disk.
SylvarinError notPrepared(const QString& program, const QByteArray& errors, const char* how) {
  QString said;
  QString before;
  for (const QByteArray& line : errors.split('\n')) {
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty()) continue;
    before = said;
    said = text;
  }
  // fuse2fs ends with its advice ("Please run e2fsck -fy IMAGE."); the line
  // before says what it found.
  if (said.startsWith(u"Please run") && !before.isEmpty()) said = before + u' ' + said;
  for (QChar& c : said) {
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) c = u' ';
  }
  if (said.size() > 300) said = said.left(300) + u'\u2026';
  QString text = QStringLiteral("The local workspace could not be prepared. Your original folder was not changed. ") +
                 QFileInfo(program).fileName() + u' ' + QLatin1String(how);
  if (!said.isEmpty()) text += QStringLiteral(": \u201C") + said + u'\u201D';
  return SylvarinError::message(text + u'.');
}


struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

void makePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  pipe.read = fds[0];
  pipe.write = fds[1];
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// SIGTERM to the group, then SIGKILL when it has not ended a second later.
int stop(pid_t pid) {
  ::kill(-pid, SIGTERM);
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int status = 0;
  while (std::chrono::steady_clock::now() < grace) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    ::usleep(10000);
  }
  ::kill(-pid, SIGKILL);
  return waitFor(pid);
}

// The fuse2fs daemons of this user whose command line names `path` as its
// word `fromEnd` from the end (1: the mount point, 2: the image), as pidfds
// taken now so that a reused pid cannot stand in for one later.
std::vector<UniqueFd> daemonsNaming(const QString& path, int fromEnd) {
  std::vector<UniqueFd> daemons;
  const QString target = QDir::cleanPath(path);
  DIR* proc = ::opendir("/proc");
  if (!proc) return daemons;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    struct stat owner {};
    if (::stat(QByteArray("/proc/" + QByteArray::number(qlonglong(pid))).constData(), &owner) != 0 ||
        owner.st_uid != ::getuid()) {
      continue;
    }
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> words = cmdline.read(65536).split('\0');
    // The text ends with a NUL, so the split's last element is empty.
    if (words.size() < fromEnd + 2 || !words.first().endsWith("fuse2fs")) continue;
    if (QDir::cleanPath(QFile::decodeName(words.at(words.size() - 1 - fromEnd))) != target) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) daemons.emplace_back(fd);
  }
  ::closedir(proc);
  return daemons;
}

// The daemons serving `mountPoint`. fusermount3 returns once the kernel has
// let go of the mount, while the daemon still writes the image back and
// closes it.
std::vector<UniqueFd> daemonsServing(const QString& mountPoint) { return daemonsNaming(mountPoint, 1); }

// Waits until every daemon has ended, at most `limit` in all.
bool ended(const std::vector<UniqueFd>& daemons, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const UniqueFd& daemon : daemons) {
    for (;;) {
      pollfd ready{daemon.get(), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&ready, 1, int(std::max<qint64>(0, left.count())));
      if (n > 0) break;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  return true;
}

// Asks the daemons to end (continuing any that is stopped), so that they
// write the image back, and kills those still there after `grace`.
void endDaemons(const std::vector<UniqueFd>& daemons, std::chrono::milliseconds grace) {
  const auto signal = [&](int number) {
    for (const UniqueFd& daemon : daemons) ::syscall(SYS_pidfd_send_signal, daemon.get(), number, nullptr, 0);
  };
  signal(SIGTERM);
  signal(SIGCONT);
  if (!ended(daemons, grace)) {
    signal(SIGKILL);
    ended(daemons, std::chrono::seconds(5));
  }
}

long long monotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A process of its own, outliving this one, that ends the daemons still
// running `limit` after now: a quit does not wait for an image to be written
// back, and a daemon that never ends after its detach (one was seen in a
// futex wait for more than a minute) must not stay behind for good. It holds
// nothing of this process's but the daemons' pidfds, and ends as soon as the
// daemons have.
void watchOver(const std::vector<UniqueFd>& daemons, std::chrono::milliseconds limit) {
  if (daemons.empty()) return;
  std::vector<int> kept;
  for (const UniqueFd& daemon : daemons) kept.push_back(daemon.get());
  std::sort(kept.begin(), kept.end());
  std::vector<pollfd> watched;
  for (int fd : kept) watched.push_back({fd, POLLIN, 0});
  const long long termAt = monotonicMilliseconds() + std::max<long long>(0, limit.count() - 5000);
  const long long killAt = monotonicMilliseconds() + limit.count();
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    // Forked from a threaded process: only async-signal-safe calls here.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    unsigned int from = 0;
    for (int fd : kept) {
      if (unsigned(fd) > from) ::syscall(SYS_close_range, from, unsigned(fd) - 1, 0);
      from = unsigned(fd) + 1;
    }
    ::syscall(SYS_close_range, from, ~0U, 0);
    bool terminated = false;
    for (;;) {
      bool running = false;
      for (pollfd& daemon : watched) {
        if (daemon.fd < 0) continue;
        daemon.revents = 0;
        if (::poll(&daemon, 1, 0) > 0) {
          daemon.fd = -1;
        } else {
          running = true;
        }
      }
      if (!running) ::_exit(0);
      const long long now = monotonicMilliseconds();
      if (!terminated && now >= termAt) {
        for (const pollfd& daemon : watched) {
          if (daemon.fd < 0) continue;
          ::syscall(SYS_pidfd_send_signal, daemon.fd, SIGTERM, nullptr, 0);
          ::syscall(SYS_pidfd_send_signal, daemon.fd, SIGCONT, nullptr, 0);
        }
        terminated = true;
      }
      if (now >= killAt) {
        for (const pollfd& daemon : watched) {
          if (daemon.fd >= 0) ::syscall(SYS_pidfd_send_signal, daemon.fd, SIGKILL, nullptr, 0);
        }
        ::_exit(0);
      }
      ::poll(watched.data(), watched.size(), 100);
    }
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

QString decodeMountField(const QByteArray& field) {
  // mountinfo writes space, tab, newline and backslash as \ooo.
  QByteArray out;
  out.reserve(field.size());
  for (qsizetype i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const QByteArray digits = field.mid(i + 1, 3);
      bool ok = false;
      const int value = digits.toInt(&ok, 8);
      if (ok && digits.size() == 3) {
        out.append(char(value));
        i += 3;
        continue;
      }
    }
    out.append(field[i]);
  }
  return QString::fromUtf8(out);
}

// The image's lock: an exclusive flock on the image file, taken before
// fuse2fs starts and handed to it, so that its daemon holds it for as long as
// it has the image open. Two daemons on one image write over each other's
// bitmaps and superblock, and a run killed while it attached leaves its
// fuse2fs starting, unseen in the mount table, while the next run attaches:
// the next attach waits for the lock instead. Such a fuse2fs that has since
// mounted the image at this very mount point is detached (nothing of the
// killed run can have started inside it), which ends its daemon and frees
// the lock. At most 45 s in all.
UniqueFd lockImage(const QString& image, const QString& mountPoint, WorkspaceVolumeTool& tool) {
  const int fd = ::open(QFile::encodeName(image).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    throw notPrepared(QStringLiteral("The volume image \u201C%1\u201D could not be opened: %2.")
                          .arg(image, QString::fromLocal8Bit(std::strerror(errno))));
  }
  UniqueFd lock(fd);
  const QString clean = QDir::cleanPath(mountPoint);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  const auto unmountedPatience = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool endedUnmounted = false;
  QString detachError;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw notPrepared(QStringLiteral("The volume image \u201C%1\u201D could not be locked: %2.")
                            .arg(image, QString::fromLocal8Bit(std::strerror(errno))));
    }
    bool mounted = false;
    for (const MountTableEntry& mount : readMountTable()) {
      if (mount.mountPoint != clean || mount.source != image) continue;
      mounted = true;
      try {
        tool.detach(clean);
      } catch (const std::exception& error) {
        detachError = QString::fromUtf8(error.what());
      }
      break;
    }
    // A daemon that holds the image with nothing mounted from it serves
    // nobody: a detached volume still being written back (a quit or a
    // restart a moment ago), or one that never ended after its detach. Its
    // write-back gets its time; then it is ended, and an image it left
    // unfinished is checked by the attach.
    if (!mounted && !endedUnmounted && std::chrono::steady_clock::now() >= unmountedPatience) {
      endDaemons(daemonsNaming(image, 2), std::chrono::seconds(5));
      endedUnmounted = true;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      QString text = QStringLiteral("Another fuse2fs still had the volume image \u201C%1\u201D open after 45 s.").arg(image);
      if (!detachError.isEmpty()) text += u' ' + detachError;
      throw notPrepared(text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// e2fsck's exit status is a set of bits: 1 errors corrected, 2 corrected
// and a reboot asked for (meaningless for an image), 4 errors left, 8 and up
// it could not run.
void repair(const QString& image) {
  const VolumeProgramRun run = runVolumeProgramToItsEnd(
      QStringLiteral("/sbin/e2fsck"), {QStringLiteral("-f"), QStringLiteral("-y"), image}, std::chrono::minutes(5));
  if (!WIFEXITED(run.status) || (WEXITSTATUS(run.status) & ~3) != 0) {
    throw notPrepared(QStringLiteral("/sbin/e2fsck"), run.said(), "could not repair the volume image");
  }
}

class SystemVolumeTool final : public WorkspaceVolumeTool {
 public:
  void create(const QString& image) override {
    const QByteArray path = QFile::encodeName(image);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw notPrepared(QStringLiteral("The volume image \u201C%1\u201D could not be made: %2.")
                            .arg(image, QString::fromLocal8Bit(std::strerror(errno))));
    }
    const bool sized = ::ftruncate(fd, imageBytes) == 0;
    const int error = errno;
    ::close(fd);
    if (!sized) {
      throw notPrepared(QStringLiteral("The volume image \u201C%1\u201D could not be given its size: %2.")
                            .arg(image, QString::fromLocal8Bit(std::strerror(error))));
    }
    // No journal: fuse2fs does not replay or write one. The label field holds
    // 16 bytes.
    runVolumeProgram(QStringLiteral("/sbin/mke2fs"),
                     {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-q"), QStringLiteral("-F"),
                      QStringLiteral("-O"), QStringLiteral("^has_journal"), QStringLiteral("-m"), QStringLiteral("0"),
                      QStringLiteral("-L"), QStringLiteral("Sylvarin"), QStringLiteral("-E"),
                      QStringLiteral("root_owner=%1:%2").arg(::getuid()).arg(::getgid()), image});
  }

  void attach(const QString& image, const QString& mountPoint) override {
    const UniqueFd lock = lockImage(image, mountPoint, *this);
    // Single-threaded (-s): fuse2fs serves every request under one lock of
    // its own anyway, and its library's threaded loop ends by cancelling its
    // workers wherever they are, so that one cancelled while holding that
    // lock leaves the daemon waiting for it for good after an unmount.
    const QStringList arguments{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("rw,default_permissions,nosuid,nodev"),
                                image, mountPoint};
    // Right after a killed run, an attach fails now and then without a word
    // of its own, the kernel still letting go of the old mount: it is tried
    // three times in all, a second apart. An image that fuse2fs refuses
    // until it is checked (the machine went down while its daemon was
    // writing it back: fuse2fs keeps no journal) is checked and repaired
    // once, as fuse2fs asks, and then attached.
    bool repaired = false;
    for (int attempt = 1;; ++attempt) {
      const VolumeProgramRun run =
          runVolumeProgramToItsEnd(QStringLiteral("/usr/bin/fuse2fs"), arguments, std::chrono::seconds(45), lock.get());
      if (run.succeeded()) return;
      if (!repaired && run.said().contains("e2fsck")) {
        repair(image);
        repaired = true;
        continue;
      }
      if (attempt >= 3) throw notPrepared(QStringLiteral("/usr/bin/fuse2fs"), run.said(), "failed");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  void detach(const QString& mountPoint) override {
    const std::vector<UniqueFd> daemons = daemonsServing(mountPoint);
    runVolumeProgram(QStringLiteral("/usr/bin/fusermount3"), {QStringLiteral("-u"), mountPoint});
    // Detached only once the image is closed. Writing the image back ends
    // with a sync, which on a busy disk waits for everything queued before
    // it (ten seconds and more were seen). A daemon still there after 20 s
    // serves no mount any more and is ended (asked first, so that a
    // write-back in progress finishes; an image it leaves unfinished is
    // checked at the next attach); one that outlives even that leaves the
    // volume unusable rather than shared, and says so.
    if (!ended(daemons, std::chrono::seconds(20))) {
      endDaemons(daemons, std::chrono::seconds(5));
      if (!ended(daemons, std::chrono::seconds(0))) {
        throw notPrepared(QStringLiteral("fuse2fs was still writing the image back after 30 s."));
      }
    }
  }

  void release(const QString& mountPoint, std::chrono::milliseconds limit) override {
    const std::vector<UniqueFd> daemons = daemonsServing(mountPoint);
    runVolumeProgram(QStringLiteral("/usr/bin/fusermount3"),
                     {QStringLiteral("-u"), QStringLiteral("-z"), QDir::cleanPath(mountPoint)}, std::chrono::seconds(10));
    watchOver(daemons, limit);
  }

  void abandon(const QString& mountPoint) override {
    // Asked first, so that it writes the image back before it ends.
    endDaemons(daemonsServing(mountPoint), std::chrono::seconds(5));
    const QString clean = QDir::cleanPath(mountPoint);
    for (const MountTableEntry& mount : readMountTable()) {
      if (mount.mountPoint != clean) continue;
      try {
        runVolumeProgram(QStringLiteral("/usr/bin/fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), clean});
      } catch (const std::exception&) {
        // The next attach finds it and says so.
      }
      break;
    }
  }

  QList<AttachedImage> info() override {
    QList<AttachedImage> images;
    for (const MountTableEntry& mount : readMountTable()) {
      if (!mount.fileSystemType.startsWith(u"fuse.") || !mount.source.startsWith(u'/')) continue;
      AttachedImage* image = nullptr;
      for (AttachedImage& known : images) {
        if (known.imagePath == mount.source) image = &known;
      }
      if (!image) {
        images.append(AttachedImage{mount.source, {}});
        image = &images.last();
      }
      image->entities.append({mount.mountPoint, mount.fileSystemType});
    }
    return images;
  }
};

}  // namespace

WorkspaceVolumeTool& WorkspaceVolumeTool::system() {
  static SystemVolumeTool tool;
  return tool;
}

QList<MountTableEntry> readMountTable() {
  QFile file(QStringLiteral("/proc/self/mountinfo"));
  if (!file.open(QIODevice::ReadOnly)) {
    throw notPrepared(QStringLiteral("The mount table could not be read: %1.").arg(file.errorString()));
  }
  QList<MountTableEntry> entries;
  // id parent major:minor root mount-point options [optional fields] - type source super-options
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    const qsizetype separator = fields.indexOf("-");
    if (fields.size() < 5 || separator < 6 || separator + 2 >= fields.size()) continue;
    entries.append({decodeMountField(fields[4]), decodeMountField(fields[separator + 1]),
                    decodeMountField(fields[separator + 2])});
  }
  return entries;
}

VolumeProgramRun runVolumeProgramToItsEnd(const QString& program, const QStringList& arguments,
                                          std::chrono::milliseconds limit, int inherited) {
  std::vector<QByteArray> argumentBytes{QFile::encodeName(program)};
  for (const QString& argument : arguments) argumentBytes.push_back(QFile::encodeName(argument));
  std::vector<char*> argv;
  for (QByteArray& bytes : argumentBytes) argv.push_back(bytes.data());
  argv.push_back(nullptr);

  QByteArray home = "HOME=" + QFile::encodeName(QDir::homePath());
  QByteArray path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  QByteArray lang = "LANG=en_US.UTF-8";
  char* envp[] = {path.data(), home.data(), lang.data(), nullptr};

  Pipe out, err;
  makePipe(out);
  makePipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // dup2 onto another number clears close-on-exec on the copy only.
  if (inherited >= 0) posix_spawn_file_actions_adddup2(&actions, inherited, 3);
  // Nothing else of ours: fuse2fs outlives this process, and a descriptor it
  // took along (a lock, a pipe someone waits on to close, the session's
  // connections) would live on with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, inherited >= 0 ? 4 : 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own process group, so a run past its limit is stopped with whatever
  // it started (a daemon that detaches has left the group by then).
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), argumentBytes[0].toStdString());
  ::close(out.write);
  out.write = -1;
  ::close(err.write);
  err.write = -1;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  QByteArray output;
  QByteArray errors;
  constexpr qsizetype errorLimit = 4096;
  bool outOpen = true, errOpen = true, timedOut = false, tooLong = false;
  char buffer[65536];
  while ((outOpen || errOpen) && !timedOut && !tooLong) {
    pollfd fds[2] = {{outOpen ? out.read : -1, POLLIN, 0}, {errOpen ? err.read : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int ready = ::poll(fds, 2, int(std::min<long long>(left.count(), 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(out.read, buffer, sizeof buffer);
      if (n > 0) {
        if (output.size() + n > outputLimit) tooLong = true;
        else output.append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        outOpen = false;
      }
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(err.read, buffer, 4096);
      if (n == 0 || (n < 0 && errno != EINTR)) errOpen = false;
      // Kept for the failure's text; the rest is read and let go.
      if (n > 0 && errors.size() < errorLimit) errors.append(buffer, std::min<qsizetype>(n, errorLimit - errors.size()));
    }
  }
  int status = 0;
  if (timedOut || tooLong) {
    status = stop(pid);
  } else {
    status = waitFor(pid);
  }
  if (tooLong) throw notPrepared(program, errors, "wrote more than 4 MiB of output");
  if (timedOut) throw notPrepared(program, errors, "did not finish in time");
  return {status, output, errors};
}

QByteArray runVolumeProgram(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit,
                            int inherited) {
  const VolumeProgramRun run = runVolumeProgramToItsEnd(program, arguments, limit, inherited);
  if (!run.succeeded()) throw notPrepared(program, run.said(), "failed");
  return run.output;
}

QByteArray VolumeProgramRun::said() const {
  // fuse2fs writes why it refused an image ("Errors detected; running e2fsck
  // is required.") to its standard output.
  return errors.trimmed().isEmpty() ? output.right(4096) : errors;
}

}  // namespace sylvarin
