// The crash-safe private file writer against a bare write + fsync + rename +
// directory fsync of the same bytes, so the cost of its checks shows as the
// ratio of the two times. Run: build/bin/private_json_file_bench
#include "cloud/private_json_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// The static local makes the directory once, on the first call, so both benchmarks and the removal
// in main see the same path.
QString benchDirectory() {
  static const QString path = [] {
    QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/sylvarin-bench-XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::chmod(pattern.constData(), 0700);
    return QFile::decodeName(pattern);
  }();
  return path;
}

void BM_PrivateJSONFileWrite(benchmark::State& state) {
  const QByteArray data(state.range(0), 'x');
  const QString root = benchDirectory();
  for (auto _ : state) sylvarin::PrivateJSONFile::write(data, root, QStringLiteral("bench.json"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  const QByteArray data(state.range(0), 'x');
  const QByteArray root = QFile::encodeName(benchDirectory());
  // Opened once outside the timed loop; the descriptor serves the relative calls and the directory
  // fsync, so path lookup of the root is not timed.
  const int dir = ::open(root.constData(), O_RDONLY | O_DIRECTORY);
  for (auto _ : state) {
    // The rename takes this name away at the end of each round, so the next round creates the file
    // afresh. The file is synced before the rename so that the new name never stands for unwritten
    // data, and the directory after it so that the rename itself lasts. A short write aborts,
    // since the round would otherwise time fewer bytes.
    const int fd = ::openat(dir, ".bare-tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, data.constData(), size_t(data.size())) != data.size()) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::renameat(dir, ".bare-tmp", dir, "bare.json");
    ::fsync(dir);
  }
  ::close(dir);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_PrivateJSONFileWrite)->Arg(1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWriteFsyncRename)->Arg(1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the writer's time as a multiple of the bare
// sequence for each size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows such as means, and runs without iterations, carry no single time to
      // compare.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      // The text after the first slash pairs the two benchmarks: "BM_BareWriteFsyncRename/1024" is
      // stored in bare_ under "1024".
      const std::string size = name.substr(name.find('/') + 1);
      (name.rfind("BM_PrivateJSONFileWrite", 0) == 0 ? checked_ : bare_)[size] = run.GetAdjustedRealTime();
    }
  }
  // A size gets a ratio only if both benchmarks ran, so a filtered run may print none. Both are
  // registered in microseconds, so the units cancel.
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, checked] : checked_) {
      if (const auto bare = bare_.find(size); bare != bare_.end() && bare->second > 0) {
        std::printf("PrivateJSONFile::write / bare write+fsync+rename, %s bytes: %.2f\n", size.c_str(),
                    checked / bare->second);
      }
    }
  }

 private:
  std::map<std::string, double> checked_;
  std::map<std::string, double> bare_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Removed last, because the benchmarks write here until the run ends.
  QDir(benchDirectory()).removeRecursively();
  return 0;
}
