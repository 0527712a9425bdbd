// fixture.h: data directories for the benchmarks, filled in bulk in the host's own file format.
#ifndef BBSHOST_BENCH_FIXTURE_H_
#define BBSHOST_BENCH_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/runtime.h"

namespace bbs_bench {

inline constexpr std::int64_t kDay0 = 1715342400;  // 2024-05-10 12:00 UTC
inline constexpr int kOnline = 256;
inline constexpr char kUserKey[] = "VACUSER";
inline constexpr char kSysopKey[] = "VACSYSOP";
inline constexpr char kSysop[] = "Sysop";

// "Online 007": users without a vacation who hold the user key; "Sysop" holds both keys.
std::string online_userid(int i);
// "User 0000042": the accounts with a running vacation.
std::string vacation_userid(int i);

bbs::HostConfig host_config(const std::filesystem::path& dir, bbs::Clock* clock);
// Sets the options the benchmarks rely on (no timer, known keys and prices), then loads the
// module linked into the benchmark.
void load_module(bbs::Host& host);

// A fresh data directory under the build tree holding `records` accounts each with a running
// vacation (half of them in a class that counts days), the users of online_userid, the sysop,
// and a stamp of kDay0. Bulk-inserted in one transaction per file.
std::filesystem::path build_fixture(const std::string& name, int records);

// Ends the host of the input benchmarks, if one runs: one host per process at a time.
void release_board();

// Current and peak resident set of this process, in KiB; reset_peak_rss() restarts the peak.
long current_rss_kib();
long peak_rss_kib();
void reset_peak_rss();

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_FIXTURE_H_
