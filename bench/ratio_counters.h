#pragma once
// A measured time and its baseline from the same run, as the per-iteration
// milliseconds of each and their ratio.
#include <benchmark/benchmark.h>

#include <string>

namespace sylvarin::bench {

inline void reportRatio(benchmark::State& state, const std::string& measured, double measuredSeconds,
                        const std::string& baseline, double baselineSeconds) {
  state.counters[measured + "_ms"] = benchmark::Counter(measuredSeconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters[baseline + "_ms"] = benchmark::Counter(baselineSeconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = baselineSeconds > 0 ? measuredSeconds / baselineSeconds : 0;
}

}  // namespace sylvarin::bench
