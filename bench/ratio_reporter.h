// bench/ratio_reporter.h
//
// Every benchmark here runs against a floor in the same run: a benchmark
// named BM_X is paired with BM_X_Floor (same arguments), and after the usual
// console table this reporter prints, per pair, how many times the floor's
// time per iteration the subject took. With --benchmark_repetitions the
// medians are compared. A pair that both report a counter named "p99" (a
// 99th percentile of the subject's own timing) gets that ratio printed too.
// Use PCS_BENCHMARK_MAIN() instead of BENCHMARK_MAIN().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace pcs::bench {

class RatioReporter : public ::benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_.count(name)) {
        times_[name] = run.GetAdjustedRealTime();  // the last repetition until a median comes
      }
      if (auto p99 = run.counters.find("p99"); p99 != run.counters.end()) {
        if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
          p99s_[name] = p99->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : medians_) times_[name] = time;
    std::printf("\n%-48s %12s\n", "subject / floor", "time ratio");
    for (const auto& [name, time] : times_) {
      const std::string floorName = FloorOf(name);
      auto floor = times_.find(floorName);
      if (floorName.empty() || floor == times_.end() || floor->second <= 0) continue;
      std::printf("%-48s %11.2fx\n", name.c_str(), time / floor->second);
      auto p99 = p99s_.find(name);
      auto floorP99 = p99s_.find(floorName);
      if (p99 != p99s_.end() && floorP99 != p99s_.end() && floorP99->second > 0) {
        std::printf("%-48s %11.2fx\n", (name + " p99").c_str(), p99->second / floorP99->second);
      }
    }
  }

 private:
  // "BM_X/args" pairs with "BM_X_Floor/args"; floors themselves pair with nothing.
  static std::string FloorOf(const std::string& name) {
    const size_t slash = name.find('/');
    const std::string base = name.substr(0, slash);
    if (base.size() >= 6 && base.compare(base.size() - 6, 6, "_Floor") == 0) return {};
    return base + "_Floor" + (slash == std::string::npos ? "" : name.substr(slash));
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
  std::map<std::string, double> p99s_;
};

}  // namespace pcs::bench

#define PCS_BENCHMARK_MAIN()                                    \
  int main(int argc, char** argv) {                             \
    ::benchmark::Initialize(&argc, argv);                       \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) { \
      return 1;                                                 \
    }                                                           \
    ::pcs::bench::RatioReporter reporter;                       \
    ::benchmark::RunSpecifiedBenchmarks(&reporter);             \
    ::benchmark::Shutdown();                                    \
    return 0;                                                   \
  }
