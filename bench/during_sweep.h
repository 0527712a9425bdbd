// during_sweep.h: the board during its midnight sweep, at the sizes the run is given.
#ifndef BBSHOST_BENCH_DURING_SWEEP_H_
#define BBSHOST_BENCH_DURING_SWEEP_H_

#include <vector>

namespace bbs_bench {

// Registers BM_DuringSweep/N for each number of members with a vacation.
void register_during_sweep(const std::vector<int>& sizes);

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_DURING_SWEEP_H_
