// fault_vfs.h: a SQLite VFS over the default one that counts the I/O points of the files opened
// through it and fails the one a test asks for, as a full or failing disk would.
//
// Every file SQLite opens through it counts: the database, its WAL and temporary files. The
// points are the writes (xWrite), the syncs (xSync), the opens (xOpen) and the lock requests
// (xLock, and xShmLock when it takes a lock); each is numbered from 1 since the last reset. The
// shared-memory methods and xFetch/xUnfetch are passed on as the wrapped file has them.
//
// One plan at a time, for the whole process; the tests that use it run on one thread.
#ifndef BBSHOST_TESTS_SUPPORT_FAULT_VFS_H_
#define BBSHOST_TESTS_SUPPORT_FAULT_VFS_H_

#include <string>
#include <vector>

namespace bbs::testing {

enum class IoPoint { kWrite, kSync, kOpen, kLock };

// What to fail: the `nth` point of `point` answers `error` (an extended SQLite result code,
// SQLITE_FULL, SQLITE_IOERR_WRITE...); with `from_then_on`, every later point of that kind too
// (a disk that stays full). `nth` 0 fails nothing.
struct FaultPlan {
  IoPoint point = IoPoint::kWrite;
  long nth = 0;
  int error = 0;
  bool from_then_on = false;
};

struct IoCounts {
  long writes = 0;
  long syncs = 0;
  long opens = 0;
  long locks = 0;

  long of(IoPoint point) const;
};

// One point as it was reached: "write 3 bbshost.db-wal", "lock 2 bbshost.db (WAL index)",
// with " failed" behind the one that failed.
using IoTrace = std::vector<std::string>;

// Registers the VFS (once; never as the default) and returns its name for sqlite3_open_v2 or
// HostConfig::vfs.
const char* fault_vfs_name();

// Counts from zero again, with nothing armed and the trace emptied.
void reset_faults();
// Counts from zero and fails as `plan` says.
void arm_fault(const FaultPlan& plan);
// Fails nothing from now on; the counts go on.
void disarm_fault();
IoCounts io_counts();
// How many points failed since the last reset or arm.
long injected_failures();
// Every point since the last reset or arm, in order.
const IoTrace& io_trace();

const char* io_point_name(IoPoint point);

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_FAULT_VFS_H_
