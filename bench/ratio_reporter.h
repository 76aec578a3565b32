#pragma once
// The console table of a benchmark run, then each listed measurement as a
// multiple of its baseline from the same run ("ratio <label>: <n>").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sylvarin::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string measured;
    std::string baseline;
    std::string label;
  };

  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& r : ratios_) {
      const auto m = times_.find(r.measured);
      const auto b = times_.find(r.baseline);
      if (m == times_.end() || b == times_.end() || b->second <= 0) continue;
      std::printf("ratio %s: %.2f\n", r.label.c_str(), m->second / b->second);
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

}  // namespace sylvarin::bench
