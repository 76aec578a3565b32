#include "workspace/workspace_volume_store.h"
#include "workspace/workspace_locations.h"
#include "support/setup_writes.h"

#include "cloud/account_directory.h"
#include "cloud/agent_configuration.h"
#include "cloud/sylvarin_error.h"
#include "platform/private_directory.h"
#include "support/temporary_home.h"
#include "support/wait_until.h"
#include "workspace/volume_test_support.h"
#include "workspace/workspace_volume_tool.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace sylvarin;
namespace support = sylvarin::testing;
using sylvarin::testing::waitUntil;
using sylvarin::testing::writeFile;

namespace {

const QString unavailable = QStringLiteral("The local workspace is unavailable. Reconnect it before running commands.");

QString quoted(const QString& path) { return u'\u201C' + path + u'\u201D'; }

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// What the last refusal added to the fixed sentence: what it found.
QString lastFound;

// A refusal's text; for the unavailable refusal its fixed sentence, with what
// it found kept in `lastFound`.
QString failure(const std::function<void()>& f) {
  lastFound.clear();
  try {
    f();
  } catch (const SylvarinError& error) {
    const QString text = error.description();
    if (!text.startsWith(unavailable)) return text;
    lastFound = text.mid(unavailable.size()).trimmed();
    return unavailable;
  }
  return {};
}

// Whether a fuse2fs process still serves `image` (a lazily detached volume's
// daemon lives until the last descriptor into it is closed).
bool daemonServes(const QString& image) {
  for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
    QFile cmdline("/proc/" + pid + "/cmdline");
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(QFile::encodeName(image))) return true;
  }
  return false;
}

void waitUntilNotServed(const QString& image) {
  for (int i = 0; i < 500 && daemonServes(image); ++i) ::usleep(10000);
}

// A new volume image in a private folder and an empty mount point beside
// it; both empty when the mount point could not be made.
std::pair<QString, QString> freshImage() {
  const QString folder = support::makePrivateDirectory("image");
  const QString mount = folder + "/mount";
  if (!QDir().mkdir(mount)) return {};
  WorkspaceVolumeTool::system().create(folder + "/workspace.sparseimage");
  return {folder + "/workspace.sparseimage", mount};
}

// As after a restart of the application: nothing registered, the volume
// still mounted.
void forgetIsolations() { WorkspaceIsolation::unregisterAllForTesting(); }

// Every test gets a fresh account and project; volumes left mounted are
// detached at the end so nothing outlives the test.
class VolumeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::canMountVolumes()) GTEST_SKIP() << "mounting workspace volumes needs /dev/fuse and the right to mount (canMountVolumes)";
    account_ = AgentRuntime::accountDirectory(QStringLiteral("volumes-%1").arg(++counter_));
    project_ = support::makePrivateDirectory("project");
    QDir().mkpath(project_ + "/src");
    writeFile(project_ + "/src/main.c", "int main(void) { return 0; }\n");
    writeFile(project_ + "/build.sh", "#!/bin/sh\n", 0755);
  }
  void TearDown() override { support::detachTestVolumes(); }

  // The store is a blocking writer the program only calls on a worker: its
  // unit tests' direct calls are setup.
  const support::SetupWrites storeUnderTest_;
  QString account_;
  QString project_;
  static inline int counter_ = 0;
};

}  // namespace

TEST_F(VolumeStoreTest, CreatesAVolumeFromTheProjectAndReattachesIt) {
  WorkspaceVolumeStore store(account_);
  auto isolation = store.prepare(project_);
  const QString workspace = isolation->workspace();
  EXPECT_TRUE(workspace.startsWith(store.mountBase() + "/"));
  EXPECT_EQ(readFile(workspace + "/src/main.c"), QByteArray("int main(void) { return 0; }\n"));
  EXPECT_TRUE(WorkspaceVolumeStore::isMounted(workspace));
  EXPECT_NO_THROW(isolation->validate());
  EXPECT_EQ(isolation->proof().name, QFileInfo(project_).fileName());
  EXPECT_EQ(isolation->proof().capacityBytes, 536870912);

  // One record, keyed by its id; the intent is gone.
  const auto records = store.records();
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(records.first(), isolation->proof());
  EXPECT_FALSE(QFile::exists(account_ + "/Workspaces/" + isolation->proof().id + "/import-intent.json"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(account_ + "/workspace-owner.lock").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same source, or the mount path itself, gives back the live isolation.
  EXPECT_EQ(store.prepare(project_), isolation);
  EXPECT_EQ(WorkspaceVolumeStore(account_).prepare(workspace), isolation);
  EXPECT_EQ(store.savedName(workspace), QFileInfo(project_).fileName());
  EXPECT_EQ(store.savedName(project_), std::nullopt);

  // A proof that no longer holds: the reconnect drops the stale isolation,
  // detaches the volume and attaches the recorded image again, without
  // making another volume.
  const QString id = isolation->proof().id;
  ASSERT_EQ(::fchmod(isolation->covered().descriptor(), 0100), 0);
  EXPECT_EQ(failure([&] { isolation->validate(); }), unavailable);
  std::weak_ptr<WorkspaceIsolation> stale = isolation;
  isolation.reset();
  auto again = store.prepare(project_);
  EXPECT_TRUE(stale.expired());
  EXPECT_EQ(again->proof().id, id);
  EXPECT_EQ(again->workspace(), workspace);
  EXPECT_EQ(store.records().size(), 1);

  // After a restart of the application with the volume still mounted, it is
  // detached and attached again.
  const std::weak_ptr<WorkspaceIsolation> before = again;
  again.reset();
  forgetIsolations();
  EXPECT_TRUE(before.expired());
  const auto reopened = store.prepare(project_);
  EXPECT_NO_THROW(reopened->validate());
  EXPECT_EQ(readFile(workspace + "/build.sh"), QByteArray("#!/bin/sh\n"));
}

// The mount base lies in the cache folder; reached through a link (a linked
// home or ~/.cache), the mount table names it resolved. The volume is made,
// found attached after a restart, and attached again once.
TEST_F(VolumeStoreTest, ACacheFolderBehindALinkIsAttachedOnce) {
  struct EnvironmentRestored {
    QByteArray saved = qgetenv("XDG_CACHE_HOME");
    ~EnvironmentRestored() { qputenv("XDG_CACHE_HOME", saved); }
  } restored;
  const QString real = support::makePrivateDirectory("cache-disk");
  const QString linked = support::makePrivateDirectory("linked-cache") + "/cache";
  ASSERT_TRUE(QFile::link(real, linked));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(linked));
  // Detached while the linked cache is still the one named.
  struct VolumesDetached {
    ~VolumesDetached() { support::detachTestVolumes(); }
  } detached;

  auto isolation = WorkspaceVolumeStore(account_).prepare(project_);
  const QString workspace = isolation->workspace();
  EXPECT_EQ(readFile(workspace + "/src/main.c"), QByteArray("int main(void) { return 0; }\n"));
  isolation.reset();
  forgetIsolations();
  const auto reopened = WorkspaceVolumeStore(account_).prepare(project_);
  EXPECT_NO_THROW(reopened->validate());
  EXPECT_EQ(reopened->workspace(), workspace);
  int mounts = 0;
  for (const MountTableEntry& entry : readMountTable())
    if (entry.source == reopened->proof().image) ++mounts;
  EXPECT_EQ(mounts, 1);
}

TEST_F(VolumeStoreTest, EjectedFromOutsideTheProofFails) {
  auto isolation = WorkspaceVolumeStore(account_).prepare(project_);
  const QString image = isolation->proof().image;
  ASSERT_EQ(QProcess::execute("/usr/bin/fusermount3", {"-u", "-z", isolation->workspace()}), 0);
  EXPECT_EQ(failure([&] { isolation->validate(); }), unavailable);
  EXPECT_EQ(failure([&] { WorkspaceIsolation::require(isolation->workspace()); }), unavailable);
  isolation.reset();
  forgetIsolations();
  waitUntilNotServed(image);
  EXPECT_NO_THROW(WorkspaceVolumeStore(account_).prepare(project_)->validate());
}

TEST_F(VolumeStoreTest, OneCommandLeaseAtATime) {
  const auto isolation = WorkspaceVolumeStore(account_).prepare(project_);
  auto lease = isolation->commandLease();
  EXPECT_EQ(isolation->activeCommands(), 1);
  EXPECT_EQ(failure([&] { isolation->commandLease(); }), unavailable);
  // A reconnect while the lease is out is told to wait.
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }),
            "The previous command is still closing. Try reconnecting again shortly.");
  lease->release();
  lease->release();
  EXPECT_EQ(isolation->activeCommands(), 0);
  EXPECT_NO_THROW(isolation->commandLease()->release());
}

TEST_F(VolumeStoreTest, RequireFindsTheRegisteredIsolation) {
  const auto isolation = WorkspaceVolumeStore(account_).prepare(project_);
  const QString link = support::TemporaryHome::path() + "/workspace-link-" + isolation->proof().id;
  ASSERT_TRUE(QFile::link(isolation->workspace(), link));
  EXPECT_EQ(WorkspaceIsolation::require(link), isolation);
  EXPECT_EQ(WorkspaceIsolation::require(isolation->workspace(), account_), isolation);
  EXPECT_EQ(failure([&] { WorkspaceIsolation::require(isolation->workspace(), AgentRuntime::accountDirectory("other")); }),
            unavailable);
  EXPECT_EQ(failure([&] { WorkspaceIsolation::require(project_); }), unavailable);
}

TEST_F(VolumeStoreTest, TheProofRefusesChangedVolumes) {
  const auto isolation = WorkspaceVolumeStore(account_).prepare(project_);
  const QByteArray root = QFile::encodeName(isolation->workspace());
  ASSERT_EQ(::chmod(root.constData(), 0755), 0);
  EXPECT_EQ(failure([&] { isolation->validate(); }), unavailable);
  ASSERT_EQ(::chmod(root.constData(), 0700), 0);
  EXPECT_NO_THROW(isolation->validate());
  // A permission bit on the covered directory.
  ASSERT_EQ(::fchmod(isolation->covered().descriptor(), 0100), 0);
  EXPECT_EQ(failure([&] { isolation->validate(); }), unavailable);
  ASSERT_EQ(::fchmod(isolation->covered().descriptor(), 0), 0);
  EXPECT_NO_THROW(isolation->validate());
  // An isolation that is not the registered one gets no lease.
  forgetIsolations();
  EXPECT_EQ(failure([&] { isolation->commandLease(); }), unavailable);
}

TEST_F(VolumeStoreTest, AnotherProcessHoldingTheAccountRefuses) {
  QProcess holder;
  holder.start(support::testChildProgram(), {"hold-lock", account_ + "/workspace-owner.lock"});
  ASSERT_TRUE(holder.waitForReadyRead(10000));
  ASSERT_EQ(holder.readLine().trimmed(), "locked");
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }),
            QStringLiteral("This account\u2019s workspace is already open in another Sylvarin process."));
  holder.closeWriteChannel();
  holder.waitForFinished(10000);
}

TEST_F(VolumeStoreTest, ARefusedImportLeavesNothingBehind) {
  QFile::link("/etc/hostname", project_ + "/src/link");
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }),
            QString::fromUtf8("\u201Csrc/link\u201D is a symbolic link. Choose a folder of regular files up to 128 MB, "
                              "without symbolic links or linked files."));
  EXPECT_TRUE(QDir(account_ + "/Workspaces").isEmpty());
  EXPECT_TRUE(QDir(WorkspaceVolumeStore::defaultMountBase(account_)).isEmpty());
  EXPECT_TRUE(WorkspaceVolumeStore(account_).records().isEmpty());
  // The project was not touched.
  EXPECT_TRUE(QFileInfo(project_ + "/src/link").isSymLink());
}

// A folder over a limit is refused from its listing, before any volume is
// made for it: no image is created, whatever the folder's size.
TEST_F(VolumeStoreTest, AFolderOverALimitIsRefusedBeforeAVolumeIsMade) {
  struct CountingTool : WorkspaceVolumeTool {
    int creates = 0;
    void create(const QString& image) override {
      ++creates;
      WorkspaceVolumeTool::system().create(image);
    }
    void attach(const QString& image, const QString& mount) override { WorkspaceVolumeTool::system().attach(image, mount); }
    void detach(const QString& mount) override { WorkspaceVolumeTool::system().detach(mount); }
    QList<AttachedImage> info() override { return WorkspaceVolumeTool::system().info(); }
  } tool;
  for (int i = 0; i < 10001; ++i) writeFile(project_ + QStringLiteral("/src/f%1").arg(i), "");
  const QString refusal = failure([&] { WorkspaceVolumeStore(account_, std::nullopt, &tool).prepare(project_); });
  EXPECT_TRUE(refusal.startsWith("The folder holds 10,004 files and folders, more than the 10,000")) << refusal.toStdString();
  EXPECT_EQ(tool.creates, 0);
  EXPECT_TRUE(WorkspaceVolumeStore(account_).records().isEmpty());
}

TEST_F(VolumeStoreTest, AnInterruptedCreationIsTornDownFirst) {
  WorkspaceVolumeStore store(account_);
  const QString id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const QString folder = account_ + "/Workspaces/" + id;
  const QString mount = store.mountBase() + "/" + id;
  QDir().mkpath(folder);
  QDir().mkpath(mount);
  ::chmod(QFile::encodeName(account_ + "/Workspaces").constData(), 0700);
  ::chmod(QFile::encodeName(folder).constData(), 0700);
  ::chmod(QFile::encodeName(mount).constData(), 0700);
  ::chmod(QFile::encodeName(store.mountBase()).constData(), 0700);
  const QString image = folder + "/workspace.sparseimage";
  WorkspaceVolumeTool::system().create(image);
  WorkspaceVolumeTool::system().attach(image, mount);
  const QJsonObject intent{{"id", id}, {"image", image}, {"mount", mount}, {"source", project_}, {"phase", "preparing"}};
  writeFile(folder + "/import-intent.json", QJsonDocument(intent).toJson(QJsonDocument::Compact));

  const auto isolation = store.prepare(project_);
  EXPECT_FALSE(QFile::exists(folder));
  EXPECT_FALSE(QFile::exists(mount));
  EXPECT_FALSE(WorkspaceVolumeStore::isMounted(mount));
  EXPECT_EQ(store.records().size(), 1);
  EXPECT_NE(isolation->proof().id, id);
}

TEST_F(VolumeStoreTest, LeftoversThatDoNotLookInterruptedBlockEveryPrepare) {
  struct Row {
    const char* name;
    // Lays out the leftover; returns the whole refusal: what was found, then
    // what to do.
    std::function<QString(const QString& workspaces, const QString& mountBase)> arrange;
  };
  const QString id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const auto notItsVolume = [id](const QString& w) {
    return quoted(w + "/" + id + "/import-intent.json") + " does not describe the volume of its folder. Move its folder " +
           quoted(w + "/" + id) + " away, then try again.";
  };
  const Row rows[] = {
      {"upper-case folder name",
       [](const QString& w, const QString&) {
         QDir().mkpath(w + "/0F0E0D0C-0B0A-4908-8706-050403020100");
         return quoted(w) + QStringLiteral(" holds \u201C0F0E0D0C-0B0A-4908-8706-050403020100\u201D, which is not a "
                                           "volume. Move it away, then try again.");
       }},
      {"non-empty folder without an intent",
       [id](const QString& w, const QString&) {
         QDir().mkpath(w + "/" + id);
         writeFile(w + "/" + id + "/stray", "x");
         return quoted(w + "/" + id) +
                QStringLiteral(" should be empty but holds 1 (\u201Cstray\u201D). Move what it holds away, then try again.");
       }},
      {"intent in another phase",
       [id, notItsVolume](const QString& w, const QString& m) {
         QDir().mkpath(w + "/" + id);
         writeFile(w + "/" + id + "/import-intent.json",
                   QJsonDocument(QJsonObject{{"id", id}, {"image", w + "/" + id + "/workspace.sparseimage"},
                                             {"mount", m + "/" + id}, {"source", "/x"}, {"phase", "done"}})
                       .toJson());
         return notItsVolume(w);
       }},
      {"intent whose mount lies elsewhere",
       [id, notItsVolume](const QString& w, const QString&) {
         QDir().mkpath(w + "/" + id);
         writeFile(w + "/" + id + "/import-intent.json",
                   QJsonDocument(QJsonObject{{"id", id}, {"image", w + "/" + id + "/workspace.sparseimage"},
                                             {"mount", "/tmp/" + id}, {"source", "/x"}, {"phase", "preparing"}})
                       .toJson());
         return notItsVolume(w);
       }},
      {"a mount base open to others",
       [](const QString&, const QString& m) {
         QDir().mkpath(m);
         ::chmod(QFile::encodeName(m).constData(), 0755);
         return quoted(m) + " has mode 0755; it must be open to its owner alone. Run chmod 700 " + quoted(m) +
                ", then try again.";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString account = AgentRuntime::accountDirectory(QStringLiteral("leftover-%1").arg(++counter_));
    WorkspaceVolumeStore store(account);
    QDir().mkpath(account + "/Workspaces");
    ::chmod(QFile::encodeName(account + "/Workspaces").constData(), 0700);
    const QString expected = row.arrange(account + "/Workspaces", store.mountBase());
    for (const QString& entry : QDir(account + "/Workspaces").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      ::chmod(QFile::encodeName(account + "/Workspaces/" + entry).constData(), 0700);
    }
    EXPECT_EQ(failure([&] { store.prepare(project_); }).toStdString(), expected.toStdString());
    EXPECT_EQ(failure([&] { store.prepare(project_); }).toStdString(), expected.toStdString());
  }
}

TEST_F(VolumeStoreTest, UnfinishedCommandReceiptsBlockReattaching) {
  const QString workspace = WorkspaceVolumeStore(account_).prepare(project_)->workspace();
  forgetIsolations();

  const QString command = account_ + "/WorkspaceRuns/exec-1/artifact-1/command-abc";
  sylvarin::makePrivateDirectories(command);
  const auto intent = [&](const QString& boot, const QString& ws) {
    QFile::remove(command + "/intent.json");
    writeFile(command + "/intent.json", QJsonDocument(QJsonObject{{"workspace", ws}, {"boot_session", boot}}).toJson());
  };
  const QString boot = WorkspaceIsolation::bootSession();
  const QString blocked = "A previous local command has not finished closing. Reconnect after it stops.";

  intent(boot, workspace);
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), blocked);
  intent(boot.toUpper(), workspace);  // the same boot, written in capitals
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), blocked);
  writeFile(command + "/status.json", R"({"v":1,"known":false})");
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), blocked);

  intent("00000000-0000-4000-8000-000000000000", workspace);  // an earlier boot
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), QString());
  forgetIsolations();
  intent(boot, "/some/other/workspace");
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), QString());
  forgetIsolations();
  intent(boot, workspace);
  QFile::remove(command + "/status.json");
  writeFile(command + "/status.json", R"({"v":1,"known":true,"exit_code":0})");
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), QString());
  forgetIsolations();

  // A plain file directly in WorkspaceRuns blocks.
  writeFile(account_ + "/WorkspaceRuns/stray", "x");
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }),
            quoted(account_ + "/WorkspaceRuns/stray") + " is not a folder. Move it away, then try again.");
}

TEST_F(VolumeStoreTest, SavedNameIsCleanedAndCut) {
  WorkspaceVolumeStore store(account_);
  const QString mount = store.mountBase() + "/aa";
  QJsonObject proof{{"id", "x"}, {"source", "/s"}, {"name", QString("a\tb\nc") + QString(300, u'z')},
                    {"image", "/i"}, {"mount", mount}, {"uuid", "u"}, {"capacityBytes", 536870912}};
  writeFile(account_ + "/workspace-volumes.json", QJsonDocument(QJsonObject{{"x", proof}}).toJson());
  const auto name = store.savedName(mount);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 256);
  EXPECT_TRUE(name->startsWith("a b c"));
  EXPECT_EQ(store.savedName(mount + "/"), name);  // standardised
  EXPECT_EQ(store.savedName(store.mountBase() + "/bb"), std::nullopt);

  // A record stored under another key poisons the file.
  writeFile(account_ + "/workspace-volumes.json", QJsonDocument(QJsonObject{{"y", proof}}).toJson());
  EXPECT_EQ(failure([&] { store.savedName(mount); }),
            QStringLiteral("The record of volume \u201Cy\u201D in %1 is damaged. Restore the file from a backup, or "
                           "move it away, then try again.")
                .arg(quoted(account_ + "/workspace-volumes.json")));
}

TEST_F(VolumeStoreTest, LimitsOfWhatANewVolumeMayBeMadeFrom) {
  WorkspaceVolumeStore store(account_);
  const auto fakeRecords = [&](int count) {
    QJsonObject all;
    for (int i = 0; i < count; ++i) {
      const QString id = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar(u'0'));
      all.insert(id, QJsonObject{{"id", id}, {"source", "/nowhere/" + id}, {"name", "n"},
                                 {"image", account_ + "/Workspaces/" + id + "/workspace.sparseimage"},
                                 {"mount", store.mountBase() + "/" + id}, {"uuid", id}, {"capacityBytes", 536870912}});
    }
    QFile::remove(account_ + "/workspace-volumes.json");
    writeFile(account_ + "/workspace-volumes.json", QJsonDocument(all).toJson());
  };
  fakeRecords(32);
  EXPECT_EQ(failure([&] { store.prepare(project_); }),
            "This account already has 32 workspace volumes, the most it may have. Choose a folder imported before.");
  fakeRecords(33);
  EXPECT_EQ(failure([&] { store.savedName(project_); }),
            quoted(account_ + "/workspace-volumes.json") +
                " lists 33 volumes, more than 32. Restore it from a backup, or move it away, then try again.");
  fakeRecords(31);
  EXPECT_EQ(failure([&] { store.prepare(project_); }), QString());
  EXPECT_EQ(store.records().size(), 32);

  // Nothing inside the mount bases becomes a project.
  const QString inside = WorkspaceVolumeStore::mountBasesRoot() + "/elsewhere";
  QDir().mkpath(inside);
  const QString account = AgentRuntime::accountDirectory("limits-other");
  const auto insideMountPoints = [](const QString& folder) {
    return QStringLiteral("The folder %1 lies in or around Sylvarin\u2019s own mount points. Choose a project "
                          "folder outside %2.")
        .arg(quoted(folder), quoted(WorkspaceVolumeStore::mountBasesRoot()));
  };
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account).prepare(inside); }), insideMountPoints(inside));
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account).prepare(WorkspaceVolumeStore::mountBasesRoot()); }),
            insideMountPoints(WorkspaceVolumeStore::mountBasesRoot()));
  // Nor a protected folder.
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account).prepare(QDir::homePath()); }),
            "Choose a project folder outside Sylvarin and credential storage.");
}

// Every refusal of the store names what it found first and ends with what
// to do about it; none sends the owner to reconnect.
TEST_F(VolumeStoreTest, EachRefusalNamesItsCauseThenTheWayOut) {
  const bool root = ::getuid() == 0;
  struct Row {
    const char* name;
    bool applies;  // some causes can only be made by root
    // Lays out the account; returns the whole refusal.
    std::function<QString(const QString& account, const QString& mountBase)> arrange;
  };
  const QString id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // A record of the project's volume, as an earlier import left it.
  const auto recordOfTheProject = [this, id](const QString& a, const QString& m, const QString& image) {
    const QJsonObject record{{"id", id}, {"source", WorkspaceLocations::resolve(project_)}, {"name", "n"},
                             {"image", image}, {"mount", m + "/" + id}, {"uuid", id}, {"capacityBytes", 536870912}};
    writeFile(a + "/workspace-volumes.json", QJsonDocument(QJsonObject{{id, record}}).toJson());
  };
  const Row rows[] = {
      {"a record file that is not JSON", true,
       [](const QString& a, const QString&) {
         writeFile(a + "/workspace-volumes.json", "{\"x\":");
         return quoted(a + "/workspace-volumes.json") +
                " is not valid JSON. Restore it from a backup, or move it away, then try again.";
       }},
      {"a record file that holds a list", true,
       [](const QString& a, const QString&) {
         writeFile(a + "/workspace-volumes.json", "[]");
         return quoted(a + "/workspace-volumes.json") +
                " does not hold a JSON object. Restore it from a backup, or move it away, then try again.";
       }},
      {"a record of another volume's image", true,
       [id, recordOfTheProject](const QString& a, const QString& m) {
         const QString other = "00000000-0000-4000-8000-000000000001";
         recordOfTheProject(a, m, a + "/Workspaces/" + other + "/workspace.sparseimage");
         return QStringLiteral("The volume \u201C%1\u201D is recorded with the image %2, not its own. Restore %3 "
                               "from a backup, then try again.")
             .arg(id, quoted(a + "/Workspaces/" + other + "/workspace.sparseimage"),
                  quoted(a + "/workspace-volumes.json"));
       }},
      {"a file among the volumes' folders", true,
       [](const QString& a, const QString&) {
         sylvarin::makePrivateDirectories(a + "/Workspaces");
         writeFile(a + "/Workspaces/notes.txt", "mine");
         return quoted(a + "/Workspaces") +
                " holds \u201Cnotes.txt\u201D, which is not a volume. Move it away, then try again.";
       }},
      {"a mount base of another user", root,
       [](const QString&, const QString& m) {
         QDir().mkpath(m);
         ::chmod(QFile::encodeName(m).constData(), 0700);
         EXPECT_EQ(::chown(QFile::encodeName(m).constData(), 65534, 65534), 0);
         return quoted(m) + " belongs to user 65534, not to user 0 who runs Sylvarin. Give it back to user 0, then "
                            "try again.";
       }},
      {"an unfinished folder that holds more than its record", true,
       [id](const QString& a, const QString& m) {
         const QString folder = a + "/Workspaces/" + id;
         sylvarin::makePrivateDirectories(folder);
         writeFile(folder + "/import-intent.json",
                   QJsonDocument(QJsonObject{{"id", id}, {"image", folder + "/workspace.sparseimage"},
                                             {"mount", m + "/" + id}, {"source", "/x"}, {"phase", "preparing"}})
                       .toJson());
         writeFile(folder + "/notes.txt", "mine");
         return QStringLiteral("The unfinished volume\u2019s folder %1 holds more than its import record. Move what "
                               "else it holds away, then try again.")
             .arg(quoted(folder));
       }},
      {"a command receipt that names no workspace", true,
       [id, recordOfTheProject](const QString& a, const QString& m) {
         recordOfTheProject(a, m, a + "/Workspaces/" + id + "/workspace.sparseimage");
         const QString command = a + "/WorkspaceRuns/exec-1/artifact-1/command-abc";
         sylvarin::makePrivateDirectories(command);
         writeFile(command + "/intent.json", "{}");
         return quoted(command + "/intent.json") + " names no workspace. Move its folder " + quoted(command) +
                " away, then try again.";
       }},
  };
  int ran = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.applies) continue;
    ++ran;
    const QString account = AgentRuntime::accountDirectory(QStringLiteral("refusal-%1").arg(++counter_));
    WorkspaceVolumeStore store(account);
    const QString expected = row.arrange(account, store.mountBase());
    const QString text = failure([&] { store.prepare(project_); });
    EXPECT_EQ(text.toStdString(), expected.toStdString());
    EXPECT_FALSE(text.contains("Reconnect")) << text.toStdString();
  }
  EXPECT_GE(ran, 6);
}

TEST_F(VolumeStoreTest, AnOwnerLockFileThatIsNotPrivateRefuses) {
  const QString blocked = QStringLiteral("This account\u2019s workspace is already open in another Sylvarin process.");
  const QString lock = account_ + "/workspace-owner.lock";
  writeFile(lock, "", 0644);
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), blocked);
  ::chmod(QFile::encodeName(lock).constData(), 0600);
  ASSERT_EQ(::link(QFile::encodeName(lock).constData(), QFile::encodeName(account_ + "/second-link").constData()), 0);
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), blocked);
  QFile::remove(account_ + "/second-link");
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore(account_).prepare(project_); }), QString());
}

// fusermount3 returns before the daemon has written the image back and closed
// it; an attach of the same image right after a detach failed now and then
// (about one in twenty here) until the detach waited for that daemon.
TEST_F(VolumeStoreTest, TheSameImageAttachesAgainAtOnceAfterEachDetach) {
  WorkspaceVolumeTool& tool = WorkspaceVolumeTool::system();
  const auto [image, mount] = freshImage();
  ASSERT_FALSE(image.isEmpty());
  constexpr int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_NO_THROW(tool.attach(image, mount)) << "round " << round;
    writeFile(mount + QStringLiteral("/round-%1").arg(round), "x");
    ASSERT_NO_THROW(tool.detach(mount)) << "round " << round;
    ASSERT_FALSE(QFile::exists(mount + QStringLiteral("/round-%1").arg(round))) << "still mounted after round " << round;
  }
  tool.attach(image, mount);
  EXPECT_EQ(QDir(mount).entryList({"round-*"}, QDir::Files).size(), rounds);
  tool.detach(mount);
  // No daemon of this image is left behind.
  QProcess pgrep;
  pgrep.start("/usr/bin/pgrep", {"-f", image});
  pgrep.waitForFinished();
  EXPECT_TRUE(pgrep.readAllStandardOutput().isEmpty());
}

// How many mounts the table has at `mount`, and how many fuse2fs processes
// serve it.
int mountsAt(const QString& mount) {
  int count = 0;
  for (const MountTableEntry& entry : readMountTable()) count += entry.mountPoint == QDir::cleanPath(mount);
  return count;
}

// A run killed while it attached leaves its fuse2fs starting: unseen in the
// mount table, it mounts the image a moment later. The next run's attach of
// the same image used to mount it at once as well, two daemons writing one
// image, and the image was refused ("Please run e2fsck") after both let go:
// once in about two dozen restarts on a busy machine. The attach waits for the
// image's lock, which a fuse2fs it started holds, and detaches what the
// killed run's fuse2fs mounted at its mount point.
TEST_F(VolumeStoreTest, AnAttachWhileAKilledRunsAttachOfTheImageGoesOnWaitsForItAndMountsItOnce) {
  WorkspaceVolumeTool& tool = WorkspaceVolumeTool::system();
  const auto [image, mount] = freshImage();
  ASSERT_FALSE(image.isEmpty());
  // The killed run's lock, as its fuse2fs inherited it.
  const int held = ::open(QFile::encodeName(image).constData(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  std::atomic<bool> attached{false};
  QString attachError;
  std::thread next([&] {
    try {
      tool.attach(image, mount);
    } catch (const std::exception& error) {
      attachError = QString::fromUtf8(error.what());
    }
    attached = true;
  });
  // While the killed run's fuse2fs still starts, nothing is mounted.
  ::usleep(300000);
  EXPECT_EQ(mountsAt(mount), 0);
  // It mounts the image, and the run that started it is gone.
  runVolumeProgram("/usr/bin/fuse2fs", {"-o", "rw,default_permissions,nosuid,nodev", image, mount},
                   std::chrono::seconds(45), held);
  ::close(held);
  next.join();
  EXPECT_TRUE(attached);
  EXPECT_EQ(attachError.toStdString(), "");
  EXPECT_EQ(mountsAt(mount), 1);
  const std::vector<int> daemons = support::volumeDaemons(mount);
  EXPECT_EQ(daemons.size(), 1u);
  for (const int daemon : daemons) ::close(daemon);
  writeFile(mount + "/kept.txt", "kept\n");
  tool.detach(mount);
  EXPECT_EQ(mountsAt(mount), 0);
  // One writer: the image is whole.
  const VolumeProgramRun check = runVolumeProgramToItsEnd("/sbin/e2fsck", {"-f", "-n", image});
  EXPECT_TRUE(check.succeeded()) << check.output.toStdString() << check.errors.toStdString();
  tool.attach(image, mount);
  EXPECT_EQ(readFile(mount + "/kept.txt"), QByteArray("kept\n"));
  tool.detach(mount);
}

// fuse2fs keeps no journal: a machine that went down while a daemon wrote
// the image back leaves an image it refuses until e2fsck has checked it. The
// attach checks and repairs it once, as fuse2fs asks; an image beyond repair
// fails in e2fsck's words.
TEST_F(VolumeStoreTest, AnImageFuse2fsRefusesUntilCheckedIsRepairedOnceAndAttached) {
  WorkspaceVolumeTool& tool = WorkspaceVolumeTool::system();
  struct Row {
    const char* name;
    std::function<void(const QString& image)> damage;
    const char* failure;  // nullptr: attached, its file kept
  };
  const Row rows[] = {
      {"marked as having errors",
       [](const QString& image) { runVolumeProgram("/sbin/debugfs", {"-w", "-R", "ssv state 2", image}); }, nullptr},
      {"its superblock torn (the label written, not its checksum)",
       [](const QString& image) {
         QFile file(image);
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         ASSERT_TRUE(file.seek(1024 + 120));
         ASSERT_EQ(file.write("X"), 1);
       },
       nullptr},
      {"beyond repair (no file system left)",
       [](const QString& image) {
         QFile file(image);
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         ASSERT_TRUE(file.resize(0));
         ASSERT_TRUE(file.resize(WorkspaceVolumeTool::imageBytes));
       },
       "The local workspace could not be prepared. Your original folder was not changed. e2fsck could not repair "
       "the volume image: \u201C/sbin/e2fsck: Bad magic number in super-block while trying to open "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [image, mount] = freshImage();
    ASSERT_FALSE(image.isEmpty());
    tool.attach(image, mount);
    writeFile(mount + "/kept.txt", "kept\n");
    tool.detach(mount);
    row.damage(image);
    // fuse2fs itself refuses it and asks for e2fsck.
    const VolumeProgramRun refused = runVolumeProgramToItsEnd("/usr/bin/fuse2fs", {"-o", "rw", image, mount});
    if (refused.succeeded()) tool.detach(mount);
    ASSERT_FALSE(refused.succeeded());
    ASSERT_TRUE(refused.said().contains("e2fsck")) << refused.said().toStdString();

    const QString text = failure([&] { tool.attach(image, mount); });
    if (!row.failure) {
      EXPECT_EQ(text.toStdString(), "");
      EXPECT_EQ(readFile(mount + "/kept.txt"), QByteArray("kept\n"));
      tool.detach(mount);
    } else {
      EXPECT_TRUE(text.startsWith(QString::fromUtf8(row.failure))) << text.toStdString();
      EXPECT_EQ(mountsAt(mount), 0);
    }
  }
}

// After a kill of the application, the helpers it started stop what they ran
// only after a grace of half a second; a restart right away found the volume
// they left attached still busy (their working directories inside it) and
// failed to prepare the workspace. It waits for them now.
TEST_F(VolumeStoreTest, AVolumeLeftBusyByAKilledRunsHelpersIsAttachedAgainOnceTheyEnd) {
  auto isolation = WorkspaceVolumeStore(account_).prepare(project_);
  const QString workspace = isolation->workspace();
  isolation.reset();
  forgetIsolations();
  // A helper of the killed run, inside the volume for another 700 ms.
  QProcess helper;
  helper.setWorkingDirectory(workspace);
  helper.start("/bin/sleep", {"0.7"});
  ASSERT_TRUE(helper.waitForStarted());
  std::shared_ptr<WorkspaceIsolation> reopened;
  EXPECT_EQ(failure([&] { reopened = WorkspaceVolumeStore(account_).prepare(project_); }).toStdString(), "");
  EXPECT_TRUE(helper.waitForFinished(5000));
  ASSERT_TRUE(reopened);
  EXPECT_NO_THROW(reopened->validate());
  EXPECT_EQ(reopened->workspace(), workspace);
  EXPECT_EQ(readFile(workspace + "/build.sh"), QByteArray("#!/bin/sh\n"));
}

TEST_F(VolumeStoreTest, ARootModeChangedByACommandIsResetOnTheNextAttach) {
  // An approved command may run `chmod 755 .` (nothing can forbid chmod to
  // it); the image keeps the mode across detaches and restarts.
  struct Row {
    const char* name;
    mode_t mode;
    const char* acl;        // access ACL set on the root, or none
    const char* defaults;   // default ACL set on the root, or none
  };
  const Row rows[] = {
      {"opened up to 0755", 0755, nullptr, nullptr},
      {"closed down to 0000", 0000, nullptr, nullptr},
      {"with an ACL entry for another user", 0700, "u::rwx,u:4321:rwx,g::---,m::rwx,o::---",
       "u::rwx,u:4321:rwx,g::---,m::rwx,o::---"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString project = support::makePrivateDirectory("project");
    writeFile(project + "/notes.txt", "kept\n");
    WorkspaceVolumeStore store(account_);
    auto isolation = store.prepare(project);
    const QString workspace = isolation->workspace();
    const QByteArray root = QFile::encodeName(workspace);
    if (row.acl) {
      acl_t access = acl_from_text(row.acl);
      ASSERT_NE(access, nullptr);
      ASSERT_EQ(acl_set_file(root.constData(), ACL_TYPE_ACCESS, access), 0) << std::strerror(errno);
      acl_free(access);
      acl_t inherited = acl_from_text(row.defaults);
      ASSERT_EQ(acl_set_file(root.constData(), ACL_TYPE_DEFAULT, inherited), 0) << std::strerror(errno);
      acl_free(inherited);
    }
    ASSERT_EQ(::chmod(root.constData(), row.mode), 0);
    EXPECT_EQ(failure([&] { isolation->validate(); }), unavailable);

    // Reconnected in this run, and attached again after a restart.
    isolation.reset();
    auto again = store.prepare(project);
    EXPECT_NO_THROW(again->validate());
    again.reset();
    forgetIsolations();
    auto reopened = WorkspaceVolumeStore(account_).prepare(project);
    EXPECT_NO_THROW(reopened->validate());
    struct stat st {};
    ASSERT_EQ(::stat(root.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(acl_extended_file(root.constData()), 0);
    EXPECT_EQ(readFile(workspace + "/notes.txt"), QByteArray("kept\n"));
    EXPECT_NO_THROW(reopened->commandLease()->release());
    reopened.reset();
    support::detachTestVolumes();
    forgetIsolations();
  }
}

// The volume's daemon died (killed, crashed, out of memory): its mount is
// left without anyone to answer. A preparation attaches the image again.
TEST_F(VolumeStoreTest, AVolumeWhoseDaemonIsGoneIsAttachedAgain) {
  WorkspaceVolumeStore store(account_);
  auto isolation = store.prepare(project_);
  const QString workspace = isolation->workspace();
  const QString id = isolation->proof().id;
  std::vector<int> daemons = support::volumeDaemons(workspace);
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_TRUE(support::signalProcess(daemons.front(), SIGKILL));
  EXPECT_TRUE(support::processEnded(daemons.front(), 10000));
  ::close(daemons.front());
  struct stat st {};
  EXPECT_NE(::stat(QFile::encodeName(workspace).constData(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);
  // The agent's settings still name an existing workspace folder: the
  // connection goes on to prepare it.
  const AgentConfiguration settings{"https://models.example.com/v1", "model-a", workspace};
  EXPECT_EQ(failure([&] { settings.validate(); }), QString());

  for (const QString& source : {project_, workspace}) {
    SCOPED_TRACE(source.toStdString());
    std::shared_ptr<WorkspaceIsolation> again;
    EXPECT_EQ(failure([&] { again = WorkspaceVolumeStore(account_).prepare(source); }), QString()) << lastFound.toStdString();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->proof().id, id);
    EXPECT_NO_THROW(again->validate());
    EXPECT_EQ(readFile(workspace + "/src/main.c"), QByteArray("int main(void) { return 0; }\n"));
    EXPECT_EQ(WorkspaceIsolation::require(workspace), again);
    if (source == project_) {
      std::vector<int> now = support::volumeDaemons(workspace);
      ASSERT_EQ(now.size(), 1u);
      support::signalProcess(now.front(), SIGKILL);
      support::processEnded(now.front(), 10000);
      ::close(now.front());
    }
  }
  EXPECT_EQ(store.records().size(), 1);
}

// A quit lets go of the volume without waiting for it: nothing stays
// mounted, the daemon ends by itself once nothing uses the volume (or is
// ended by its watchdog when it does not), what was written is in the image,
// and the next start attaches it at once. A start that meets a daemon still
// holding the image with nothing mounted (a hung one, before its watchdog)
// ends it rather than waiting for good.
TEST_F(VolumeStoreTest, AtQuitTheVolumeIsDetachedAndItsDaemonEndsByItself) {
  struct Row {
    const char* name;
    bool stuck;         // the daemon stopped, as one that never ends after its detach
    bool startAtOnce;   // the next start comes before the watchdog's limit
  };
  for (const Row& row : {Row{"a daemon that ends", false, false}, Row{"a stuck daemon, its watchdog", true, false},
                         Row{"a stuck daemon, a start right away", true, true}}) {
    SCOPED_TRACE(row.name);
    auto isolation = WorkspaceVolumeStore(account_).prepare(project_);
    const QString workspace = isolation->workspace();
    writeFile(workspace + "/written-before-the-quit.txt", "kept\n");
    std::vector<int> daemons = support::volumeDaemons(workspace);
    ASSERT_EQ(daemons.size(), 1u);
    if (row.stuck) ASSERT_TRUE(support::signalProcess(daemons.front(), SIGSTOP));
    // What this process still holds of the volume goes with the quit.
    isolation.reset();
    const auto limit = row.startAtOnce ? std::chrono::milliseconds(120000) : std::chrono::milliseconds(6000);
    WorkspaceVolumeStore::releaseAtQuit(nullptr, limit);
    EXPECT_FALSE(WorkspaceVolumeStore::isMounted(workspace));
    EXPECT_EQ(WorkspaceIsolation::registered(workspace), nullptr);
    if (!row.startAtOnce) {
      EXPECT_TRUE(support::processEnded(daemons.front(), 60000)) << "the daemon outlived its watchdog";
    }
    std::shared_ptr<WorkspaceIsolation> again;
    EXPECT_EQ(failure([&] { again = WorkspaceVolumeStore(account_).prepare(project_); }), QString())
        << lastFound.toStdString();
    ASSERT_TRUE(again);
    EXPECT_TRUE(support::processEnded(daemons.front(), 0));
    ::close(daemons.front());
    EXPECT_EQ(readFile(workspace + "/written-before-the-quit.txt"), QByteArray("kept\n"));
    EXPECT_EQ(support::volumeDaemons(workspace).size(), 1u);
    again.reset();
    forgetIsolations();
    support::detachTestVolumes();
  }
}

// At the program's start nothing is registered yet: a recorded volume whose
// daemon does not answer is attached again for the account that found it.
TEST_F(VolumeStoreTest, AnUnansweringVolumeNothingRegisteredIsAttachedAgainForTheAccount) {
  WorkspaceVolumeStore store(account_);
  const QString workspace = store.prepare(project_)->workspace();
  forgetIsolations();  // as after a restart of the program
  support::StoppedVolumeDaemon stopped(workspace);
  ASSERT_TRUE(stopped.stopped());
  WorkspaceVolumeStore::reattachUnanswering(workspace, nullptr, account_);
  // The stopped daemon is ended and the volume attached afresh.
  EXPECT_TRUE(stopped.ended(20000));
  ASSERT_TRUE(waitUntil([&] { return WorkspaceIsolation::registered(workspace) != nullptr; }));
  const std::shared_ptr<WorkspaceIsolation> again = WorkspaceIsolation::registered(workspace);
  EXPECT_NO_THROW(again->validate());
  EXPECT_EQ(readFile(workspace + "/src/main.c"), QByteArray("int main(void) { return 0; }\n"));
  EXPECT_EQ(store.records().size(), 1);
}

// Before an execution first uses the volume, whatever happened to it since
// the last one is mended: a root a command closed, a daemon that died, and,
// at the program's start, a volume nothing registered yet.
TEST_F(VolumeStoreTest, AVolumeIsMadeReadyBeforeAnExecutionUsesIt) {
  struct Row {
    const char* name;
    std::function<void(const QString& workspace)> damage;
    bool attachedAgain;
  };
  const Row rows[] = {
      {"healthy", [](const QString&) {}, false},
      {"its root closed by a command",
       [](const QString& workspace) { ASSERT_EQ(::chmod(QFile::encodeName(workspace).constData(), 0), 0); }, false},
      {"its daemon killed",
       [](const QString& workspace) {
         std::vector<int> daemons = support::volumeDaemons(workspace);
         ASSERT_EQ(daemons.size(), 1u);
         ASSERT_TRUE(support::signalProcess(daemons.front(), SIGKILL));
         EXPECT_TRUE(support::processEnded(daemons.front(), 10000));
         ::close(daemons.front());
       },
       true},
      {"nothing registered yet", [](const QString&) { forgetIsolations(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<WorkspaceIsolation> isolation = WorkspaceVolumeStore(account_).prepare(project_);
    const QString workspace = isolation->workspace();
    const std::weak_ptr<WorkspaceIsolation> before = isolation;
    isolation.reset();
    row.damage(workspace);
    EXPECT_EQ(failure([&] { WorkspaceVolumeStore::readyForUse(workspace, account_); }), QString());
    const std::shared_ptr<WorkspaceIsolation> after = WorkspaceIsolation::require(workspace, account_);
    EXPECT_EQ(after != before.lock(), row.attachedAgain);
    EXPECT_NO_THROW(after->validate());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(workspace).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(workspace + "/src/main.c"), QByteArray("int main(void) { return 0; }\n"));
  }
  // A folder that is none of the account's volumes is left as it is.
  const QString plain = support::makePrivateDirectory("plain");
  EXPECT_EQ(failure([&] { WorkspaceVolumeStore::readyForUse(plain, account_); }), QString());
  EXPECT_EQ(WorkspaceVolumeStore(account_).records().size(), 1);
}

// An account keeps one volume attached: the one it prepared last.
TEST_F(VolumeStoreTest, PreparingAnotherFolderDetachesTheAccountsOtherVolume) {
  WorkspaceVolumeStore store(account_);
  const QString first = store.prepare(project_)->workspace();
  const QString other = support::makePrivateDirectory("other");
  writeFile(other + "/notes.txt", "other\n");
  const QString second = store.prepare(other)->workspace();
  EXPECT_NE(first, second);
  EXPECT_TRUE(WorkspaceVolumeStore::isMounted(second));
  EXPECT_FALSE(WorkspaceVolumeStore::isMounted(first));
  // Chosen again, the first is attached again and the second let go.
  auto back = store.prepare(project_);
  EXPECT_EQ(back->workspace(), first);
  EXPECT_NO_THROW(back->validate());
  EXPECT_FALSE(WorkspaceVolumeStore::isMounted(second));
  EXPECT_EQ(store.records().size(), 2);
}
