// The workspace volume proof: the failure table over injected system facts,
// and the real thing over a fuse2fs volume.
#include "fuse_volume.h"
#include "process_fixture.h"

#include "command-launcher/volume_proof.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sylvarin::testing {
namespace {

using namespace sylvarin::volume_proof;

// The facts a fake system reports; a valid volume unless a row changes them.
struct Facts {
  struct stat root {}, covered {}, path {};
  struct statfs fs {};
  // Return values of the faked calls: 0 for success, and -1 in the rows that make one fail.
  int rootStat = 0, coveredStat = 0, pathStat = 0, fsStat = 0;
  bool mountFound = true;
  // The fake probe hands out pointers into these strings, so they must not change while
  // volume_check is running.
  std::string mountPoint = "/cache/volume";
  std::string type = "fuse.ext4";
  std::string source = "/account/Workspaces/v/workspace.img";
  std::string options = "rw,user_id=501,group_id=20,default_permissions";
  // 0 means no access list, 1 means there is one, and -1 means it could not be read. The last two
  // both have to fail the proof.
  int coveredAcl = 0, rootAcl = 0;
  bool uuidRead = true;
  unsigned char uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uid_t user = 501;
  // Written by the fake probe and not an input: the path from which the UUID was requested.
  std::string imageAsked;
};

// Global because the lambdas in kFakeProbe capture nothing and have no other way to reach the
// facts of the current row.
Facts facts;

// These numbers are compared and not opened. The fake probe answers for the covered directory
// whenever the descriptor is not kRoot.
constexpr int kRoot = 40;
constexpr int kCovered = 41;

// The entries are matched to VolumeProbe by position, so their order has to follow its
// declaration.
const VolumeProbe kFakeProbe = {
    [](int fd, struct stat* out) {
      *out = fd == kRoot ? facts.root : facts.covered;
      return fd == kRoot ? facts.rootStat : facts.coveredStat;
    },
    [](const char*, struct stat* out) {
      *out = facts.path;
      return facts.pathStat;
    },
    [](int, struct statfs* out) {
      *out = facts.fs;
      return facts.fsStat;
    },
    [](int, VolumeScratch&, MountEntry* out) {
      out->mountPoint = facts.mountPoint.c_str();
      out->fileSystemType = facts.type.c_str();
      out->source = facts.source.c_str();
      out->options = facts.options.c_str();
      // The entry is filled in even when this reports false, so volume_check has to go by the
      // result and not by the contents.
      return facts.mountFound;
    },
    [](int fd) { return fd == kRoot ? facts.rootAcl : facts.coveredAcl; },
    [](const char* image, uid_t, unsigned char uuid[16]) {
      facts.imageAsked = image;
      // The bytes are copied whether or not the read counts as successful. In the "UUID
      // unreadable" row they match the record, so the return value alone makes the check fail.
      std::memcpy(uuid, facts.uuid, 16);
      return facts.uuidRead;
    },
    [] { return facts.user; },
};

Facts validFacts() {
  Facts f;
  f.root.st_mode = S_IFDIR | 0700;
  f.root.st_uid = 501;
  f.root.st_dev = makedev(0, 57);
  f.root.st_ino = 1;
  // No permission bits at all: the covered directory counts as valid with mode 0, and the row that
  // gives it 0755 must fail.
  f.covered.st_mode = S_IFDIR;
  f.covered.st_uid = 501;
  f.covered.st_dev = makedev(259, 3) | (uint64_t{7} << 40);  // a device number that needs all 64 bits
  f.covered.st_ino = 9000;
  // Copied after the root is complete, because the path has to lead to the same device and inode
  // as the root descriptor.
  f.path = f.root;
  f.fs.f_type = 0x65735546;
  f.fs.f_bsize = 4096;
  f.fs.f_frsize = 4096;
  // 131072 blocks of 4096 bytes make 536870912, which is the capacity recordFor() sets. A limit
  // one byte lower is enough to fail.
  f.fs.f_blocks = 131072;  // exactly 512 MiB
  f.fs.f_flags = ST_NOSUID | ST_NODEV;
  return f;
}

// Takes the expected values from the same facts, so the pair agrees until a row changes one side.
// The path is written out and must stay equal to the mountPoint in Facts.
VolumeRecord recordFor(const Facts& f) {
  VolumeRecord record;
  record.rootDescriptor = kRoot;
  record.coveredDescriptor = kCovered;
  record.workspacePath = "/cache/volume";
  std::memcpy(record.uuid, f.uuid, 16);
  record.capacity = 536870912;
  record.coveredDevice = f.covered.st_dev;
  record.coveredInode = f.covered.st_ino;
  return record;
}

TEST(VolumeProofTest, EachBrokenFactFailsItsOwnCheck) {
  struct Row {
    const char* name;
    std::function<void(Facts&, VolumeRecord&)> change;
    VolumeCheck expected;
  };
  // The expected value names the check that fails, not just failure, so a row must leave the facts
  // tested by earlier checks intact. The device row flips bit 40 alone, which a comparison cut
  // down to 32 bits would miss.
  const std::vector<Row> rows = {
      {"valid volume", [](Facts&, VolumeRecord&) {}, VolumeCheck::valid},
      {"root fstat fails", [](Facts& f, VolumeRecord&) { f.rootStat = -1; }, VolumeCheck::systemCalls},
      {"covered fstat fails", [](Facts& f, VolumeRecord&) { f.coveredStat = -1; }, VolumeCheck::systemCalls},
      {"path lstat fails", [](Facts& f, VolumeRecord&) { f.pathStat = -1; }, VolumeCheck::systemCalls},
      {"fstatfs fails", [](Facts& f, VolumeRecord&) { f.fsStat = -1; }, VolumeCheck::systemCalls},
      {"root mode 0755", [](Facts& f, VolumeRecord&) { f.root.st_mode = S_IFDIR | 0755; }, VolumeCheck::rootOwnership},
      {"root of another user", [](Facts& f, VolumeRecord&) { f.root.st_uid = 0; }, VolumeCheck::rootOwnership},
      {"root not a directory", [](Facts& f, VolumeRecord&) { f.root.st_mode = S_IFREG | 0700; },
       VolumeCheck::rootOwnership},
      {"covered mode 0755", [](Facts& f, VolumeRecord&) { f.covered.st_mode = S_IFDIR | 0755; },
       VolumeCheck::coveredOwnership},
      {"covered of another user", [](Facts& f, VolumeRecord&) { f.covered.st_uid = 502; },
       VolumeCheck::coveredOwnership},
      {"covered device differs in its high bits",
       [](Facts&, VolumeRecord& r) { r.coveredDevice ^= uint64_t{1} << 40; }, VolumeCheck::coveredIdentity},
      {"covered inode differs", [](Facts&, VolumeRecord& r) { r.coveredInode += 1; }, VolumeCheck::coveredIdentity},
      {"nothing mounted over the covered directory",
       [](Facts& f, VolumeRecord&) {
         // Giving the root the device of the covered directory makes it look unmounted. The path
         // is then copied again so that it still matches the root and its own check has nothing to
         // report.
         f.root.st_dev = f.covered.st_dev;
         f.path = f.root;
       },
       VolumeCheck::mounted},
      {"path leads elsewhere", [](Facts& f, VolumeRecord&) { f.path.st_ino = 2; }, VolumeCheck::pathIdentity},
      {"not a fuse file system", [](Facts& f, VolumeRecord&) { f.fs.f_type = 0xEF53; }, VolumeCheck::fileSystemType},
      {"mount not found", [](Facts& f, VolumeRecord&) { f.mountFound = false; }, VolumeCheck::fileSystemType},
      {"another fuse file system", [](Facts& f, VolumeRecord&) { f.type = "fuse.sshfs"; },
       VolumeCheck::fileSystemType},
      {"path with a trailing slash", [](Facts&, VolumeRecord& r) { r.workspacePath = "/cache/volume/"; },
       VolumeCheck::mountPoint},
      {"read-only", [](Facts& f, VolumeRecord&) { f.fs.f_flags |= ST_RDONLY; }, VolumeCheck::mountFlags},
      {"set-user-id honoured", [](Facts& f, VolumeRecord&) { f.fs.f_flags &= ~ST_NOSUID; }, VolumeCheck::mountFlags},
      {"device nodes honoured", [](Facts& f, VolumeRecord&) { f.fs.f_flags &= ~ST_NODEV; }, VolumeCheck::mountFlags},
      {"ownership not enforced", [](Facts& f, VolumeRecord&) { f.options = "rw,user_id=501,group_id=20"; },
       VolumeCheck::mountFlags},
      {"open to other users", [](Facts& f, VolumeRecord&) { f.options += ",allow_other"; }, VolumeCheck::mountFlags},
      {"open to the super-user", [](Facts& f, VolumeRecord&) { f.options += ",allow_root"; },
       VolumeCheck::mountFlags},
      {"option only as a prefix", [](Facts& f, VolumeRecord&) { f.options = "rw,default_permissionsx"; },
       VolumeCheck::mountFlags},
      {"source is not a path", [](Facts& f, VolumeRecord&) { f.source = "workspace.img"; }, VolumeCheck::mountFlags},
      {"larger than the capacity", [](Facts&, VolumeRecord& r) { r.capacity = 536870911; }, VolumeCheck::capacity},
      {"size overflows", [](Facts& f, VolumeRecord&) { f.fs.f_blocks = ~0ULL; }, VolumeCheck::capacity},
      {"ACL on the covered directory", [](Facts& f, VolumeRecord&) { f.coveredAcl = 1; }, VolumeCheck::accessLists},
      {"ACL on the root", [](Facts& f, VolumeRecord&) { f.rootAcl = 1; }, VolumeCheck::accessLists},
      {"ACL unreadable", [](Facts& f, VolumeRecord&) { f.rootAcl = -1; }, VolumeCheck::accessLists},
      {"UUID unreadable", [](Facts& f, VolumeRecord&) { f.uuidRead = false; }, VolumeCheck::volumeUuid},
      {"another UUID", [](Facts&, VolumeRecord& r) { r.uuid[15] ^= 1; }, VolumeCheck::volumeUuid},
  };
  auto scratch = std::make_unique<VolumeScratch>();
  for (const auto& row : rows) {
    // The order matters: fresh facts first, then a record that agrees with them, then the one
    // change. Nothing carries over from the row before except the scratch buffer.
    facts = validFacts();
    VolumeRecord record = recordFor(facts);
    row.change(facts, record);
    // EXPECT lets the remaining rows run after a mismatch, and the row name in the message tells
    // which one it was.
    EXPECT_EQ(volume_check(record, *scratch, kFakeProbe), row.expected) << row.name;
  }
  // The last row left its own state behind. Starting again also empties imageAsked, so the
  // comparison below sees what this call wrote: the UUID must be read from the image that the
  // mount names as its source.
  facts = validFacts();
  ASSERT_EQ(volume_check(recordFor(facts), *scratch, kFakeProbe), VolumeCheck::valid);
  EXPECT_EQ(facts.imageAsked, facts.source);
}

TEST(VolumeProofTest, UuidTextIsStrict) {
  unsigned char uuid[16];
  // Capital letters are accepted on input, while format_uuid writes small ones, so the text does
  // not come back unchanged.
  EXPECT_TRUE(parse_uuid("5B0C3E4A-9D1F-4C2E-8A7B-1F2E3D4C5B6A", uuid));
  // 36 characters, made of 32 digits and 4 dashes, plus the closing zero.
  char text[37];
  format_uuid(uuid, text);
  EXPECT_STREQ(text, "5b0c3e4a-9d1f-4c2e-8a7b-1f2e3d4c5b6a");
  // Among these are a text without dashes, one that is a digit short, one that is a digit too
  // long, an underscore in place of a dash, a letter beyond f and a form in braces.
  for (const char* bad : {"", "5b0c3e4a9d1f4c2e8a7b1f2e3d4c5b6a", "5b0c3e4a-9d1f-4c2e-8a7b-1f2e3d4c5b6",
                          "5b0c3e4a-9d1f-4c2e-8a7b-1f2e3d4c5b6a0", "5b0c3e4a-9d1f-4c2e-8a7b_1f2e3d4c5b6a",
                          "5b0c3e4g-9d1f-4c2e-8a7b-1f2e3d4c5b6a", "{5b0c3e4a-9d1f-4c2e-8a7b-1f2e3d4c5b6}"}) {
    EXPECT_FALSE(parse_uuid(bad, uuid)) << bad;
  }
}

TEST(VolumeProofTest, OptionsMatchWholeWords) {
  EXPECT_TRUE(has_option("rw,default_permissions", "default_permissions"));
  EXPECT_TRUE(has_option("default_permissions", "default_permissions"));
  EXPECT_FALSE(has_option("rw,default_permissions_x", "default_permissions"));
  EXPECT_FALSE(has_option("", "rw"));
  // Here "rw" is followed by a comma but preceded by another letter, so checking the end of the
  // word alone would wrongly accept it.
  EXPECT_FALSE(has_option("xrw,", "rw"));
}

class FuseVolumeProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume = std::make_unique<FuseVolume>(privateDirectory("volume"));
    // Where the volume cannot be set up the tests skip with its error text, and the record is left
    // unfilled.
    if (!volume->available()) GTEST_SKIP() << volume->error();
    parse_uuid(FuseVolume::kUuid, record.uuid);
    record.rootDescriptor = volume->rootDescriptor();
    record.coveredDescriptor = volume->coveredDescriptor();
    record.workspacePath = volume->mountPoint().c_str();
    // An upper limit of 128 MiB and not the exact size, which the second test works out for
    // itself.
    record.capacity = 134217728;
    record.coveredDevice = volume->coveredDevice();
    record.coveredInode = volume->coveredInode();
    scratch = std::make_unique<VolumeScratch>();
  }
  std::unique_ptr<FuseVolume> volume;
  VolumeRecord record;
  std::unique_ptr<VolumeScratch> scratch;
};

TEST_F(FuseVolumeProofTest, RealVolumeIsProvedAndBothMountReadersAgree) {
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::valid);

  MountEntry fromStatmount, fromMountinfo;
  // This reader may be unavailable. Its answer is then left empty and the comparison further down
  // is passed over, while the mountinfo reader has to work.
  const bool haveStatmount = read_mount_entry_statmount(record.rootDescriptor, *scratch, &fromStatmount);
  // Copied into a string at once, because the entry holds pointers and the second reader is given
  // the same scratch buffer. Of the options only default_permissions is compared, as 1 or 0, so
  // the readers may differ in how they list the rest.
  const std::string statmountText =
      haveStatmount ? std::string(fromStatmount.mountPoint) + "|" + fromStatmount.fileSystemType + "|" +
                          fromStatmount.source + "|" + std::to_string(has_option(fromStatmount.options,
                                                                                 "default_permissions"))
                    : "";
  ASSERT_TRUE(read_mount_entry_mountinfo(record.rootDescriptor, *scratch, &fromMountinfo));
  const std::string mountinfoText = std::string(fromMountinfo.mountPoint) + "|" + fromMountinfo.fileSystemType +
                                    "|" + fromMountinfo.source + "|" +
                                    std::to_string(has_option(fromMountinfo.options, "default_permissions"));
  // The mount point holds a space, which mountinfo escapes.
  EXPECT_EQ(mountinfoText, volume->mountPoint() + "|fuse.ext4|" + volume->image() + "|1");
  if (haveStatmount) {
    EXPECT_EQ(statmountText, mountinfoText);
  }

  unsigned char uuid[16];
  ASSERT_TRUE(volume_uuid(record.rootDescriptor, *scratch, uuid));
  char text[37];
  format_uuid(uuid, text);
  // The comparison is by text and format_uuid writes small letters, so kUuid must be written that
  // way too.
  EXPECT_STREQ(text, FuseVolume::kUuid);
}

TEST_F(FuseVolumeProofTest, ChangesToTheRealVolumeFailTheProof) {
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(record.rootDescriptor, &fs), 0);
  // Widened before multiplying, so that the product is computed in 64 bits.
  const uint64_t size = uint64_t{fs.f_blocks} * uint64_t(fs.f_frsize);
  record.capacity = size - 1;
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::capacity);
  // A capacity equal to the size passes and one byte less fails, so the limit is inclusive.
  record.capacity = size;
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::valid);

  const std::string slashed = volume->mountPoint() + "/";
  record.workspacePath = slashed.c_str();
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::mountPoint);
  // Every change is undone and, apart from this one, the proof is repeated as valid, so that the
  // next failure has a single cause.
  record.workspacePath = volume->mountPoint().c_str();

  acl_t acl = acl_from_text("u::rwx,u:nobody:r-x,g::---,m::r-x,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_fd(record.rootDescriptor, acl), 0);
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::accessLists);
  // A list made from a mode holds just the owner, group and other entries, which the mode bits
  // express fully. Setting it replaces the extended list with the entry for nobody.
  acl_t plain = acl_from_mode(0700);
  ASSERT_EQ(acl_set_fd(record.rootDescriptor, plain), 0);
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::valid);
  // Setting this list also gives the owner permission bits. The fchmod that follows returns the
  // mode to 0 and keeps the named entry, so the list is what fails and not the mode.
  ASSERT_EQ(acl_set_fd(record.coveredDescriptor, acl), 0);
  ::fchmod(record.coveredDescriptor, 0);
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::accessLists);
  acl_t none = acl_from_mode(0);
  ASSERT_EQ(acl_set_fd(record.coveredDescriptor, none), 0);
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::valid);
  acl_free(none);
  // Freed this late because the list was set on the root and again on the covered directory.
  acl_free(acl);
  acl_free(plain);

  ASSERT_EQ(::fchmod(record.rootDescriptor, 0750), 0);
  EXPECT_EQ(volume_check(record, *scratch), VolumeCheck::rootOwnership);
  // The mode is put back before the volume is detached. Otherwise the final check would fail for
  // the mode and show nothing about detaching.
  ASSERT_EQ(::fchmod(record.rootDescriptor, 0700), 0);

  ASSERT_TRUE(volume->detach());
  // Asks only that the proof fails, and leaves open which check notices the detached volume first.
  EXPECT_NE(volume_check(record, *scratch), VolumeCheck::valid);
}

}  // namespace
}  // namespace sylvarin::testing
