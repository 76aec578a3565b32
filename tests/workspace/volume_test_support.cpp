#include "workspace/volume_test_support.h"

#include "workspace/workspace_isolation.h"
#include "workspace/workspace_volume_store.h"
#include "workspace/workspace_volume_tool.h"

#include <QFileInfo>
#include <QProcess>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace sylvarin::testing {

namespace {

// What a normal user's volumes and confinement need of the machine: the
// setuid fusermount3 to attach, and a user namespace of its own for the
// sandbox (some machines allow them to root alone).
bool normalUserCanConfine() {
  struct stat st {};
  if (::stat("/usr/bin/fusermount3", &st) != 0 || (st.st_mode & S_ISUID) == 0 || st.st_uid != 0) return false;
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

void detachTestVolumes() {
  WorkspaceIsolation::unregisterAllForTesting();
  for (const MountTableEntry& mount : readMountTable()) {
    if (mount.mountPoint.startsWith(WorkspaceVolumeStore::mountBasesRoot())) {
      try {
        WorkspaceVolumeTool::system().detach(mount.mountPoint);
      } catch (const std::exception&) {
        QProcess::execute("/usr/bin/fusermount3", {"-u", "-z", mount.mountPoint});
      }
    }
  }
}

}  // namespace sylvarin::testing
