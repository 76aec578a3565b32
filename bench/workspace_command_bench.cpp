// End-to-end cost of one workspace command — policy, receipt files, command
// launcher with its volume proof, sandbox, result — for `true`, and the
// capture of 1 MiB of output. Needs root and /dev/fuse (a real volume is
// made in a temporary home and detached at the end).
//   build/bin/workspace_command_bench
#include "cloud/account_directory.h"
#include "platform/private_directory.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_admission.h"
#include "workspace/native_workspace_command.h"
#include "workspace/workspace_volume_store.h"
#include "workspace/workspace_volume_tool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>

using namespace sylvarin;

namespace {

// Both are set in main after the library is initialised and before the benchmarks run, because a
// registered benchmark function receives only its State and has no other way to reach them.
std::shared_ptr<WorkspaceIsolation> isolation;
QString account;

// The admission is made once, outside the timed loop. The id, the policy and the command object
// are made anew inside it, so their cost is part of each measured iteration.
void runCommand(benchmark::State& state, const QString& program, const QStringList& arguments) {
  const auto admission = VezivudAdmission::make();
  qint64 captured = 0;
  for (auto _ : state) {
    // A fresh id goes into both the policy's path inside the workspace and the artifact path,
    // which keeps iterations from sharing either.
    const QString id = randomUuidString();
    const WorkspaceCommandPolicy policy(isolation->workspace(), isolation->workspace() + "/.sylvarin-command-" + id,
                                        "/usr/bin/python3", {}, {});
    NativeWorkspaceCommand command;
    const NativeCommandResult result =
        runSync(command.run(id, program, arguments, policy, QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH),
                            account + "/WorkspaceRuns/bench/artifact/command-" + id, admission, 60,
                            NativeWorkspaceCommand::maximumCapture),
                std::chrono::seconds(120));
    captured += result.stdoutBytes.size();
    // Reaching the output limit counts as a completed run too; any other reason marks the
    // benchmark as failed.
    if (result.reason != "exited" && result.reason != "output_limit") state.SkipWithError("the command failed");
  }
  // The total covers all iterations: 10 runs that each capture 1048576 bytes give 10485760, which
  // the library divides by the measured time.
  state.SetBytesProcessed(captured);
}

void BM_TrueAsWorkspaceCommand(benchmark::State& state) { runCommand(state, "/usr/bin/true", {}); }

void BM_CaptureOneMebibyte(benchmark::State& state) {
  runCommand(state, "/usr/bin/python3",
             {"-c", "import sys; sys.stdout.buffer.write(b'x' * 1048576)"});
}

}  // namespace

BENCHMARK(BM_TrueAsWorkspaceCommand)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CaptureOneMebibyte)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  if (::getuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "workspace_command_bench needs root and /dev/fuse.\n");
    return 0;
  }
  // mkdtemp replaces the X's in this buffer, so home holds the real directory name from here on.
  QByteArray home = QDir::tempPath().toLocal8Bit() + "/sylvarin-bench-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) return 1;
  // Set before the account directory is looked up, so that paths taken from these variables fall
  // inside the temporary home.
  qputenv("HOME", home);
  qputenv("XDG_DATA_HOME", home + "/data");
  qputenv("XDG_CACHE_HOME", home + "/cache");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  account = AgentRuntime::accountDirectory("bench");
  const QString project = QFile::decodeName(home) + "/project";
  makePrivateDirectories(project);
  isolation = WorkspaceVolumeStore(account).prepare(project);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The path is copied first because isolation is null after the reset. The unmount must come
  // before the recursive removal, which would otherwise descend into the mounted volume.
  const QString mount = isolation->workspace();
  isolation.reset();
  WorkspaceIsolation::unregisterAllForTesting();
  QProcess::execute("/usr/bin/fusermount3", {"-u", mount});
  QDir(QFile::decodeName(home)).removeRecursively();
  return 0;
}
