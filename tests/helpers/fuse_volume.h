#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sylvarin::testing {

// A real workspace volume: a sparse ext4 image (0600) with a known UUID,
// served by fuse2fs with the workspace options over an owner-only, mode-0
// covered directory, root directory mode 0700. `available()` tells why not
// when the machine cannot mount one.
class FuseVolume {
 public:
  static constexpr const char* kUuid = "5b0c3e4a-9d1f-4c2e-8a7b-1f2e3d4c5b6a";

  explicit FuseVolume(const std::string& parent, uint64_t imageBytes = 134217728,
                      const char* mountName = "work space");
  ~FuseVolume();
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  bool available() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& image() const { return image_; }
  const std::string& mountPoint() const { return mount_; }
  int rootDescriptor() const { return root_; }
  int coveredDescriptor() const { return covered_; }
  uint64_t coveredDevice() const { return coveredDevice_; }
  uint64_t coveredInode() const { return coveredInode_; }

  // Detaches the volume lazily (also while busy); true when fusermount3 succeeded.
  bool detach();

 private:
  std::string error_;
  std::string image_;
  std::string mount_;
  int root_ = -1;
  int covered_ = -1;
  uint64_t coveredDevice_ = 0;
  uint64_t coveredInode_ = 0;
  bool mounted_ = false;
};

// Why fuse volumes cannot be used here, or empty when they can.
std::string fuseUnavailableReason();

}  // namespace sylvarin::testing
