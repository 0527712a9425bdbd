// results.h: bench/RESULTS.md, each figure beside its baseline measured in the same run.
#ifndef BBSHOST_BENCH_RESULTS_H_
#define BBSHOST_BENCH_RESULTS_H_

#include <map>
#include <string>

namespace bbs_bench {

struct Figure {
  double seconds = 0;  // per iteration
  std::map<std::string, double> counters;
  std::string label;  // what the benchmark said of its run
};

struct Run {
  std::map<std::string, Figure> figures;      // by benchmark name
  std::map<std::string, std::string> errors;  // by benchmark name
};

void write_results(const Run& run, const std::string& path);

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_RESULTS_H_
