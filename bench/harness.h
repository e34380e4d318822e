// The benchmarks' use of Google Benchmark: a console reporter that adds each
// benchmark's speed-up over a baseline benchmark as a counter, and the run of
// every registered benchmark with the harness's own command-line flags.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Prints the runs as the console reporter does, with one more counter on a
// benchmark compared to a baseline: the baseline's time per iteration over
// its own (10 means ten times as fast). A baseline must be registered, and
// so run, before the benchmarks compared to it; one that did not run (or
// failed) leaves the counter out. Times are the clock's, or with
// `cpu_time` the processor time of the benchmark's thread.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(bool cpu_time = false)
      : benchmark::ConsoleReporter(benchmark::ConsoleReporter::OO_None), cpu_time_(cpu_time) {}

  void compare(const std::string& benchmark, const std::string& baseline,
               const std::string& counter) {
    baselines_[benchmark] = {baseline, counter};
  }

  // The time per iteration of a benchmark that ran, in its time unit (the
  // clock's or the processor's, as compared); 0 when it did not run or failed.
  double time_of(const std::string& benchmark) const { return find(times_, benchmark); }
  // Its processor time per iteration, in its time unit.
  double cpu_time_of(const std::string& benchmark) const { return find(cpu_times_, benchmark); }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown = runs;
    for (Run& run : shown) {
      if (run.error_occurred) continue;
      // Of repeated runs, only the mean and median compare.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean" &&
          run.aggregate_name != "median") {
        continue;
      }
      const std::string suffix = run.run_type == Run::RT_Aggregate ? "_" + run.aggregate_name : "";
      const double time = cpu_time_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      times_[run.run_name.function_name + suffix] = time;
      cpu_times_[run.run_name.function_name + suffix] = run.GetAdjustedCPUTime();
      const auto baseline = baselines_.find(run.run_name.function_name);
      if (baseline == baselines_.end() || time <= 0.0) continue;
      const double base = time_of(baseline->second.first + suffix);
      if (base > 0.0) run.counters[baseline->second.second] = benchmark::Counter(base / time);
    }
    benchmark::ConsoleReporter::ReportRuns(shown);
  }

 private:
  static double find(const std::map<std::string, double>& times, const std::string& benchmark) {
    const auto found = times.find(benchmark);
    return found == times.end() ? 0.0 : found->second;
  }

  bool cpu_time_;
  std::map<std::string, std::pair<std::string, std::string>> baselines_;
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_times_;
};

// Hands the --benchmark_* flags left in argv to Google Benchmark and runs
// every registered benchmark (those --benchmark_filter picks) through the
// reporter. False when a flag is unknown or no benchmark ran.
inline bool run_benchmarks(std::vector<char*> arguments, RatioReporter* reporter) {
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return false;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return ran > 0;
}

}  // namespace bench
