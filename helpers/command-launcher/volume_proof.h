#pragma once
// The proof that a workspace volume is still the one the application
// registered. The application and sylvarin-command-launcher both link this
// module, so that the two sides take exactly the same checks.
//
// On this platform a workspace volume is an ext4 image served by fuse2fs:
// file-system type "fuse.ext4", mounted with default_permissions (the kernel
// enforces ownership), nosuid and nodev, writable, not shared with other users
// (no allow_other/allow_root). Its UUID is the ext4 superblock UUID of the
// image the mount serves.
//
// Everything here allocates nothing and uses only system calls on memory the
// caller provides, so `volume_valid` may run in a child between fork and exec.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace sylvarin::volume_proof {

// Outcome of a proof: the first check that failed, in the order the checks
// are taken, or `valid`.
enum class VolumeCheck : int {
  valid = 0,
  systemCalls = 1,       // fstat of root and covered, lstat of the path, fstatfs of the root
  rootOwnership = 2,     // root: a directory of the real user, mode exactly 0700
  coveredOwnership = 3,  // covered: a directory of the real user, mode exactly 0
  coveredIdentity = 4,   // covered: the recorded device and inode
  mounted = 5,           // root's device differs from the covered directory's
  pathIdentity = 6,      // the path (final link not followed) is the root
  fileSystemType = 7,    // "fuse.ext4"
  mountPoint = 8,        // the mount point equals the path byte for byte
  mountFlags = 9,        // writable, nosuid, nodev, default_permissions, no allow_other/allow_root, image source
  capacity = 10,         // total size at most the capacity
  accessLists = 11,      // no extended ACL on covered (first) or root
  volumeUuid = 12,       // the image's superblock UUID equals the recorded UUID
};

struct VolumeRecord {
  int rootDescriptor = -1;
  int coveredDescriptor = -1;
  const char* workspacePath = nullptr;
  unsigned char uuid[16] = {};
  uint64_t capacity = 0;
  uint64_t coveredDevice = 0;  // full 64-bit dev_t
  uint64_t coveredInode = 0;
};

// The mount that serves a descriptor; the strings point into the scratch.
struct MountEntry {
  const char* mountPoint = nullptr;
  const char* fileSystemType = nullptr;  // "fuse.ext4" style: type, then "." and subtype if any
  const char* source = nullptr;
  const char* options = nullptr;  // comma-separated file-system options
};

// Working memory of the proof. Allocate it once, before any fork; it is large
// (about 100 KiB), so keep it off small stacks.
struct VolumeScratch {
  alignas(8) unsigned char statmount[16384];
  char mountinfo[65536];
  char mountPoint[4096];
  char fileSystemType[256];
  char source[4096];
  char options[4096];
};

// The system calls a proof makes. Tests replace them to walk the failure
// table; `systemVolumeProbe()` is the real one.
struct VolumeProbe {
  int (*fstat)(int fd, struct stat* out);
  int (*lstat)(const char* path, struct stat* out);
  int (*fstatfs)(int fd, struct statfs* out);
  bool (*mountEntry)(int fd, VolumeScratch& scratch, MountEntry* out);
  int (*extendedAcl)(int fd);  // 1: extended entries or a default ACL, 0: none, -1: error
  bool (*imageUuid)(const char* image, uid_t owner, unsigned char uuid[16]);
  uid_t (*realUser)();
};
const VolumeProbe& systemVolumeProbe();

VolumeCheck volume_check(const VolumeRecord& record, VolumeScratch& scratch,
                         const VolumeProbe& probe = systemVolumeProbe());
inline bool volume_valid(const VolumeRecord& record, VolumeScratch& scratch) {
  return volume_check(record, scratch) == VolumeCheck::valid;
}

// Building blocks, shared with the application's side of the proof.

// Strict 8-4-4-4-12 hexadecimal text, either case.
bool parse_uuid(const char* text, unsigned char out[16]);
// Lowercase text form; `out` receives 36 characters and a NUL.
void format_uuid(const unsigned char uuid[16], char out[37]);

// The mount of `fd`: statmount by the unique mount id, or, where the kernel
// lacks it, the line of /proc/self/mountinfo with the mount's id.
bool read_mount_entry(int fd, VolumeScratch& scratch, MountEntry* out);
bool read_mount_entry_statmount(int fd, VolumeScratch& scratch, MountEntry* out);
bool read_mount_entry_mountinfo(int fd, VolumeScratch& scratch, MountEntry* out);

// Whether a comma-separated option list holds exactly this option.
bool has_option(const char* options, const char* option);

// The ext4 superblock UUID of an image: a regular file of `owner` with one
// link and no group or other permission bit.
bool read_image_uuid(const char* image, uid_t owner, unsigned char uuid[16]);

// The application's side of the hand-over the launcher reads on its standard
// input: a connected pair of close-on-exec AF_UNIX stream sockets, one message
// on the first end (the byte 'W' with the root and then the covered
// descriptor, one SCM_RIGHTS record), the first end closed. Returns the
// second end for the launcher, or -1 (nothing left open).
int volume_hand_over(int root_descriptor, int covered_descriptor);

// The UUID of the volume whose root is `fd`: its mount must be fuse.ext4 and
// its source the image.
bool volume_uuid(int fd, VolumeScratch& scratch, unsigned char uuid[16]);

}  // namespace sylvarin::volume_proof
