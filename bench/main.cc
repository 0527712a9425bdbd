// Runs the benchmarks and, given --results=FILE, writes each figure beside its baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/results.h"

namespace {

// Prints as usual and keeps every run's figures.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        run_.errors[run.benchmark_name()] = run.error_message;
        continue;
      }
      bbs_bench::Figure f;
      f.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
      run_.figures[run.benchmark_name()] = f;
    }
  }
  const bbs_bench::Run& run() const { return run_; }

 private:
  bbs_bench::Run run_;
};

}  // namespace

int main(int argc, char** argv) {
  // The fixtures' dates and the servers' midnights are in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string results;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--results=", 10) == 0) {
      results = argv[i] + 10;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  if (!results.empty()) bbs_bench::write_results(collector.run(), results);
  return 0;
}
