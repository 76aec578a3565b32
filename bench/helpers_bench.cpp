// Start-up cost of the helper programs and of one workspace volume proof.
// Starting `true` bare, through fencerun and through the command launcher
// (on a real fuse2fs volume, as root) is timed; each helper's row carries
// "x_bare", its time as a multiple of the bare start. The proof rows carry
// "of_10ms", one proof's share of the launcher's 10 ms re-proof period, for
// the statmount path and for the /proc/self/mountinfo fallback.
// Run: build/bin/helpers_bench
#include "command-launcher/volume_proof.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Programs are spawned with `start`, waited for with `finish`, and timed by a steady clock around
// the whole benchmark loop. The launcher and proof benchmarks share one mounted volume, built on
// first use by `volume()` and taken down when the process exits. If its set-up fails, the reason
// stays in `error` and those benchmarks skip themselves. Ratios are worked out after the loop, so
// measuring the bare start never falls inside another row's time.
extern char** environ;

namespace {

using namespace sylvarin::volume_proof;
using Clock = std::chrono::steady_clock;

// One identity used three times: mke2fs writes it into the image, `record` parses it for the
// proof, and the launcher gets it as an argument. The three must agree.
constexpr const char* kUuid = "0f6b2d9e-3c41-4a8e-9b7d-5e2a1c3f4d6b";

// Spawns `words[0]` by its path, with no PATH search, and returns the child's pid, or -1 if the
// spawn failed. The argument array points into `words`, which therefore has to outlive the call.
pid_t start(const std::vector<std::string>& words, int in = -1) {
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 0 stays open across the exec even when `in` itself is close-on-exec, so
  // the child finds it as its standard input.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Returns the raw wait status, which needs the WIF macros to read. A wait broken off by a signal
// is taken up again, so the child is reaped before the next round starts.
int finish(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

bool runQuietly(const std::vector<std::string>& words) {
  const int status = finish(start(words));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mean of 200 bare starts, measured on the first call and kept, so all rows of a run divide by the
// same number.
double bareStartSeconds() {
  static const double seconds = [] {
    constexpr int rounds = 200;
    const auto begin = Clock::now();
    for (int i = 0; i < rounds; ++i) finish(start({"/bin/true"}));
    return std::chrono::duration<double>(Clock::now() - begin).count() / rounds;
  }();
  return seconds;
}

// One fuse2fs volume for the whole run.
struct Volume {
  std::string dir, image, mount;
  int root = -1, covered = -1;
  struct stat coveredInfo {};
  std::string error;

  Volume() {
    char pattern[] = "/tmp/sylvarin-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = pattern;
    image = dir + "/workspace.img";
    mount = dir + "/mount";
    // O_EXCL refuses an existing file. The ftruncate below gives the image its size, 128 MiB,
    // without writing the blocks.
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 134217728) != 0) {
      error = "cannot create the image";
      return;
    }
    close(fd);
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !runQuietly({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-U", kUuid, image})) {
      error = "no fuse or no mke2fs";
      return;
    }
    mkdir(mount.c_str(), 0700);
    // Has to be opened before the mount: afterwards the same path leads to the volume's root, and
    // the directory beneath is reachable only through this descriptor. Its device and inode are
    // noted now for the proof to compare.
    covered = open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    fstat(covered, &coveredInfo);
    fchmod(covered, 0);
    if (!runQuietly({"/usr/bin/fuse2fs", "-o", "rw,default_permissions,nosuid,nodev", image, mount})) {
      error = "fuse2fs failed";
      return;
    }
    // The same path as `covered`, but opened after the mount, so this descriptor is on the volume
    // itself.
    root = open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    fchmod(root, 0700);
  }
  // Undoes the set-up from the inside out: the volume is unmounted before its mount point is
  // removed, and the outer directory goes last because rmdir takes only an empty one. An empty
  // `dir` means that nothing was made.
  ~Volume() {
    if (root >= 0) close(root);
    if (!dir.empty()) {
      runQuietly({"/usr/bin/fusermount3", "-u", "-z", mount});
      if (covered >= 0) close(covered);
      unlink(image.c_str());
      unlink((dir + "/status.json").c_str());
      rmdir(mount.c_str());
      rmdir(dir.c_str());
    }
  }
  VolumeRecord record() const {
    VolumeRecord r;
    r.rootDescriptor = root;
    r.coveredDescriptor = covered;
    r.workspacePath = mount.c_str();
    parse_uuid(kUuid, r.uuid);
    r.capacity = 2147483648;
    r.coveredDevice = coveredInfo.st_dev;
    r.coveredInode = coveredInfo.st_ino;
    return r;
  }
};

// Built at the first call, so a run filtered down to the plain starts mounts nothing.
Volume& volume() {
  static Volume v;
  return v;
}

// For example, 1,000 iterations in 2 s make 2 ms per start; against a bare start of 0.5 ms, x_bare
// is 4.
void reportRatio(benchmark::State& state, double seconds) {
  state.counters["x_bare"] = seconds / static_cast<double>(state.iterations()) / bareStartSeconds();
}

void BM_StartTrueBare(benchmark::State& state) {
  const auto begin = Clock::now();
  for (auto _ : state) finish(start({"/bin/true"}));
  reportRatio(state, std::chrono::duration<double>(Clock::now() - begin).count());
}

void BM_StartTrueThroughFencerun(benchmark::State& state) {
  const auto begin = Clock::now();
  for (auto _ : state) finish(start({SYLVARIN_FENCERUN_PATH, "--ro", "/", "--", "/bin/true"}));
  reportRatio(state, std::chrono::duration<double>(Clock::now() - begin).count());
}

void BM_StartTrueThroughCommandLauncher(benchmark::State& state) {
  Volume& v = volume();
  if (!v.error.empty()) {
    state.SkipWithError(v.error.c_str());
    return;
  }
  const std::string status = v.dir + "/status.json";
  const std::string self = std::to_string(getpid());
  const std::vector<std::string> words{SYLVARIN_COMMAND_LAUNCHER_PATH,
                                       "--owner-pid", self,
                                       "--status-file", status,
                                       "--workspace", v.mount,
                                       "--uuid", kUuid,
                                       "--capacity", "2147483648",
                                       "--covered-dev", std::to_string(v.coveredInfo.st_dev),
                                       "--covered-ino", std::to_string(v.coveredInfo.st_ino),
                                       "--", "/bin/true"};
  const auto begin = Clock::now();
  for (auto _ : state) {
    // Every round starts without the status file of the one before.
    unlink(status.c_str());
    const int input = volume_hand_over(v.root, v.covered);
    const pid_t pid = start(words, input);
    // The child has its own copy by now. Without this close, the bench would keep one more open
    // descriptor per iteration.
    close(input);
    finish(pid);
  }
  reportRatio(state, std::chrono::duration<double>(Clock::now() - begin).count());
}

void proofBenchmark(benchmark::State& state, const VolumeProbe& probe) {
  Volume& v = volume();
  if (!v.error.empty()) {
    state.SkipWithError(v.error.c_str());
    return;
  }
  auto scratch = std::make_unique<VolumeScratch>();
  const VolumeRecord record = v.record();
  // Proves the volume once, untimed, so that a failing check is not reported as the cost of a
  // valid one.
  if (volume_check(record, *scratch, probe) != VolumeCheck::valid) {
    state.SkipWithError("the bench volume does not pass the proof");
    return;
  }
  const auto begin = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(volume_check(record, *scratch, probe));
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // A proof of 0.5 ms gives 0.05, that is, 5% of the period.
  state.counters["of_10ms"] = seconds / static_cast<double>(state.iterations()) / 0.010;
}

void BM_VolumeProofStatmount(benchmark::State& state) { proofBenchmark(state, systemVolumeProbe()); }

void BM_VolumeProofMountinfo(benchmark::State& state) {
  VolumeProbe probe = systemVolumeProbe();
  // Only the mount lookup is swapped; the rest of the probe stays as in the statmount row, so the
  // two rows differ by that step alone.
  probe.mountEntry = read_mount_entry_mountinfo;
  proofBenchmark(state, probe);
}

}  // namespace

BENCHMARK(BM_StartTrueBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartTrueThroughFencerun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartTrueThroughCommandLauncher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeProofStatmount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeProofMountinfo)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
