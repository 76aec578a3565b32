#include "workspace/volume_test_support.h"

#include "workspace/workspace_isolation.h"
#include "workspace/workspace_volume_store.h"
#include "workspace/workspace_volume_tool.h"

#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace sylvarin::testing {

bool canMountVolumes() { return ::getuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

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
