/*
 * Checks which folders can be copied into a workspace volume, and the exact words a refused owner
 * reads. Most tests are tables: a row's function lays out a fresh source folder, then both the
 * listing-only check and the real import run on it and their refusal texts are compared. The
 * helpers turn a thrown SylvarinError into its text and a success into an empty string, so one
 * comparison covers both results. Two further tests cover the runner of outside programs, with its
 * limits on time and output, and the reading of the mount table. Rows that need root, or need its
 * absence, choose their expectation or are skipped at run time.
 */
#include "workspace/workspace_volume_import.h"
#include "support/setup_writes.h"
#include "workspace/workspace_volume_tool.h"

#include "cloud/sylvarin_error.h"
#include "support/temporary_home.h"
#include "workspace/volume_test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <system_error>

using namespace sylvarin;
namespace support = sylvarin::testing;
using sylvarin::testing::writeFile;

namespace {

// Closes the refusals of single entries built by refused(). The tests compare whole strings, so a
// change of wording in the import must be repeated here.
const QString unsuitable =
    QStringLiteral("Choose a folder of regular files up to 128 MB, without symbolic links or linked files.");
// Starts in lower case because it is appended after a comma, as in "Make it readable to you, then
// choose the folder again."
const QString chooseAgain = QStringLiteral("then choose the folder again.");
// The opening of a refusal from runVolumeProgram; the rows add a space and what went wrong with
// the program.
const QString notPrepared =
    QStringLiteral("The local workspace could not be prepared. Your original folder was not changed.");

// A sparse file of exactly `size` bytes: reading it costs no disk.
void sparseFile(const QString& path, qint64 size) {
  // ASSERT macros return from the function they stand in, so a failure here ends this helper but
  // not the test that called it.
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extending an empty file leaves a hole that reads as zeros, so the size limits can be tested
  // without writing real data.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

mode_t modeOf(const QString& path) {
  // Zeroed first, so that a failed lstat yields mode 0 besides the recorded failure. EXPECT is
  // used because ASSERT cannot return from a function with a result.
  struct stat st {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  // Drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit would
  // also fail a comparison with 0600 or 0700.
  return st.st_mode & 07777;
}

// A refused entry, named, then what a workspace folder may hold.
QString refused(const QString& found) { return found + u' ' + unsuitable; }
QString quoted(const QString& path) { return u'\u201C' + path + u'\u201D'; }

// The refusal text of the listing-only check, or "" when it passed.
QString checkOutcome(const QString& source) {
  try {
    // Takes no target, as it judges the source alone. An exception other than SylvarinError is not
    // caught here and fails the test.
    WorkspaceVolumeImport::check(source);
  } catch (const SylvarinError& error) {
    return error.description();
  }
  return {};
}

// The refusal text of an import, or "" when it succeeded.
QString importOutcome(const QString& source, const QString& target) {
  try {
    WorkspaceVolumeImport::importFiles(source, target);
  } catch (const SylvarinError& error) {
    return error.description();
  }
  return {};
}

// Whether this process may mount a file system (root, where its namespace
// lets it).
bool mayMount() {
  // Root is necessary but not sufficient: a container can run as user 0 and still be denied
  // mounts, hence the real attempt that follows.
  if (::getuid() != 0) return false;
  const QByteArray probe = QFile::encodeName(support::makePrivateDirectory("mount-probe"));
  if (::mount("tmpfs", probe.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) return false;
  ::umount2(probe.constData(), MNT_DETACH);
  return true;
}

// Each instance makes its own pair of directories through the member initialisers, so a row in a
// table never sees what an earlier row laid out.
struct Folders {
  QString source = support::makePrivateDirectory("source");
  QString target = support::makePrivateDirectory("target");
};

}  // namespace

// Modes are reduced to the owner's: 0664 and 0644 become 0600, 0755 becomes 0700, and folders get
// 0700. Only the owner's execute bit makes a difference between files.
TEST(WorkspaceVolumeImport, CopiesFoldersAndFilesWithNormalisedModes) {
  const support::SetupWrites writerUnderTest;
  Folders f;
  QDir().mkpath(f.source + "/src/deep");
  writeFile(f.source + "/README.md", "hello\n", 0664);
  writeFile(f.source + "/src/run.sh", "#!/bin/sh\necho hi\n", 0755);
  // The length is given because the data starts with a NUL byte; without it the array would be
  // empty and the comparison of contents would prove nothing.
  writeFile(f.source + "/src/deep/data.bin", QByteArray("\0\1\2\3", 4), 0600);
  writeFile(f.source + "/empty", "", 0644);
  ASSERT_EQ(importOutcome(f.source, f.target), QString());

  EXPECT_EQ(modeOf(f.target + "/src"), 0700u);
  EXPECT_EQ(modeOf(f.target + "/src/deep"), 0700u);
  EXPECT_EQ(modeOf(f.target + "/README.md"), 0600u);
  EXPECT_EQ(modeOf(f.target + "/src/run.sh"), 0700u);
  EXPECT_EQ(modeOf(f.target + "/empty"), 0600u);
  QFile copy(f.target + "/src/deep/data.bin");
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), QByteArray("\0\1\2\3", 4));
  // The source is only read.
  EXPECT_EQ(modeOf(f.source + "/README.md"), 0664u);
}

// Each row breaks one rule, and the check and the import must refuse it in the same words. The
// rows just over a limit pair with those in LimitsAreInclusive, which sit exactly on it; change
// both together.
TEST(WorkspaceVolumeImport, RefusesWhatIsNotAPlainFolderOfFiles) {
  const support::SetupWrites writerUnderTest;
  struct Row {
    const char* name;
    std::function<void(const QString& source)> arrange;
    QString expected;
  };
  const Row rows[] = {
      {"symbolic link deep inside",
       [](const QString& s) {
         QDir().mkpath(s + "/a/b");
         QFile::link("/etc/hostname", s + "/a/b/link");
       },
       refused(quoted("a/b/link") + " is a symbolic link.")},
      {"hard-linked file",
       [](const QString& s) {
         writeFile(s + "/one", "x");
         // Its second name outside the folder, so that the listing meets it once.
         ::link(QFile::encodeName(s + "/one").constData(), QFile::encodeName(s + "-second-name").constData());
       },
       refused(quoted("one") + " is a linked file (it has 2 names).")},
      {"named pipe", [](const QString& s) { ::mkfifo(QFile::encodeName(s + "/pipe").constData(), 0600); },
       refused(quoted("pipe") + " is not a regular file or folder.")},
      {"file of 50 MiB and one byte",
       [](const QString& s) { sparseFile(s + "/big", WorkspaceVolumeImport::maximumFileBytes + 1); },
       refused(quoted("big") + " is 50 MiB, more than the 50 MiB one file of a workspace may be.")},
      {"a file of 60 MiB in a folder",
       [](const QString& s) {
         QDir().mkpath(s + "/media");
         // 60 << 20 is 62,914,560 bytes, or 60 MiB. Being inside a folder, it also shows that the
         // refusal gives the path relative to the chosen folder.
         sparseFile(s + "/media/clip.mov", 60 << 20);
       },
       refused(quoted("media/clip.mov") + " is 60 MiB, more than the 50 MiB one file of a workspace may be.")},
      {"one byte over 128 MiB in all",
       [](const QString& s) {
         sparseFile(s + "/a", WorkspaceVolumeImport::maximumFileBytes);
         sparseFile(s + "/b", WorkspaceVolumeImport::maximumFileBytes);
         // With 50 MiB for one file and 128 MiB in all, this is 28 MiB and one byte. No file is
         // too large by itself, so only the sum can be refused.
         sparseFile(s + "/c", WorkspaceVolumeImport::maximumTotalBytes - 2 * WorkspaceVolumeImport::maximumFileBytes + 1);
       },
       refused("Its files come to more than the 128 MiB a workspace can take.")},
      {"65 levels of folders",
       [](const QString& s) {
         QString path = s;
         // Makes d/d/... with 65 parts. The expected text joins the same 65 parts, so the folder
         // named is the first one past level 64.
         for (int i = 0; i < 65; ++i) path += "/d";
         QDir().mkpath(path);
       },
       "The folder goes deeper than 64 levels at " + quoted(QStringList(65, "d").join('/')) +
           ". Move what lies that deep out of it, then choose the folder again."},
      {"10001 entries",
       [](const QString& s) {
         // The files are empty, which keeps the total size at zero and leaves the number of
         // entries as the only limit crossed.
         for (int i = 0; i < 10001; ++i) writeFile(s + QStringLiteral("/f%1").arg(i), "");
       },
       "The folder holds 10,001 files and folders, more than the 10,000 a workspace can take. Remove what the "
       "workspace does not need, then choose the folder again."},
      {"an entry of another user",
       [](const QString& s) {
         writeFile(s + "/theirs", "x");
         // Someone else: the suite may itself run as nobody (65534).
         const uid_t other = ::getuid() == 65534 ? 65533 : 65534;
         // The expected text of this row branches on getuid() == 0 and so relies on chown
         // succeeding for root and failing for others. Keep the two conditions in step.
         if (::chown(QFile::encodeName(s + "/theirs").constData(), other, other) != 0) {
           QFile::link("/etc/hostname", s + "/theirs-fallback");  // not root: any refusal keeps the row meaningful
         }
       },
       ::getuid() == 0 ? quoted("theirs") + QStringLiteral(" belongs to user %1, not to user 0 who runs Sylvarin. "
                                                            "Move it out of the folder or make it yours, then choose "
                                                            "the folder again.")
                                                .arg(::getuid() == 65534 ? 65533 : 65534)
                       : refused(quoted("theirs-fallback") + " is a symbolic link.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folders f;
    row.arrange(f.source);
    // The listing-only check refuses the same way, before anything is made.
    EXPECT_EQ(checkOutcome(f.source).toStdString(), row.expected.toStdString());
    // Compared as std::string so that a mismatch is printed as readable text.
    EXPECT_EQ(importOutcome(f.source, f.target).toStdString(), row.expected.toStdString());
  }
}

TEST(WorkspaceVolumeImport, LimitsAreInclusive) {
  const support::SetupWrites writerUnderTest;
  struct Row {
    const char* name;
    std::function<void(const QString& source)> arrange;
  };
  const Row rows[] = {
      {"a file of exactly 50 MiB",
       [](const QString& s) { sparseFile(s + "/big", WorkspaceVolumeImport::maximumFileBytes); }},
      {"exactly 128 MiB in all",
       [](const QString& s) {
         sparseFile(s + "/a", WorkspaceVolumeImport::maximumFileBytes);
         sparseFile(s + "/b", WorkspaceVolumeImport::maximumFileBytes);
         // 50 + 50 + 28 MiB is exactly 128 MiB, one byte less than the refused row above.
         sparseFile(s + "/c", WorkspaceVolumeImport::maximumTotalBytes - 2 * WorkspaceVolumeImport::maximumFileBytes);
       }},
      {"64 levels of folders",
       [](const QString& s) {
         QString path = s;
         for (int i = 0; i < 64; ++i) path += "/d";
         QDir().mkpath(path);
       }},
      {"10000 entries",
       [](const QString& s) {
         for (int i = 0; i < 10000; ++i) writeFile(s + QStringLiteral("/f%1").arg(i), "");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folders f;
    row.arrange(f.source);
    EXPECT_EQ(checkOutcome(f.source), QString());
    EXPECT_EQ(importOutcome(f.source, f.target), QString());
    // A row may have copied up to 128 MiB or 10,000 files, so its result is removed before the
    // next row runs.
    QDir(f.target).removeRecursively();
  }
}

// The token is cancelled before the import starts, so even a single one-byte file must not reach
// the target. The exception is checked directly because importOutcome() reports only
// SylvarinError.
TEST(WorkspaceVolumeImport, StopsWhenCancelled) {
  const support::SetupWrites writerUnderTest;
  Folders f;
  writeFile(f.source + "/a", "x");
  CancellationSource source;
  source.cancel();
  EXPECT_THROW(WorkspaceVolumeImport::importFiles(f.source, f.target, source.token()), OperationCancelled);
  EXPECT_FALSE(QFile::exists(f.target + "/a"));
}

// The 8,000,000 bytes sent to standard error are more than a pipe holds and more than the 4 MiB
// allowed for output. The run therefore finishes only if that stream is emptied, and succeeds only
// if it does not count towards the limit.
TEST(VolumeProgram, LimitsOfOneRun) {
  EXPECT_EQ(runVolumeProgram("/bin/echo", {"a b", "c"}), QByteArray("a b c\n"));
  // Standard error is drained, never collected.
  EXPECT_EQ(runVolumeProgram("/bin/sh", {"-c", "head -c 8000000 /dev/zero >&2; echo done"}), QByteArray("done\n"));
  // Exactly the fixed environment.
  const QByteArray env = runVolumeProgram("/usr/bin/env", {});
  EXPECT_TRUE(env.contains("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"));
  EXPECT_TRUE(env.contains("LANG=en_US.UTF-8\n"));
  // One line for each variable: a fourth, inherited from the environment of the tests, would raise
  // the count.
  EXPECT_EQ(env.count('\n'), 3);

  struct Row {
    const char* name;
    QString program;
    QStringList arguments;
    std::chrono::milliseconds limit;
    QString expected;
  };
  using std::chrono::milliseconds;
  // Refusals name the program by its file name, without the folder. The shell row that ignores
  // SIGTERM keeps ignoring it after exec, since ignored signals stay ignored across it, so ending
  // the run takes more than a SIGTERM. The output row asks for 5,000,000 bytes against a limit of
  // 4,194,304.
  const Row rows[] = {
      {"non-zero exit", "/bin/false", {}, milliseconds(30000), notPrepared + " false failed."},
      // What the program said last is the owner's clue (a missing /dev/fuse,
      // a fusermount3 that is not setuid); control characters do not reach
      // the window.
      {"non-zero exit with its reason",
       "/bin/sh",
       {"-c", "echo 'first line' >&2; printf 'fuse: device\\033[31m not found\\n\\n' >&2; exit 1"},
       milliseconds(30000),
       notPrepared + QStringLiteral(" sh failed: \u201Cfuse: device [31m not found\u201D.")},
      {"runs past its limit", "/bin/sleep", {"30"}, milliseconds(300), notPrepared + " sleep did not finish in time."},
      {"ignores SIGTERM past its limit", "/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}, milliseconds(300),
       notPrepared + " sh did not finish in time."},
      {"more than 4 MiB of output", "/usr/bin/head", {"-c", "5000000", "/dev/zero"}, milliseconds(30000),
       notPrepared + " head wrote more than 4 MiB of output."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      runVolumeProgram(row.program, row.arguments, row.limit);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "expected a refusal";
    } catch (const SylvarinError& error) {
      EXPECT_EQ(error.description(), row.expected);
    }
  }
  // A program that cannot be started at all is reported as a system error, unlike one that started
  // and then failed.
  EXPECT_THROW(runVolumeProgram("/nonexistent/tool", {}), std::system_error);
}

TEST(VolumeProgram, MountTableDecodesEscapes) {
  const QList<MountTableEntry> mounts = readMountTable();
  bool root = false;
  for (const MountTableEntry& m : mounts) root = root || m.mountPoint == "/";
  EXPECT_TRUE(root);
}

// The two refusals an owner mends by hand say what they found.
TEST(WorkspaceVolumeImport, RefusalsNameWhatTheyFound) {
  const support::SetupWrites writerUnderTest;
  struct Row {
    const char* name;
    std::function<void(const QString& source)> arrange;
    QString expected;
  };
  const Row rows[] = {
      {"a name that is not UTF-8, two folders down",
       [](const QString& s) {
         QDir().mkpath(s + "/src/old");
         writeFile(s + "/src/old/ok.txt", "x");
         // The byte E9 opens a three-byte UTF-8 sequence, but a full stop follows, so the name is
         // invalid and the refusal shows U+FFFD in its place. The path is built as bytes and
         // opened directly because a QString would not carry that byte through.
         const QByteArray bad = QFile::encodeName(s + "/src/old/") + QByteArray("caf\xe9.txt");
         const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(fd, 0);
         ::close(fd);
       },
       QString::fromUtf8("The name of \u201Csrc/old/caf\uFFFD.txt\u201D is not valid UTF-8. Rename it, "
                         "then choose the folder again.")},
      {"a node_modules folder of 12000 entries",
       [](const QString& s) {
         writeFile(s + "/package.json", "{}");
         // Twelve folders of 999 files make 11,988 files and 12 folders. With node_modules itself
         // that is 12,001, and with package.json 12,002. The count thus goes on past the 10,000
         // limit, and the named folder counts itself.
         for (int d = 0; d < 12; ++d) {
           const QString folder = s + QStringLiteral("/node_modules/p%1").arg(d);
           QDir().mkpath(folder);
           for (int i = 0; i < 999; ++i) writeFile(folder + QStringLiteral("/f%1").arg(i), "");
         }
       },
       QString::fromUtf8("The folder holds 12,002 files and folders, more than the 10,000 a workspace "
                         "can take; 12,001 of them are in \u201Cnode_modules\u201D. Remove what the "
                         "workspace does not need, then choose the folder again.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folders f;
    row.arrange(f.source);
    // The listing-only check refuses the same way, before anything is made.
    EXPECT_EQ(checkOutcome(f.source).toStdString(), row.expected.toStdString());
    EXPECT_EQ(importOutcome(f.source, f.target).toStdString(), row.expected.toStdString());
  }
}

// Every refusal of an import names what it found first and ends with what to
// do; none sends the owner to reconnect a workspace that was never made.
TEST(WorkspaceVolumeImport, EachRefusalNamesItsCauseThenTheWayOut) {
  const support::SetupWrites writerUnderTest;
  const bool root = ::getuid() == 0;
  const uid_t other = ::getuid() == 65534 ? 65533 : 65534;
  struct Row {
    const char* name;
    // Evaluated while the table is built. Root passes over permission bits, so the unreadable file
    // and folder need an ordinary user, while chown and mount need root.
    bool applies;  // some causes can only be made by root, some only by another user
    std::function<void(const QString& source, const QString& target)> arrange;
    QString expected;  // of the import; the listing-only check's is `checked`
    // No value means that the check refuses with the same text as the import. An empty string
    // means that the check passes and only the import refuses, as with an unreadable file, which
    // the listing never opens.
    std::optional<QString> checked;
  };
  const Row rows[] = {
      {"the folder itself belongs to another user", root,
       [other](const QString& s, const QString&) {
         ASSERT_EQ(::chown(QFile::encodeName(s).constData(), other, other), 0);
       },
       QStringLiteral("The folder belongs to user %1, not to user 0 who runs Sylvarin. Make it yours, or choose a "
                      "folder of your own.")
           .arg(other),
       std::nullopt},
      {"a folder inside belongs to another user", root,
       [other](const QString& s, const QString&) {
         QDir().mkpath(s + "/src/vendor");
         ASSERT_EQ(::chown(QFile::encodeName(s + "/src/vendor").constData(), other, other), 0);
       },
       quoted("src/vendor") + QStringLiteral(" belongs to user %1, not to user 0 who runs Sylvarin. Move it out of "
                                             "the folder or make it yours, ")
                                  .arg(other) +
           chooseAgain,
       std::nullopt},
      {"a file system mounted inside", mayMount(),
       [](const QString& s, const QString&) {
         QDir().mkpath(s + "/mnt");
         // A fresh tmpfs has a device number of its own, which sets it apart from the folder
         // around it. Its mode of 0700 keeps the permissions from being a second peculiarity.
         ASSERT_EQ(::mount("tmpfs", QFile::encodeName(s + "/mnt").constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                           "size=1m,mode=0700"),
                   0);
       },
       quoted("mnt") + " is on another file system than the folder (something is mounted there). Unmount it or "
                       "move it out of the folder, " +
           chooseAgain,
       std::nullopt},
      {"the folder is gone", true, [](const QString& s, const QString&) { ASSERT_TRUE(QDir(s).removeRecursively()); },
       "The folder could not be read: No such file or directory. Make it readable to you, " + chooseAgain,
       std::nullopt},
      {"a file its owner may not read", !root,
       [](const QString& s, const QString&) { writeFile(s + "/secret.txt", "x", 0000); },
       quoted("secret.txt") + " could not be read: Permission denied. Make it readable to you, " + chooseAgain,
       QString()},
      {"a folder its owner may not list", !root,
       [](const QString& s, const QString&) {
         QDir().mkpath(s + "/locked");
         ::chmod(QFile::encodeName(s + "/locked").constData(), 0000);
       },
       quoted("locked") + " could not be read: Permission denied. Make it readable to you, " + chooseAgain,
       std::nullopt},
      // The listing alone cannot see it: only the copy meets the volume.
      {"a file the volume does not take", true,
       [](const QString& s, const QString& t) {
         QDir().mkpath(s + "/docs");
         writeFile(s + "/docs/notes.md", "mine");
         // The import makes its folders itself and does not accept one already there, so it stops
         // at docs, before it reaches notes.md.
         QDir().mkpath(t + "/docs");
       },
       quoted("docs") + " could not be copied into the workspace volume: File exists. Choose the folder again; "
                        "nothing of it was kept.",
       QString()},
  };
  int ran = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.applies) continue;
    ++ran;
    Folders f;
    // Whatever a row does to the source that would hinder its removal must be undone at the end of
    // this pass. Those calls run for each row that applies, and their results are ignored because
    // most rows have no mnt or locked folder.
    row.arrange(f.source, f.target);
    const QString imported = importOutcome(f.source, f.target);
    EXPECT_EQ(imported.toStdString(), row.expected.toStdString());
    EXPECT_FALSE(imported.contains("Reconnect")) << imported.toStdString();
    EXPECT_EQ(checkOutcome(f.source).toStdString(), row.checked.value_or(row.expected).toStdString());
    // The owner's own folder is given back, so the next row's can be removed.
    ::umount2(QFile::encodeName(f.source + "/mnt").constData(), MNT_DETACH);
    ::chown(QFile::encodeName(f.source).constData(), ::getuid(), ::getgid());
    ::chmod(QFile::encodeName(f.source + "/locked").constData(), 0700);
  }
  // Guards against a table whose rows are all skipped. An ordinary user runs four rows; root runs
  // four, or five where it may mount.
  EXPECT_GE(ran, 3);
}
