// fixture.h: data directories for the benchmarks. A host makes the schema and the few records
// that need its own calls; the bulk of up to a million records is then written straight into
// the tables of DIR/bbshost.db in one transaction. Each fixture is made once and kept under the
// build tree; a benchmark works on a copy of it.
#ifndef BBSHOST_BENCH_FIXTURE_H_
#define BBSHOST_BENCH_FIXTURE_H_

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "data/records.h"
#include "host/runtime.h"
#include "server/config.h"

namespace bbs_bench {

inline constexpr std::int64_t kDay0 = 1715342400;  // 2024-05-10 12:00 UTC
inline constexpr int kOnline = 256;
inline constexpr char kUserKey[] = "VACUSER";
inline constexpr char kSysopKey[] = "VACSYSOP";
inline constexpr char kSysop[] = "Sysop";
inline constexpr char kPassword[] = "bench password";

// "Online 007": users without a vacation who hold the user key; "Sysop" holds both keys.
std::string online_userid(int i);
// "User 0000042": the accounts of the bulk.
std::string vacation_userid(int i);

bbs::HostConfig host_config(const std::filesystem::path& dir, bbs::Clock* clock);
// Sets the options the benchmarks rely on (no timer, known keys and prices), then loads the
// module linked into the benchmark.
void load_module(bbs::Host& host);

// Writes rows straight into DIR/bbshost.db, whose tables a host has made, in one transaction
// with no sync; commit() ends it and puts the database back into WAL mode.
class BulkWriter {
 public:
  explicit BulkWriter(const std::filesystem::path& dir);
  ~BulkWriter();
  BulkWriter(const BulkWriter&) = delete;
  BulkWriter& operator=(const BulkWriter&) = delete;

  // A record of the data file (table) `file`, keyed by its key field.
  void record(const char* file, std::string_view key, const void* data, int size);
  void key(std::string_view userid, std::string_view key);
  void password(std::string_view userid, std::string_view hash);
  void commit();

 private:
  void run(const std::string& sql, std::string_view a, const void* b, int b_size, bool b_text);

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
  bool committed_ = false;
};

// The directory bench-data/cache/NAME, made by `make` when it is missing, or was made by another
// version of the benchmarks or by a host whose tables differ. Made once and only read
// afterwards.
std::filesystem::path cached_fixture(const std::string& name,
                                     const std::function<void(const std::filesystem::path&)>& make);
// A fresh copy of a cached fixture at bench-data/NAME, synced to disk, so that what a run writes
// never meets the copy's own write-back.
std::filesystem::path working_copy(const std::filesystem::path& from, const std::string& name);

// `records` accounts "User NNNNNNN" each with a running vacation (half of them in the class
// Paid, which counts days, half in Guest), the users of online_userid, the sysop, and a stamp
// of kDay0. The cached fixture: work on a working_copy of it.
std::filesystem::path input_fixture(int records);

inline constexpr int kCallers = 256;          // every channel the host has
inline constexpr int kWebVacations = 100000;  // the vacations of web_fixture
// "Online NNN" for the first 255 callers, the sysop for the last.
std::string caller_userid(int i);
// The board as the server sets it up under `config` and its callers: the sysop and 255 members
// who hold the user key and credits enough for every vacation a run plans, all with the password
// kPassword.
void set_up_callers(bbs::Host& host, const bbs::ServerConfig& config);
// A board as the server sets it up, with 255 members who hold the user key and the sysop (all
// with the password kPassword), and 100,000 vacations over a year from kDay0, of 3 to 30 days, in
// every state. The cached fixture: work on a working_copy of it.
std::filesystem::path web_fixture();
// The vacation of "User NNNNNNN" (vacation_userid(i)) in the fixtures of vacations spread over a
// year from kDay0: starting i % 365 days after it, of 3 + i % 28 days, a third of them begun.
vacat::VacationRecord spread_vacation(int i);

// A board as the server sets it up (its classes, the sysop), the member kMember, and `accounts`
// further members "User NNNNNNN" with the user key and a password hash each (one hash for all: a
// look-up costs the same). With `vacations`, every further member has a vacation that began
// five days before the fixture was made and runs on for years. Cached under `name`.
inline constexpr char kMember[] = "Online 000";
std::filesystem::path board_fixture(const std::string& name, int accounts, bool vacations);

// The stamp of hbkvdate.dat set to the local date of `t`, so that a server started that day
// finds no sweep to catch up on. Nothing when the module never ran on `dir`.
void set_stamp(const std::filesystem::path& dir, std::int64_t t);

// Current and peak resident set of this process, in KiB; reset_peak_rss() restarts the peak.
long current_rss_kib();
long peak_rss_kib();
void reset_peak_rss();
// The resident set of another process, in KiB (-1 when unknown).
long process_rss_kib(int pid, const char* field = "VmRSS:");

// Ends the host of the input benchmarks, if one runs: one host per process at a time.
void release_board();

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_FIXTURE_H_
