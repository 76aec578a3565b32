// The whole chain a workspace command takes: the command launcher proves a
// real fuse2fs workspace volume, starts sylvarin-sandbox with the policy's
// profile, and the sandbox becomes the program. The launcher's status record
// must name the program's own pid, and the program must be confined.
#include "command-launcher/volume_proof.h"
#include "fuse_volume.h"
#include "process_fixture.h"

#include "workspace/workspace_command_policy.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace sylvarin::testing {
namespace {

// Gives one descriptor that stands for both the volume's root and the directory it covers; the
// test passes it to the launcher as standard input.
int handOver(int root, int covered) { return volume_proof::volume_hand_over(root, covered); }

TEST(SandboxUnderTheLauncher, TheLauncherStartsTheConfinedProgramItself) {
  // With no attributes and flag 1 this call creates no ruleset but returns the Landlock ABI
  // version. A kernel without Landlock returns -1, so it is skipped as well.
  if (::syscall(444, nullptr, 0, 1U) < 3) GTEST_SKIP() << "the kernel offers no Landlock ABI 3 or newer";
  becomeSubreaper();
  const std::string dir = privateDirectory("sandbox-launcher");
  FuseVolume volume(privateDirectory("volume"));
  if (!volume.available()) GTEST_SKIP() << volume.error();

  const QString workspace = QFile::decodeName(volume.mountPoint().c_str());
  ASSERT_EQ(::mkdir((volume.mountPoint() + "/.tmp").c_str(), 0700), 0);
  const QString receipts = QFile::decodeName(dir.c_str());
  // The test's own directory is passed as a denied location, so the script's attempt to write
  // there must fail.
  const WorkspaceCommandPolicy policy(workspace, workspace + QStringLiteral("/.tmp"), QStringLiteral("/usr/bin/python3"),
                                      {receipts}, {});

  // The relative name works only if the program starts in the workspace. Each attempt that raises
  // OSError counts as denied. A fork that succeeded would also show as a second printed line,
  // since both processes would go on to print.
  const std::string script =
      "import os, socket\n"
      "open('inside', 'w').write('x')\n"
      "results = [str(os.getpid())]\n"
      "for name, attempt in [('outside', lambda: open('" + dir + "/outside', 'w')),\n"
      "                      ('socket', lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM)),\n"
      "                      ('fork', os.fork)]:\n"
      "    try:\n"
      "        attempt()\n"
      "        results.append(name + ':escaped')\n"
      "    except OSError:\n"
      "        results.append(name + ':denied')\n"
      "print(' '.join(results))\n";
  const std::string status = dir + "/status.json";
  // The options describe the volume to be proved; what follows the -- is the command to start,
  // with a profile that grants no network.
  const std::vector<std::string> words = {helperProgram("command-launcher"),
                                          "--owner-pid", std::to_string(::getpid()),
                                          "--status-file", status,
                                          "--workspace", volume.mountPoint(),
                                          "--uuid", FuseVolume::kUuid,
                                          "--capacity", "2147483648",
                                          "--covered-dev", std::to_string(volume.coveredDevice()),
                                          "--covered-ino", std::to_string(volume.coveredInode()),
                                          "--",
                                          SYLVARIN_SANDBOX_PATH,
                                          "-p", policy.profile(false).toStdString(),
                                          "/usr/bin/python3", "-c", script};
  const std::string outPath = dir + "/out";
  // The output lies in the denied directory, yet the program can print to it: the file is opened
  // here, and Landlock restricts opening files, not writing to descriptors already open.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  SpawnOptions options;
  options.in = handOver(volume.rootDescriptor(), volume.coveredDescriptor());
  ASSERT_GE(options.in, 0);
  options.out = out;
  const pid_t launcher = spawn(words, options);
  ::close(options.in);
  ::close(out);
  // The wait is for the ending only; how the program fared is read from the status file.
  waitStatus(launcher);

  const std::string printed = readFile(outPath);
  // The script prints its pid first, so the text before the first space is the pid it sees itself.
  const std::string pid = printed.substr(0, printed.find(' '));
  EXPECT_EQ(printed, pid + " outside:denied socket:denied fork:denied\n");
  // The recorded child must be the very pid Python printed. A sandbox that started the program as
  // a further process, instead of becoming it, would give a different number.
  EXPECT_EQ(readFile(status), "{\"v\":1,\"child_pid\":" + pid +
                                  ",\"known\":true,\"exit_code\":0,\"signal\":0,\"interrupted\":false}\n");
  // The permitted write must have reached the volume, or a program denied everything would pass
  // too.
  EXPECT_TRUE(exists(volume.mountPoint() + "/inside"));
  EXPECT_FALSE(exists(dir + "/outside"));
}

}  // namespace
}  // namespace sylvarin::testing
