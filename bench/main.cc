// Runs the benchmarks and, given --results=FILE, writes each figure beside its baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/during_sweep.h"
#include "bench/floor.h"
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
      f.label = run.report_label;
      run_.figures[run.benchmark_name()] = f;
    }
  }
  const bbs_bench::Run& run() const { return run_; }

 private:
  bbs_bench::Run run_;
};

}  // namespace

int main(int argc, char** argv) {
  // Started again as a round trip's floor: nothing else of the benchmarks runs in it.
  if (argc > 1 && std::strncmp(argv[1], "--floor=", 8) == 0)
    return bbs_bench::run_floor(argc, argv);
  // The fixtures' dates and the servers' midnights are in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string results;
  std::vector<int> during_sweep;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--results=", 10) == 0) {
      results = argv[i] + 10;
    } else if (std::strncmp(argv[i], "--during-sweep=", 15) == 0) {
      // The numbers of members of the benchmarks during the midnight sweep, "100000,1000000".
      for (const char* p = argv[i] + 15; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p) break;
        if (n > 0) during_sweep.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      args.push_back(argv[i]);
    }
  }
  if (during_sweep.empty()) during_sweep.push_back(100000);
  bbs_bench::register_during_sweep(during_sweep);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  if (!results.empty()) bbs_bench::write_results(collector.run(), results);
  return 0;
}
