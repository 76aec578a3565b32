/*
 * Lets tests that need a real FUSE volume find out whether the machine can mount one, freeze the
 * daemon behind it and clean up afterwards. Daemons are found through /proc and held as process
 * descriptors, which the signalling and waiting helpers share. StoppedVolumeDaemon builds on those
 * helpers, keeping one descriptor from construction to destruction and sharing it with a watchdog
 * thread.
 */
#include "workspace/volume_test_support.h"

#include "workspace/workspace_isolation.h"
#include "workspace/workspace_volume_store.h"
#include "workspace/workspace_volume_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

namespace sylvarin::testing {

namespace {

// What a normal user's volumes and confinement need of the machine: the
// setuid fusermount3 to attach, and a user namespace of its own for the
// sandbox (some machines allow them to root alone).
bool normalUserCanConfine() {
  struct stat st {};
  if (::stat("/usr/bin/fusermount3", &st) != 0 || (st.st_mode & S_ISUID) == 0 || st.st_uid != 0) return false;
  // The attempt runs in a child because unshare would move the test process itself into the new
  // namespaces; _exit skips the exit handlers the child inherited.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) _exit(::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool canMountVolumes() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return false;
  static const bool confinable = ::getuid() == 0 || normalUserCanConfine();
  return confinable;
}

bool canRunCommands() { return canMountVolumes() && QFileInfo::exists("/usr/bin/python3"); }

std::vector<int> volumeDaemons(const QString& mountPoint) {
  std::vector<int> daemons;
  for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
    QFile cmdline("/proc/" + pid + "/cmdline");
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> words = cmdline.readAll().split('\0');
    if (words.size() < 3 || !words.first().endsWith("fuse2fs")) continue;
    // Arguments in cmdline end with a NUL, so the split leaves an empty last item and the mount
    // point is second from the end: "fuse2fs", "img", "/m", "" has size 4 and gives index 2.
    if (QDir::cleanPath(QFile::decodeName(words.at(words.size() - 2))) != QDir::cleanPath(mountPoint)) continue;
    const int fd = int(::syscall(SYS_pidfd_open, pid.toInt(), 0));
    if (fd >= 0) daemons.push_back(fd);
  }
  return daemons;
}

bool signalProcess(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

bool processEnded(int pidfd, int limitMilliseconds) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, limitMilliseconds) > 0;
}

StoppedVolumeDaemon::StoppedVolumeDaemon(const QString& mountPoint) {
  std::vector<int> daemons = volumeDaemons(mountPoint);
  if (daemons.size() != 1) {
    for (const int fd : daemons) ::close(fd);
    return;
  }
  daemon_ = daemons.front();
  // Runs before the stop signal is sent, so a frozen daemon already has its rescue: 6000 naps of
  // 10 ms make about 60 seconds, cut short once done_ is set.
  watchdog_ = std::thread([this] {
    for (int i = 0; i < 6000 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    signalProcess(daemon_, SIGCONT);
  });
  stopped_ = signalProcess(daemon_, SIGSTOP);
  // fuse2fs keeps attributes for a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

StoppedVolumeDaemon::~StoppedVolumeDaemon() {
  // The watchdog still signals through the descriptor after leaving its loop, so it has to be
  // joined before the descriptor is closed.
  done_ = true;
  if (watchdog_.joinable()) watchdog_.join();
  if (daemon_ < 0) return;
  signalProcess(daemon_, SIGCONT);
  if (!processEnded(daemon_, 0)) signalProcess(daemon_, SIGKILL);
  processEnded(daemon_, 10000);
  ::close(daemon_);
}

bool StoppedVolumeDaemon::ended(int limitMilliseconds) const {
  return daemon_ >= 0 && processEnded(daemon_, limitMilliseconds);
}

void detachTestVolumes() {
  WorkspaceIsolation::unregisterAllForTesting();
  for (const MountTableEntry& mount : readMountTable()) {
    if (mount.mountPoint.startsWith(WorkspaceVolumeStore::mountBasesRoot())) {
      try {
        WorkspaceVolumeTool::system().detach(mount.mountPoint);
      } catch (const std::exception&) {
        // After a failed detach, the lazy unmount takes the mount out of the tree even while
        // something is using it.
        QProcess::execute("/usr/bin/fusermount3", {"-u", "-z", mount.mountPoint});
      }
    }
  }
}

}  // namespace sylvarin::testing
