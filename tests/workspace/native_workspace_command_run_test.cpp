#include "workspace/native_workspace_command.h"
#include "support/setup_writes.h"

#include "cloud/account_directory.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "support/temporary_home.h"
#include "workspace/volume_test_support.h"
#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "workspace/workspace_volume_store.h"
#include "workspace/workspace_volume_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>
#include <thread>

using namespace sylvarin;
namespace support = sylvarin::testing;
using sylvarin::testing::writeFile;
using namespace std::chrono_literals;

namespace {

const QString launcherPath = QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH);
const QString python = QStringLiteral("/usr/bin/python3");

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Polls until `path` exists; false after a long bound (a failure guard, not
// a measurement).
bool waitForFile(const QString& path) {
  for (int i = 0; i < 2000; ++i) {
    if (QFile::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

QJsonObject readJson(const QString& path) { return QJsonDocument::fromJson(readFile(path)).object(); }

// Writes `path` until the volume has no block left: big pieces, then
// smaller ones, each until the volume refuses.
void fillUp(const QString& path) {
  QFile fill(path);
  ASSERT_TRUE(fill.open(QIODevice::Append));
  for (const qint64 size : {qint64(1) << 20, qint64(4096), qint64(512)}) {
    const QByteArray chunk(size, 'x');
    while (fill.write(chunk) == size && fill.flush()) {
    }
    fill.unsetError();
  }
}

// Until the runs so far have given their temporary folders back (they do so
// on a worker once they have ended); false after a long bound.
bool temporaryFoldersReturned(const QString& workspace) {
  for (int i = 0; i < 2000; ++i) {
    if (QDir(workspace).entryList({".sylvarin-command-*"}, QDir::Dirs | QDir::Hidden).isEmpty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void writeScript(const QString& path, const QByteArray& body) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("#!/bin/sh\numask 077\n" + body + "\n");
  file.close();
  ::chmod(QFile::encodeName(path).constData(), 0700);
}

// A stand-in for the command launcher: a script that does what `body` says.
// Beside it lies "sleeper", which sleeps 31 s as its own process and first
// records that process's id in "sleeper.pid" (see keepSleeper()).
QString stubLauncher(const QString& body) {
  const QString folder = support::makePrivateDirectory("stub");
  writeScript(folder + "/sleeper", "echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\nexec sleep 31");
  const QString path = folder + "/launcher";
  writeScript(path, body.toUtf8());
  return path;
}

// One account with a prepared workspace volume; every test runs commands in it.
class CommandRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::canRunCommands()) GTEST_SKIP() << "the real chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
    account_ = AgentRuntime::accountDirectory(QStringLiteral("runs-%1").arg(++counter_));
    const QString project = support::makePrivateDirectory("project");
    QFile file(project + "/data.txt");
    file.open(QIODevice::WriteOnly);
    file.write("workspace data\n");
    file.close();
    isolation_ = support::SetupWrites::around([&] { return WorkspaceVolumeStore(account_).prepare(project); });
    admission_ = VezivudAdmission::make();
  }
  void TearDown() override {
    // Stub launchers leave sleepers behind on purpose; exactly those end.
    for (const int sleeper : sleepers_) {
      ::syscall(SYS_pidfd_send_signal, sleeper, SIGKILL, nullptr, 0);
      ::close(sleeper);
    }
    isolation_.reset();
    support::detachTestVolumes();
  }

  WorkspaceCommandPolicy policy(const QString& id) const {
    return WorkspaceCommandPolicy(isolation_->workspace(), isolation_->workspace() + "/.sylvarin-command-" + id,
                                  python, {}, {});
  }
  QString receipt(const QString& id) const { return account_ + "/WorkspaceRuns/exec/artifact/command-" + id; }

  NativeCommandResult run(NativeWorkspaceCommand& command, const QString& id, const QStringList& arguments,
                          double timeout = 30, const QString& launcher = launcherPath) {
    return runSync(command.run(id, python, arguments, policy(id), launcher, receipt(id), admission_, timeout,
                               NativeWorkspaceCommand::maximumCapture),
                   60s);
  }
  // Runs `code`, whatever its outcome: the launcher proves the volume while a
  // command runs too, and may stop one that changed the root under it.
  void changedBy(const QString& code) { script(code); }
  NativeCommandResult script(const QString& code, double timeout = 30) {
    NativeWorkspaceCommand command;
    return run(command, randomUuidString(), {"-c", code}, timeout);
  }

  // Holds on to the sleeper the stub `launcher` started: a process descriptor
  // names exactly that process, whatever becomes of its id later.
  void keepSleeper(const QString& launcher) {
    const QString record = QFileInfo(launcher).absolutePath() + "/sleeper.pid";
    ASSERT_TRUE(waitForFile(record)) << "the stub started no sleeper";
    const pid_t pid = readFile(record).trimmed().toInt();
    ASSERT_GT(pid, 1);
    const int descriptor = int(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(descriptor, 0) << "the sleeper is gone already";
    sleepers_.push_back(descriptor);
  }

  QString account_;
  std::shared_ptr<WorkspaceIsolation> isolation_;
  std::shared_ptr<VezivudAdmission> admission_;
  std::vector<int> sleepers_;
  static inline int counter_ = 0;
};

}  // namespace

TEST_F(CommandRunTest, AProgramThatExitsLeavesAWholeReceipt) {
  NativeWorkspaceCommand command;
  const QString id = randomUuidString();
  const NativeCommandResult result = run(
      command, id,
      {"-c", "import os,sys; print(open('data.txt').read().strip()); print(os.getcwd()); sys.stderr.write('warn'); "
             "sys.exit(2)"});
  EXPECT_EQ(result.id, id);
  EXPECT_EQ(result.reason, "exited");
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.reviewRequired);
  EXPECT_EQ(result.stdoutBytes, "workspace data\n" + QFile::encodeName(isolation_->workspace()) + "\n");
  EXPECT_EQ(result.stderrBytes, "warn");

  const QString folder = receipt(id);
  EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
            (QStringList{"intent.json", "result.json", "status.json", "stderr.bin", "stdout.bin"}));
  const QJsonObject intent = readJson(folder + "/intent.json");
  EXPECT_EQ(intent.value("phase"), "admitted");
  EXPECT_EQ(intent.value("command_id"), id);
  EXPECT_EQ(intent.value("boot_session"), WorkspaceIsolation::bootSession());
  EXPECT_EQ(intent.value("workspace"), isolation_->workspace());
  EXPECT_EQ(intent.value("timeout_seconds").toDouble(), 30);
  EXPECT_EQ(readJson(folder + "/result.json"), result.metadata());
  EXPECT_EQ(result.metadata().value("complete"), true);
  EXPECT_EQ(readFile(folder + "/stdout.bin"), result.stdoutBytes);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The lease is back: the next command may run.
  EXPECT_EQ(isolation_->activeCommands(), 0);
  // One object runs one command.
  EXPECT_THROW(run(command, randomUuidString(), {"-c", "pass"}), VozaError);
}

TEST_F(CommandRunTest, TheOutputBudgetIsSharedByBothStreams) {
  const NativeCommandResult result = script(
      "import sys; sys.stdout.buffer.write(b'o' * 700000); sys.stdout.flush(); "
      "sys.stderr.buffer.write(b'e' * 400000); sys.stderr.flush()");
  EXPECT_EQ(result.stdoutBytes.size() + result.stderrBytes.size(), 1048576);
  EXPECT_EQ(result.reason, "output_limit");
  EXPECT_TRUE(result.reviewRequired);
  EXPECT_EQ(result.metadata().value("complete"), false);
}

TEST_F(CommandRunTest, StopsAndTheirReasons) {
  const NativeCommandResult timedOut = script("import time; time.sleep(30)", 0.5);
  EXPECT_EQ(timedOut.reason, "timeout");
  EXPECT_TRUE(timedOut.reviewRequired);
  EXPECT_NE(timedOut.signal, 0);

  const NativeCommandResult killed = script("import os,signal; os.kill(os.getpid(), signal.SIGKILL)");
  EXPECT_EQ(killed.reason, "interrupted");
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_TRUE(killed.reviewRequired);

  // The stops below come once the command runs (it leaves a mark in the
  // workspace): one that came before its launch would be a refusal instead.
  const QString mark = isolation_->workspace() + "/running";
  const QString marksAndSleeps = "open('running', 'w').close(); import time; time.sleep(30)";

  // Revoking the execution's admission stops the command.
  {
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&watch, &mark, admission = admission_] {
      if (!QFileInfo::exists(mark)) return;
      watch.stop();
      admission->revoke();
    });
    watch.start(10ms);
    const NativeCommandResult revoked = script(marksAndSleeps);
    EXPECT_EQ(revoked.reason, "stopped");
    EXPECT_TRUE(revoked.reviewRequired);
  }
  admission_ = VezivudAdmission::make();
  ASSERT_TRUE(QFile::remove(mark));

  // cancel() from another thread.
  NativeWorkspaceCommand command;
  std::thread canceller([&command, &mark] {
    for (int tries = 0; tries < 6000 && !QFileInfo::exists(mark); ++tries) std::this_thread::sleep_for(10ms);
    command.cancel("stopped");
  });
  const NativeCommandResult cancelled = run(command, randomUuidString(), {"-c", marksAndSleeps});
  canceller.join();
  EXPECT_EQ(cancelled.reason, "stopped");
}

TEST_F(CommandRunTest, ARevokedAdmissionNeverLaunches) {
  admission_->revoke();
  NativeWorkspaceCommand command;
  const QString id = randomUuidString();
  EXPECT_THROW(run(command, id, {"-c", "pass"}), VezivudMCPError);
  EXPECT_FALSE(QFileInfo::exists(receipt(id) + "/intent.json"));
  EXPECT_EQ(isolation_->activeCommands(), 0);
}

TEST_F(CommandRunTest, ALaunchThatFailsAfterTheIntentRecordsNotLaunched) {
  // An executable file that is no program: the checks pass, the intent is
  // written, and starting it fails.
  const QString folder = support::makePrivateDirectory("broken");
  const QString broken = folder + "/launcher";
  QFile file(broken);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a program");
  file.close();
  ::chmod(QFile::encodeName(broken).constData(), 0700);

  NativeWorkspaceCommand command;
  const QString id = randomUuidString();
  EXPECT_THROW(run(command, id, {"-c", "pass"}, 30, broken), std::exception);
  EXPECT_TRUE(QFileInfo::exists(receipt(id) + "/intent.json"));
  const QJsonObject status = readJson(receipt(id) + "/status.json");
  EXPECT_EQ(status.value("launched"), false);
  EXPECT_EQ(status.value("known"), true);
  EXPECT_EQ(status.value("exit_code"), -1);
  EXPECT_EQ(isolation_->activeCommands(), 0);
}

TEST_F(CommandRunTest, ChecksBeforeAnythingIsCreated) {
  struct Row {
    const char* name;
    QString id;
    QStringList arguments;
    std::function<QString(const QString& id)> receiptFor;
  };
  const QString good = randomUuidString();
  const auto usual = [this](const QString& id) { return receipt(id); };
  const Row rows[] = {
      {"upper-case id", good.toUpper(), {"-c", "pass"}, usual},
      {"id without hyphens", QString(good).remove(u'-'), {"-c", "pass"}, usual},
      {"257 arguments", randomUuidString(), QStringList(257, "x"), usual},
      {"an argument of 65537 bytes", randomUuidString(), {"-c", QString(65537, u'x')}, usual},
      {"an argument with NUL", randomUuidString(), {"-c", QString::fromUtf16(u"a\0b", 3)}, usual},
      {"receipt inside the workspace", randomUuidString(), {"-c", "pass"},
       [this](const QString& id) { return isolation_->workspace() + "/command-" + id; }},
      {"receipt outside protected places", randomUuidString(), {"-c", "pass"},
       [](const QString& id) { return support::makePrivateDirectory("loose") + "/command-" + id; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NativeWorkspaceCommand command;
    const QString folder = row.receiptFor(row.id);
    EXPECT_THROW(runSync(command.run(row.id, python, row.arguments, policy(row.id), launcherPath, folder,
                                     admission_, 30, NativeWorkspaceCommand::maximumCapture)),
                 VozaError);
    EXPECT_FALSE(QFileInfo::exists(folder));
  }
  // Under the account but outside WorkspaceRuns.
  NativeWorkspaceCommand command;
  const QString id = randomUuidString();
  try {
    runSync(command.run(id, python, {"-c", "pass"}, policy(id), launcherPath, account_ + "/Elsewhere/command-" + id,
                        admission_, 30, NativeWorkspaceCommand::maximumCapture));
    ADD_FAILURE() << "expected a refusal";
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.description(), "The local workspace is unavailable. Reconnect it before running commands.");
  }
}

TEST_F(CommandRunTest, ALauncherThatLeavesNoRecord) {
  // It ends with nothing left in its group: the run fails, and the lease is
  // released because nothing of the command can still run.
  {
    NativeWorkspaceCommand command;
    EXPECT_THROW(run(command, randomUuidString(), {"-c", "pass"}, 30, stubLauncher("exit 0")), VozaError);
    EXPECT_EQ(isolation_->activeCommands(), 0);
  }
  // A record that is not a status record.
  {
    NativeWorkspaceCommand command;
    const QString id = randomUuidString();
    const QString stub = stubLauncher(QStringLiteral("printf 'garbage' > \"$4\""));
    EXPECT_THROW(run(command, id, {"-c", "pass"}, 30, stub), VozaError);
    EXPECT_EQ(readFile(receipt(id) + "/status.json"), QByteArray("garbage"));
    EXPECT_FALSE(QFile::exists(receipt(id) + "/result.json"));
  }
  // Something of its group survives it: the lease stays out, and a reconnect
  // says plainly that only a restart clears it.
  {
    NativeWorkspaceCommand command;
    const QString stub = stubLauncher("\"${0%/*}/sleeper\" >/dev/null 2>&1 </dev/null &\nexit 0");
    EXPECT_THROW(run(command, randomUuidString(), {"-c", "pass"}, 30, stub), VozaError);
    keepSleeper(stub);
    EXPECT_EQ(isolation_->activeCommands(), 1);
    EXPECT_THROW(isolation_->commandLease(), SylvarinError);
    try {
      std::lock_guard guard(WorkspaceIsolation::lock());
      WorkspaceIsolation::reconnectableLocked(isolation_->workspace(), isolation_->authorityRoot());
      ADD_FAILURE() << "expected a refusal";
    } catch (const SylvarinError& error) {
      EXPECT_EQ(error.description(), "A previous local command could not be confirmed as stopped. Restart Sylvarin "
                                     "before running more commands.");
    }
  }
}

TEST_F(CommandRunTest, PipesHeldOpenOutsideTheGroupDoNotHangTheRun) {
  // The stub leaves a process in a new session holding its output pipe.
  const QString stub = stubLauncher(
      QStringLiteral("setsid \"${0%/*}/sleeper\" &\nprintf '{\"v\":1,\"child_pid\":1,\"known\":true,\"exit_code\":0,"
                     "\"signal\":0,\"interrupted\":false}\\n' > \"$4\"\nexit 0"));
  NativeWorkspaceCommand command;
  const NativeCommandResult result = run(command, randomUuidString(), {"-c", "pass"}, 30, stub);
  keepSleeper(stub);
  EXPECT_EQ(result.reason, "interrupted");
  EXPECT_TRUE(result.reviewRequired);
}

TEST_F(CommandRunTest, ARootWhoseModeOrAccessListChangedIsPutBackBeforeTheNextCommand) {
  const QString root = isolation_->workspace();
  const QByteArray native = QFile::encodeName(root);
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  const Row rows[] = {
      {"a command's chmod 755 of its workspace", [this] { changedBy("import os; os.chmod('.', 0o755)"); }},
      {"a command's chmod 700 to 0500", [this] { changedBy("import os; os.chmod('.', 0o500)"); }},
      {"mode 0750 set from outside", [&] { ASSERT_EQ(::chmod(native.constData(), 0750), 0); }},
      {"an access list entry for another user",
       [&] {
         acl_t acl = acl_from_text("u::rwx,u:65533:rx,g::---,m::rx,o::---");
         ASSERT_NE(acl, nullptr);
         EXPECT_EQ(acl_set_file(native.constData(), ACL_TYPE_ACCESS, acl), 0) << std::strerror(errno);
         acl_free(acl);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    // The next command of the same run is not refused.
    const NativeCommandResult next = script("import os; print(oct(os.stat('.').st_mode & 0o7777))");
    EXPECT_EQ(next.reason, "exited");
    EXPECT_EQ(next.exitCode, 0);
    EXPECT_EQ(next.stdoutBytes, "0o700\n");
    struct stat st {};
    ASSERT_EQ(::stat(native.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(acl_extended_file(native.constData()), 0);
  }
}

TEST_F(CommandRunTest, AFullVolumeStillTakesTheCommandThatCleansIt) {
  // A command fills the volume to its last block (big writes, then small
  // ones, until the volume refuses).
  const NativeCommandResult filling = script(
      "f = open('fill', 'wb')\n"
      "for size in (1 << 20, 4096, 512):\n"
      "    while True:\n"
      "        try:\n"
      "            f.write(b'x' * size); f.flush()\n"
      "        except OSError:\n"
      "            break\n");
  EXPECT_EQ(filling.reason, "exited");
  const QString workspace = isolation_->workspace();
  // What the filling run gave back is taken too.
  ASSERT_TRUE(temporaryFoldersReturned(workspace));
  fillUp(workspace + "/fill");
  // Nothing fits now, not even a folder.
  const QString probe = workspace + "/probe";
  ASSERT_NE(::mkdir(QFile::encodeName(probe).constData(), 0700), 0);
  ASSERT_EQ(errno, ENOSPC);

  // The command that frees the room starts, and the one after it runs.
  const NativeCommandResult cleaning = script("import os; os.remove('fill')");
  EXPECT_EQ(cleaning.reason, "exited");
  EXPECT_EQ(cleaning.exitCode, 0);
  EXPECT_FALSE(QFileInfo::exists(workspace + "/fill"));
  const NativeCommandResult next = script("open('after', 'w').write('ok')");
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(readFile(workspace + "/after"), "ok");
  // With room again, the spare is back for the next time.
  EXPECT_EQ(QFileInfo(workspace + "/" + NativeWorkspaceCommand::spareFileName).size(),
            NativeWorkspaceCommand::spareFileBytes);
  // Each run gives its (empty) temporary folder back.
  EXPECT_TRUE(temporaryFoldersReturned(workspace));
  EXPECT_EQ(isolation_->activeCommands(), 0);
}

TEST_F(CommandRunTest, AFullVolumeWithoutItsSpareSaysSoInWords) {
  const QString workspace = isolation_->workspace();
  EXPECT_EQ(script("pass").exitCode, 0);  // the first command leaves the spare in place
  const QString spare = workspace + "/" + NativeWorkspaceCommand::spareFileName;
  ASSERT_EQ(QFileInfo(spare).size(), NativeWorkspaceCommand::spareFileBytes);
  ASSERT_TRUE(temporaryFoldersReturned(workspace));
  ASSERT_TRUE(QFile::remove(spare));
  fillUp(workspace + "/fill");
  const QString id = randomUuidString();
  NativeWorkspaceCommand command;
  try {
    run(command, id, {"-c", "pass"});
    ADD_FAILURE() << "expected a refusal";
  } catch (const SylvarinError& error) {
    EXPECT_TRUE(error.description().startsWith("The workspace is full.")) << error.description().toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(receipt(id) + "/intent.json"));
  EXPECT_EQ(isolation_->activeCommands(), 0);
}

TEST_F(CommandRunTest, AVolumeDaemonThatDoesNotAnswerIsReportedAndTheVolumeAttachedAgain) {
  const QString workspace = isolation_->workspace();
  const auto limit = NativeWorkspaceCommand::volumeAnswerLimit;
  NativeWorkspaceCommand::volumeAnswerLimit = 500ms;
  // The policy is the caller's, made while the volume still answers.
  const QString id = randomUuidString();
  const WorkspaceCommandPolicy made = policy(id);
  QString refusal;
  {
    const support::StoppedVolumeDaemon daemon(workspace);
    ASSERT_TRUE(daemon.stopped());
    // The run gives up on the daemon within its bound instead of waiting on
    // it with this thread.
    NativeWorkspaceCommand command;
    try {
      runSync(command.run(id, python, {"-c", "pass"}, made, launcherPath, receipt(id), admission_, 30,
                          NativeWorkspaceCommand::maximumCapture),
              60s);
    } catch (const SylvarinError& error) {
      refusal = error.description();
    }
    NativeWorkspaceCommand::volumeAnswerLimit = limit;
    EXPECT_TRUE(refusal.startsWith("The local workspace is not answering.")) << refusal.toStdString();
    // The stopped daemon is ended and the volume attached again in its place.
    EXPECT_TRUE(daemon.ended(30000));
  }
  std::shared_ptr<WorkspaceIsolation> again;
  for (int i = 0; i < 3000 && !again; ++i) {
    const std::shared_ptr<WorkspaceIsolation> now = WorkspaceIsolation::registered(workspace);
    if (now && now != isolation_) again = now;
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(again) << "the volume was not attached again";
  EXPECT_NO_THROW(again->validate());
  EXPECT_EQ(again->proof().id, isolation_->proof().id);
  EXPECT_FALSE(QFileInfo::exists(receipt(id) + "/intent.json"));
  EXPECT_EQ(script("print(open('data.txt').read().strip())").stdoutBytes, "workspace data\n");
}
