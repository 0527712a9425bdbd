// write_trace.h: what a database connection reads and writes, as SQLite's own trace reports
// each statement that ends and each row a statement returns, so that a floor can be checked to
// write what the board writes and no more, and to read each row once.
#ifndef BBSHOST_BENCH_WRITE_TRACE_H_
#define BBSHOST_BENCH_WRITE_TRACE_H_

#include <sqlite3.h>

#include <map>
#include <string>

namespace bbs_bench {

// By verb and table ("UPDATE accounts.dat", "SELECT hbkvacat.dat"): the statements run and the
// rows they changed or returned.
struct Tally {
  long statements = 0;
  long rows = 0;
  bool operator==(const Tally&) const = default;
};
using Tallies = std::map<std::string, Tally>;

struct Traced {
  Tallies writes;
  Tallies reads;
};

class WriteTrace {
 public:
  // Traces `db` until destroyed; whatever traced it before is not restored.
  explicit WriteTrace(sqlite3* db);
  ~WriteTrace();
  WriteTrace(const WriteTrace&) = delete;
  WriteTrace& operator=(const WriteTrace&) = delete;

  // What was read and written since the trace began or was last taken.
  Traced take();

 private:
  static int on_trace(unsigned type, void* self, void* stmt, void* detail);

  sqlite3* db_;
  Traced traced_;
};

// "INSERT hbkvacat.dat: 1 statement, 1 row; ...", for a message and for RESULTS.md.
std::string describe(const Tallies& tallies);
// True when `floor` writes nothing `board` does not, and no more of it.
bool within(const Tallies& floor, const Tallies& board);

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_WRITE_TRACE_H_
