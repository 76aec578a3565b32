/*
 * Checks that an open directory is the root of one particular mounted volume, by comparing what
 * the kernel reports with a caller's record. volume_check gathers stat, statfs, mount, ACL and
 * image data through a table of function pointers and returns at the first mismatch. Mount data
 * comes from statmount or, when that fails, from a scan of mountinfo; both write their strings
 * into the caller's scratch, so a MountEntry holds only until that scratch is used again. The
 * mount source found there is the image whose UUID is read. Other functions convert UUID text and
 * pass two directory descriptors through a socket.
 */
#include "volume_proof.h"

#include "common/posix_io.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string.h>

namespace sylvarin::volume_proof {

namespace {

// Debian 12's kernel headers predate these; the values are the kernel's ABI.
constexpr unsigned kStatxMountIdUnique = 0x4000U;
constexpr unsigned kStatxMountId = 0x1000U;
constexpr long kSysStatmount = 457;  // same number on x86_64 and aarch64
constexpr uint64_t kStatmountSbBasic = 0x1;
constexpr uint64_t kStatmountMountPoint = 0x10;
constexpr uint64_t kStatmountFsType = 0x20;
constexpr uint64_t kStatmountMountOptions = 0x80;
constexpr uint64_t kStatmountFsSubtype = 0x100;
constexpr uint64_t kStatmountSbSource = 0x200;
// Must match MountIdRequest: 4 + 4 + 8 + 8 = 24 bytes. The kernel uses it to tell which fields the
// caller supplies.
constexpr uint32_t kMountIdRequestSize = 24;
constexpr size_t kStatmountStrings = 512;  // offset of the string area
constexpr unsigned long kFuseSuperMagic = 0x65735546;

// The kernel's struct statx, as far as the mount id (offset 144).
struct KernelStatx {
  uint32_t mask;
  uint32_t blksize;
  uint64_t attributes;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint16_t mode;
  uint16_t pad1;
  uint64_t ino;
  uint64_t size;
  uint64_t blocks;
  uint64_t attributesMask;
  unsigned char timestamps[64];
  uint32_t rdevMajor;
  uint32_t rdevMinor;
  uint32_t devMajor;
  uint32_t devMinor;
  uint64_t mountId;
  unsigned char rest[104];
};
// The kernel fills the structure by offset, so a field added or resized above mountId would make
// the id come from the wrong bytes. The build stops here instead.
static_assert(offsetof(KernelStatx, mountId) == 144);
static_assert(sizeof(KernelStatx) == 256);

struct MountIdRequest {
  uint32_t size;
  uint32_t spare;
  uint64_t mountId;
  uint64_t param;
};

// Asks statx about the descriptor itself, with an empty path, so no name is looked up. The mask
// picks the kind of id: the one mountinfo prints or the unique one statmount takes. The two are
// not interchangeable.
bool mount_id(int fd, unsigned mask, uint64_t* out) {
  KernelStatx info;
  memset(&info, 0, sizeof info);
  if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &info) != 0) return false;
  // statx succeeds even when the kernel does not know the requested bit and just leaves it clear
  // in the result mask. Without this test a zero or an id of the other kind could pass for the
  // answer.
  if ((info.mask & mask) == 0) return false;
  *out = info.mountId;
  return true;
}

// memcpy allows any alignment; the value is in the host's byte order, as the kernel writes it.
uint32_t load32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Copies a NUL-terminated string from the statmount string area.
bool take_string(const unsigned char* buffer, uint32_t size, uint32_t offset, char* out, size_t capacity) {
  // The offset counts from the string area. With a size of 600, offset 88 points at 512 + 88 = 600
  // and is refused, while 87 leaves one byte. This also keeps the subtraction below from wrapping.
  if (kStatmountStrings + offset >= size) return false;
  const char* text = reinterpret_cast<const char*>(buffer + kStatmountStrings + offset);
  const size_t available = size - kStatmountStrings - offset;
  const size_t length = strnlen(text, available);
  // A length equal to what is available means no NUL before the end of the reply. A length equal
  // to the capacity is refused too, because the copy takes one byte more.
  if (length == available || length >= capacity) return false;
  memcpy(out, text, length + 1);
  return true;
}

// Adds the whole text or nothing. *used counts characters without the NUL, so the buffer stays
// terminated and a refused text leaves it unchanged.
bool append(char* out, size_t capacity, size_t* used, const char* text) {
  const size_t length = strlen(text);
  if (*used + length >= capacity) return false;
  memcpy(out + *used, text, length + 1);
  *used += length;
  return true;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
bool decode_field(const char* begin, const char* end, char* out, size_t capacity) {
  size_t used = 0;
  for (const char* p = begin; p < end; ++p) {
    char c = *p;
    // An escape counts only if all four characters lie inside the field; the first digit stops at
    // 3 so that the value fits a byte. \040 gives 4 << 3 = 32, a space. Any other backslash is
    // copied as it stands.
    if (c == '\\' && end - p >= 4 && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
        p[3] <= '7') {
      c = static_cast<char>(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
      p += 3;
    }
    if (used + 1 >= capacity) return false;
    out[used++] = c;
  }
  out[used] = '\0';
  return true;
}

// One mountinfo line: "ID PARENT MAJ:MIN ROOT POINT OPTS [TAGS...] - TYPE SOURCE SUPEROPTS".
bool parse_mountinfo_line(const char* line, const char* end, uint64_t wanted, VolumeScratch& scratch,
                          MountEntry* out) {
  const char* fields[64];
  const char* ends[64];
  int count = 0;
  const char* p = line;
  // The line has no NUL of its own, so fields are kept as begin and end pointers into the window.
  while (p < end && count < 64) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    fields[count] = p;
    while (p < end && *p != ' ') ++p;
    ends[count++] = p;
  }
  // Six fixed fields, the separator and three fields after it: the least a line without tags can
  // have.
  if (count < 10) return false;
  uint64_t id = 0;
  for (const char* q = fields[0]; q < ends[0]; ++q) {
    if (*q < '0' || *q > '9') return false;
    id = id * 10 + static_cast<uint64_t>(*q - '0');
  }
  // Decided before anything is decoded, so the lines of other mounts leave the scratch strings
  // alone.
  if (id != wanted) return false;
  int separator = -1;
  // The number of tags varies, so the separator is searched for from index 6, its first possible
  // place. With one tag it sits at 7, and type, source and options at 8, 9 and 10.
  for (int i = 6; i < count; ++i) {
    if (ends[i] - fields[i] == 1 && fields[i][0] == '-') {
      separator = i;
      break;
    }
  }
  if (separator < 0 || separator + 3 >= count) return false;
  if (!decode_field(fields[4], ends[4], scratch.mountPoint, sizeof scratch.mountPoint)) return false;
  if (!decode_field(fields[separator + 1], ends[separator + 1], scratch.fileSystemType,
                    sizeof scratch.fileSystemType)) {
    return false;
  }
  if (!decode_field(fields[separator + 2], ends[separator + 2], scratch.source, sizeof scratch.source)) return false;
  if (!decode_field(fields[separator + 3], ends[separator + 3], scratch.options, sizeof scratch.options)) {
    return false;
  }
  out->mountPoint = scratch.mountPoint;
  out->fileSystemType = scratch.fileSystemType;
  out->source = scratch.source;
  out->options = scratch.options;
  return true;
}

int system_fstat(int fd, struct stat* out) { return fstat(fd, out); }
int system_lstat(const char* path, struct stat* out) { return lstat(path, out); }
int system_fstatfs(int fd, struct statfs* out) { return fstatfs(fd, out); }
int system_extended_acl(int fd) { return acl_extended_fd(fd); }
uid_t system_real_user() { return getuid(); }

// The entries are positional and must follow the field order of VolumeProbe.
const VolumeProbe kSystemProbe = {system_fstat,        system_lstat,    system_fstatfs,  read_mount_entry,
                                  system_extended_acl, read_image_uuid, system_real_user};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepted; anything else would fall through to the uppercase
// branch.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

}  // namespace

const VolumeProbe& systemVolumeProbe() { return kSystemProbe; }

bool parse_uuid(const char* text, unsigned char out[16]) {
  // The exact length is also what makes reading text[i + 1] below valid.
  if (text == nullptr || strlen(text) != 36) return false;
  int byte = 0;
  for (int i = 0; i < 36;) {
    // These positions count characters, hyphens included. The groups between them have even
    // lengths, so a pair of digits never straddles a hyphen's place.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    if (!is_hex(text[i]) || !is_hex(text[i + 1])) return false;
    out[byte++] = static_cast<unsigned char>((hex_value(text[i]) << 4) | hex_value(text[i + 1]));
    i += 2;
  }
  return byte == 16;
}

void format_uuid(const unsigned char uuid[16], char out[37]) {
  static const char digits[] = "0123456789abcdef";
  int at = 0;
  for (int i = 0; i < 16; ++i) {
    // Here the positions count bytes, not characters. 32 digits, 4 hyphens and the NUL fill the 37
    // characters of out.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = digits[uuid[i] >> 4];
    out[at++] = digits[uuid[i] & 0xf];
  }
  out[at] = '\0';
}

bool read_mount_entry_statmount(int fd, VolumeScratch& scratch, MountEntry* out) {
  uint64_t id = 0;
  if (!mount_id(fd, kStatxMountIdUnique, &id)) return false;
  const uint64_t wanted = kStatmountSbBasic | kStatmountMountPoint | kStatmountFsType | kStatmountMountOptions |
                          kStatmountFsSubtype | kStatmountSbSource;
  MountIdRequest request{kMountIdRequestSize, 0, id, wanted};
  unsigned char* buffer = scratch.statmount;
  if (syscall(kSysStatmount, &request, buffer, sizeof scratch.statmount, 0) != 0) return false;
  // The reply starts with its own size and has the mask of the fields it filled in at byte 8. Both
  // are judged before any string offset is used.
  const uint32_t size = load32(buffer);
  if (size < kStatmountStrings || size > sizeof scratch.statmount) return false;
  const uint64_t got = load64(buffer + 8);
  // The subtype and the options may be absent (a type without subtype, a
  // file system without options); the rest must be there.
  const uint64_t required = kStatmountMountPoint | kStatmountFsType | kStatmountSbSource;
  if ((got & required) != required) return false;
  char type[128];
  if (!take_string(buffer, size, load32(buffer + 36), type, sizeof type)) return false;
  size_t used = 0;
  scratch.fileSystemType[0] = '\0';
  // Joins type and subtype the way mountinfo prints them: "fuse" with subtype "ext4" becomes
  // "fuse.ext4". Callers can then compare one spelling whichever source answered.
  if (!append(scratch.fileSystemType, sizeof scratch.fileSystemType, &used, type)) return false;
  if (got & kStatmountFsSubtype) {
    char subtype[128];
    if (!take_string(buffer, size, load32(buffer + 120), subtype, sizeof subtype)) return false;
    if (subtype[0] != '\0' && (!append(scratch.fileSystemType, sizeof scratch.fileSystemType, &used, ".") ||
                               !append(scratch.fileSystemType, sizeof scratch.fileSystemType, &used, subtype))) {
      return false;
    }
  }
  if (!take_string(buffer, size, load32(buffer + 108), scratch.mountPoint, sizeof scratch.mountPoint)) return false;
  if (!take_string(buffer, size, load32(buffer + 124), scratch.source, sizeof scratch.source)) return false;
  // The scratch may still hold the options of an earlier lookup, so absent options must be written
  // as an empty string.
  scratch.options[0] = '\0';
  if ((got & kStatmountMountOptions) &&
      !take_string(buffer, size, load32(buffer + 4), scratch.options, sizeof scratch.options)) {
    return false;
  }
  out->mountPoint = scratch.mountPoint;
  out->fileSystemType = scratch.fileSystemType;
  out->source = scratch.source;
  out->options = scratch.options;
  return true;
}

bool read_mount_entry_mountinfo(int fd, VolumeScratch& scratch, MountEntry* out) {
  uint64_t id = 0;
  if (!mount_id(fd, kStatxMountId, &id)) return false;
  const int info = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  // Lines are taken whole from a fixed window; a line longer than the window
  // cannot be judged and fails the lookup.
  char* window = scratch.mountinfo;
  const size_t capacity = sizeof scratch.mountinfo;
  size_t filled = 0;
  bool found = false;
  bool ended = false;
  while (!found) {
    if (!ended) {
      ssize_t got;
      do {
        got = read(info, window + filled, capacity - filled);
      } while (got < 0 && errno == EINTR);
      if (got < 0) break;
      if (got == 0) ended = true;
      filled += static_cast<size_t>(got > 0 ? got : 0);
    }
    size_t start = 0;
    for (size_t i = 0; i < filled; ++i) {
      if (window[i] != '\n') continue;
      if (parse_mountinfo_line(window + start, window + i, id, scratch, out)) {
        found = true;
        break;
      }
      start = i + 1;
    }
    if (found) break;
    // The window has no room left, so another read would ask for zero bytes, return 0 and pass for
    // the end of the table.
    if (start == 0 && filled == capacity) break;  // one line fills the window
    // Keeps the unfinished last line and lets the next read continue it. With 65536 bytes filled
    // and the last newline at index 65499, start is 65500 and 36 bytes move to the front.
    memmove(window, window + start, filled - start);
    filled -= start;
    if (ended) break;
  }
  close(info);
  return found;
}

bool read_mount_entry(int fd, VolumeScratch& scratch, MountEntry* out) {
  // Any failure of the first lookup leads to the second, not just a missing system call. Strings
  // the first one left half written are overwritten when the second succeeds.
  return read_mount_entry_statmount(fd, scratch, out) || read_mount_entry_mountinfo(fd, scratch, out);
}

bool has_option(const char* options, const char* option) {
  const size_t length = strlen(option);
  const char* p = options;
  while (*p != '\0') {
    const char* comma = strchr(p, ',');
    const size_t token = comma ? static_cast<size_t>(comma - p) : strlen(p);
    // Whole tokens are compared, so "allow_other" does not match a longer name that begins with
    // it, and an option with a value matches only if the value is asked for too.
    if (token == length && memcmp(p, option, length) == 0) return true;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return false;
}

bool read_image_uuid(const char* image, uid_t owner, unsigned char uuid[16]) {
  if (image == nullptr || image[0] != '/') return false;
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // waiting if the path is a FIFO. The type and owner are then tested on the open descriptor, so
  // the tests and the read concern the same file.
  const int fd = open(image, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  unsigned char superblock[1024];
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == owner && info.st_nlink == 1 &&
            (info.st_mode & 077) == 0;
  if (ok) {
    ssize_t got;
    do {
      // The ext4 superblock starts 1024 bytes into the image. An image too short to hold all of it
      // is refused below.
      got = pread(fd, superblock, sizeof superblock, 1024);
    } while (got < 0 && errno == EINTR);
    // s_magic 0xEF53 (little-endian) at 0x38, s_uuid at 0x68.
    ok = got == static_cast<ssize_t>(sizeof superblock) && superblock[0x38] == 0x53 && superblock[0x39] == 0xEF;
  }
  close(fd);
  if (!ok) return false;
  memcpy(uuid, superblock + 0x68, 16);
  return true;
}

int volume_hand_over(int root_descriptor, int covered_descriptor) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const char byte = 'W';
  const int descriptors[2] = {root_descriptor, covered_descriptor};
  // The message waits in the queue of pair[1], so the first end can be closed at once; the reader
  // gets the byte with the descriptors and then end of file. The caller's own two descriptors stay
  // open.
  const ssize_t sent = sylvarin::helpers::send_with_descriptors(pair[0], &byte, 1, descriptors, 2);
  close(pair[0]);
  if (sent != 1) {
    close(pair[1]);
    return -1;
  }
  return pair[1];
}

bool volume_uuid(int fd, VolumeScratch& scratch, unsigned char uuid[16]) {
  MountEntry entry;
  if (!read_mount_entry(fd, scratch, &entry)) return false;
  if (strcmp(entry.fileSystemType, "fuse.ext4") != 0) return false;
  return read_image_uuid(entry.source, getuid(), uuid);
}

VolumeCheck volume_check(const VolumeRecord& record, VolumeScratch& scratch, const VolumeProbe& probe) {
  struct stat root, covered, path;
  struct statfs fs;
  // All four calls are made before any result is judged, so a failing call is reported as such
  // even when a later check would fail as well.
  if (probe.fstat(record.rootDescriptor, &root) != 0 || probe.fstat(record.coveredDescriptor, &covered) != 0 ||
      probe.lstat(record.workspacePath, &path) != 0 || probe.fstatfs(record.rootDescriptor, &fs) != 0) {
    return VolumeCheck::systemCalls;
  }
  const uid_t user = probe.realUser();
  // The mask covers only the nine permission bits; set-user-id, set-group-id and sticky bits are
  // not judged.
  if (!S_ISDIR(root.st_mode) || root.st_uid != user || (root.st_mode & 0777) != 0700) {
    return VolumeCheck::rootOwnership;
  }
  if (!S_ISDIR(covered.st_mode) || covered.st_uid != user || (covered.st_mode & 0777) != 0) {
    return VolumeCheck::coveredOwnership;
  }
  if (static_cast<uint64_t>(covered.st_dev) != record.coveredDevice ||
      static_cast<uint64_t>(covered.st_ino) != record.coveredInode) {
    return VolumeCheck::coveredIdentity;
  }
  // Equal devices mean that nothing separate is mounted over the covered directory.
  if (root.st_dev == covered.st_dev) return VolumeCheck::mounted;
  // Device and inode are compared together because inode numbers repeat from one file system to
  // another.
  if (path.st_dev != root.st_dev || path.st_ino != root.st_ino) return VolumeCheck::pathIdentity;

  MountEntry entry;
  // FUSE file systems share one magic number, so the type string has to tell them apart. The order
  // matters: entry has null strings until the probe has filled it.
  if (static_cast<unsigned long>(fs.f_type) != kFuseSuperMagic || !probe.mountEntry(record.rootDescriptor, scratch, &entry) ||
      strcmp(entry.fileSystemType, "fuse.ext4") != 0) {
    return VolumeCheck::fileSystemType;
  }
  if (strcmp(entry.mountPoint, record.workspacePath) != 0) return VolumeCheck::mountPoint;
  // The stand-ins of "local, writable, honours ownership": a writable mount
  // without set-user-id programs or device nodes, permissions checked by the
  // kernel, reachable by no other user, served from an image file.
  if ((fs.f_flags & ST_RDONLY) != 0 || (fs.f_flags & ST_NOSUID) == 0 || (fs.f_flags & ST_NODEV) == 0 ||
      !has_option(entry.options, "default_permissions") || has_option(entry.options, "allow_other") ||
      has_option(entry.options, "allow_root") || entry.source[0] != '/') {
    return VolumeCheck::mountFlags;
  }
  // f_blocks counts fragments where the file system reports a fragment size.
  const uint64_t unit = static_cast<uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
  uint64_t total = 0;
  // An overflowing product counts as too large. With a capacity of 1073741824, 262144 blocks of
  // 4096 bytes just pass and one more block fails.
  if (__builtin_mul_overflow(static_cast<uint64_t>(fs.f_blocks), unit, &total) || total > record.capacity) {
    return VolumeCheck::capacity;
  }
  // An error (-1) is refused just like a list that was found (1).
  if (probe.extendedAcl(record.coveredDescriptor) != 0 || probe.extendedAcl(record.rootDescriptor) != 0) {
    return VolumeCheck::accessLists;
  }
  unsigned char uuid[16];
  // entry.source still points into the scratch, so nothing may reuse the scratch between the mount
  // lookup and this call.
  if (!probe.imageUuid(entry.source, user, uuid) || memcmp(uuid, record.uuid, 16) != 0) {
    return VolumeCheck::volumeUuid;
  }
  return VolumeCheck::valid;
}

}  // namespace sylvarin::volume_proof
