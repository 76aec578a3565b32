// The cost of confinement on a command's start: /usr/bin/true started bare
// against the same start through sylvarin-sandbox under the application's
// profile, and the ratio of the two. Run: build/bin/sandbox_start_bench
#include "workspace/workspace_command_policy.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Each sample is one spawn and the wait for its exit, made by the same helper for both cases, so
// the difference between them is what the sandbox program adds. The reporter picks the two times
// out of the finished runs and prints their ratio last. A failed start or a nonzero exit aborts
// the whole program, so no failed command is timed.
extern char** environ;

namespace {

void startAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null; the other pointers borrow from argv,
  // which outlives the call.
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

std::string profile() {
  // Built on the first call only, so one workspace folder serves every later call.
  static const std::string text = [] {
    QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/sylvarin-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const QString workspace = QFile::decodeName(pattern);
    const sylvarin::WorkspaceCommandPolicy policy(workspace, workspace + QStringLiteral("/tmp"),
                                                  QStringLiteral("/usr/bin/true"), {}, {});
    return policy.profile(false).toStdString();
  }();
  return text;
}

void BM_BareStart(benchmark::State& state) {
  for (auto _ : state) startAndWait({"/usr/bin/true"});
}

void BM_SandboxStart(benchmark::State& state) {
  // Prepared before the loop, so building the profile is not timed.
  const std::vector<std::string> argv = {SYLVARIN_SANDBOX_PATH, "-p", profile(), "/usr/bin/true"};
  for (auto _ : state) startAndWait(argv);
}

}  // namespace

BENCHMARK(BM_BareStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxStart)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the confined start as a multiple of the bare one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips aggregate rows such as means; with repetitions the last one reported stays.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      (run.benchmark_name().rfind("BM_SandboxStart", 0) == 0 ? confined_ : bare_) = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Needs both times, so a filter that leaves one out prints no ratio.
    if (bare_ > 0 && confined_ > 0) std::printf("sandbox start / bare start: %.2f\n", confined_ / bare_);
  }

 private:
  double bare_ = 0;
  double confined_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
