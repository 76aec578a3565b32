/*
 * Builds a scratch ext4 image, mounts it through FUSE and takes the mount down again. The
 * constructor works in a fixed order and stops at the first failure, leaving its message in
 * error_. The descriptors and mounted_ record how far it got, so the destructor releases just what
 * was reached; the image and the mount directory stay in the parent.
 */
#include "fuse_volume.h"

#include "process_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sylvarin::testing {

namespace {

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

std::string fuseUnavailableReason() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable here";
  for (const char* tool : {"/usr/bin/fuse2fs", "/usr/bin/fusermount3", "/usr/sbin/mke2fs"}) {
    if (!executable(tool)) return std::string(tool) + " is not installed";
  }
  return {};
}

FuseVolume::FuseVolume(const std::string& parent, uint64_t imageBytes, const char* mountName) {
  error_ = fuseUnavailableReason();
  if (!error_.empty()) return;
  image_ = parent + "/workspace.img";
  mount_ = parent + "/" + mountName;
  // O_EXCL turns an existing workspace.img into an error, so two volumes need different parents
  // even when their mount names differ.
  const int image = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (image < 0 || ::ftruncate(image, static_cast<off_t>(imageBytes)) != 0) {
    error_ = "cannot create the image";
    if (image >= 0) ::close(image);
    return;
  }
  ::close(image);
  if (!succeeded(run({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-U", kUuid, image_}))) {
    error_ = "mke2fs failed";
    return;
  }
  if (::mkdir(mount_.c_str(), 0700) != 0) {
    error_ = "cannot create the mount point";
    return;
  }
  // Opened before the mount, so this descriptor keeps naming the directory underneath, while the
  // same path opened later leads to the volume root.
  covered_ = ::open(mount_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (covered_ < 0 || ::fstat(covered_, &info) != 0 || ::fchmod(covered_, 0) != 0) {
    error_ = "cannot prepare the covered directory";
    return;
  }
  coveredDevice_ = info.st_dev;
  coveredInode_ = info.st_ino;
  if (!succeeded(run({"/usr/bin/fuse2fs", "-o", "rw,default_permissions,nosuid,nodev", image_, mount_}))) {
    error_ = "fuse2fs could not mount the image";
    return;
  }
  // Set before the root is opened, so a failure there still gets unmounted.
  mounted_ = true;
  root_ = ::open(mount_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (root_ < 0 || ::fchmod(root_, 0700) != 0) error_ = "cannot open the volume root";
}

bool FuseVolume::detach() {
  if (!mounted_) return false;
  // Cleared first, so a later call, the destructor's included, returns false without running
  // fusermount3 again.
  mounted_ = false;
  return succeeded(run({"/usr/bin/fusermount3", "-u", "-z", mount_}));
}

FuseVolume::~FuseVolume() {
  if (root_ >= 0) ::close(root_);
  detach();
  if (covered_ >= 0) ::close(covered_);
}

}  // namespace sylvarin::testing
