#include "tests/support/fault_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace bbs::testing {
namespace {

constexpr char kVfsName[] = "bbs-fault";

struct State {
  sqlite3_vfs* real = nullptr;
  FaultPlan plan;
  IoCounts counts;
  long failures = 0;
  IoTrace trace;
};

State& state() {
  static State s;
  return s;
}

// The wrapper's file; the wrapped file follows it in the same allocation (szOsFile).
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* name;  // the file's base name, for the trace
};

sqlite3_file* real_of(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file)->real;
}

// Counts one point and tells which code it must answer (SQLITE_OK: pass it on). `what` tells a
// lock of the WAL index, which lives beside the database, from one of the file itself.
int reach(IoPoint point, sqlite3_file* file, const char* what = nullptr) {
  State& s = state();
  long n = 0;
  switch (point) {
    case IoPoint::kWrite:
      n = ++s.counts.writes;
      break;
    case IoPoint::kSync:
      n = ++s.counts.syncs;
      break;
    case IoPoint::kOpen:
      n = ++s.counts.opens;
      break;
    case IoPoint::kLock:
      n = ++s.counts.locks;
      break;
  }
  const std::string* name = file ? reinterpret_cast<FaultFile*>(file)->name : nullptr;
  s.trace.push_back(std::string(io_point_name(point)) + " " + std::to_string(n) + " " +
                    (name ? *name : std::string("(temporary)")) + (what ? what : ""));
  const FaultPlan& p = s.plan;
  if (p.nth <= 0 || p.point != point) return SQLITE_OK;
  if (n == p.nth || (p.from_then_on && n > p.nth)) {
    ++s.failures;
    s.trace.back() += " failed";
    return p.error;
  }
  return SQLITE_OK;
}

int fault_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  delete f->name;
  f->name = nullptr;
  return rc;
}

int fault_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xRead(r, buffer, amount, offset);
}

int fault_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = reach(IoPoint::kWrite, file)) return rc;
  sqlite3_file* r = real_of(file);
  return r->pMethods->xWrite(r, buffer, amount, offset);
}

int fault_truncate(sqlite3_file* file, sqlite3_int64 size) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xTruncate(r, size);
}

int fault_sync(sqlite3_file* file, int flags) {
  if (const int rc = reach(IoPoint::kSync, file)) return rc;
  sqlite3_file* r = real_of(file);
  return r->pMethods->xSync(r, flags);
}

int fault_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xFileSize(r, size);
}

int fault_lock(sqlite3_file* file, int level) {
  if (const int rc = reach(IoPoint::kLock, file)) return rc;
  sqlite3_file* r = real_of(file);
  return r->pMethods->xLock(r, level);
}

int fault_unlock(sqlite3_file* file, int level) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xUnlock(r, level);
}

int fault_check_reserved_lock(sqlite3_file* file, int* reserved) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xCheckReservedLock(r, reserved);
}

int fault_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* r = real_of(file);
  if (op == SQLITE_FCNTL_VFSNAME) {
    // The name of the whole stack, as SQLite's own shims report it.
    const int rc = r->pMethods->xFileControl(r, op, arg);
    auto** out = static_cast<char**>(arg);
    if (rc == SQLITE_OK && *out != nullptr) {
      char* joined = sqlite3_mprintf("%s/%z", kVfsName, *out);
      *out = joined;
    } else {
      *out = sqlite3_mprintf("%s", kVfsName);
    }
    return SQLITE_OK;
  }
  return r->pMethods->xFileControl(r, op, arg);
}

int fault_sector_size(sqlite3_file* file) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xSectorSize(r);
}

int fault_device_characteristics(sqlite3_file* file) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xDeviceCharacteristics(r);
}

int fault_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xShmMap(r, region, size, extend, out);
}

int fault_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  // Giving a lock up cannot fail in any way a disk would make it.
  if (flags & SQLITE_SHM_LOCK) {
    if (const int rc = reach(IoPoint::kLock, file, " (WAL index)")) return rc;
  }
  sqlite3_file* r = real_of(file);
  return r->pMethods->xShmLock(r, offset, n, flags);
}

void fault_shm_barrier(sqlite3_file* file) {
  sqlite3_file* r = real_of(file);
  r->pMethods->xShmBarrier(r);
}

int fault_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xShmUnmap(r, delete_flag);
}

int fault_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xFetch(r, offset, amount, out);
}

int fault_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xUnfetch(r, offset, page);
}

// One table of methods per version the wrapped file may have, so that SQLite sees exactly the
// methods the file underneath offers (no shared memory for a version 1 file, and so on).
sqlite3_io_methods make_methods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = fault_close;
  m.xRead = fault_read;
  m.xWrite = fault_write;
  m.xTruncate = fault_truncate;
  m.xSync = fault_sync;
  m.xFileSize = fault_file_size;
  m.xLock = fault_lock;
  m.xUnlock = fault_unlock;
  m.xCheckReservedLock = fault_check_reserved_lock;
  m.xFileControl = fault_file_control;
  m.xSectorSize = fault_sector_size;
  m.xDeviceCharacteristics = fault_device_characteristics;
  if (version >= 2) {
    m.xShmMap = fault_shm_map;
    m.xShmLock = fault_shm_lock;
    m.xShmBarrier = fault_shm_barrier;
    m.xShmUnmap = fault_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = fault_fetch;
    m.xUnfetch = fault_unfetch;
  }
  return m;
}

const sqlite3_io_methods* methods_for(int version) {
  static const sqlite3_io_methods v1 = make_methods(1);
  static const sqlite3_io_methods v2 = make_methods(2);
  static const sqlite3_io_methods v3 = make_methods(3);
  if (version >= 3) return &v3;
  return version == 2 ? &v2 : &v1;
}

std::string base_name(const char* path) {
  if (path == nullptr) return "(temporary)";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int fault_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  f->name = new std::string(base_name(name));
  const int fail = reach(IoPoint::kOpen, file);
  int rc = fail;
  if (rc == SQLITE_OK) rc = state().real->xOpen(state().real, name, f->real, flags, out_flags);
  // SQLite closes a file whose open failed only when its methods are set, so they follow the
  // wrapped file's.
  if (f->real->pMethods != nullptr) {
    f->base.pMethods = methods_for(f->real->pMethods->iVersion);
  } else {
    delete f->name;
    f->name = nullptr;
  }
  return rc;
}

int fault_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return state().real->xDelete(state().real, name, sync_dir);
}

int fault_access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return state().real->xAccess(state().real, name, flags, result);
}

int fault_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return state().real->xFullPathname(state().real, name, size, out);
}

void* fault_dl_open(sqlite3_vfs*, const char* name) {
  return state().real->xDlOpen(state().real, name);
}

void fault_dl_error(sqlite3_vfs*, int size, char* out) {
  state().real->xDlError(state().real, size, out);
}

void (*fault_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))() {
  return state().real->xDlSym(state().real, handle, symbol);
}

void fault_dl_close(sqlite3_vfs*, void* handle) {
  state().real->xDlClose(state().real, handle);
}

int fault_randomness(sqlite3_vfs*, int size, char* out) {
  return state().real->xRandomness(state().real, size, out);
}

int fault_sleep(sqlite3_vfs*, int microseconds) {
  return state().real->xSleep(state().real, microseconds);
}

int fault_current_time(sqlite3_vfs*, double* out) {
  return state().real->xCurrentTime(state().real, out);
}

int fault_get_last_error(sqlite3_vfs*, int size, char* out) {
  return state().real->xGetLastError ? state().real->xGetLastError(state().real, size, out) : 0;
}

int fault_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* r = state().real;
  if (r->iVersion >= 2 && r->xCurrentTimeInt64 != nullptr) return r->xCurrentTimeInt64(r, out);
  double days = 0;
  const int rc = r->xCurrentTime(r, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

sqlite3_vfs* make_vfs() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) throw std::runtime_error("SQLite has no default VFS");
  state().real = real;
  static sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = kVfsName;
  vfs.xOpen = fault_open;
  vfs.xDelete = fault_delete;
  vfs.xAccess = fault_access;
  vfs.xFullPathname = fault_full_pathname;
  vfs.xDlOpen = fault_dl_open;
  vfs.xDlError = fault_dl_error;
  vfs.xDlSym = fault_dl_sym;
  vfs.xDlClose = fault_dl_close;
  vfs.xRandomness = fault_randomness;
  vfs.xSleep = fault_sleep;
  vfs.xCurrentTime = fault_current_time;
  vfs.xGetLastError = fault_get_last_error;
  vfs.xCurrentTimeInt64 = fault_current_time_int64;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
    throw std::runtime_error("cannot register the fault-injecting VFS");
  }
  return &vfs;
}

}  // namespace

long IoCounts::of(IoPoint point) const {
  switch (point) {
    case IoPoint::kWrite:
      return writes;
    case IoPoint::kSync:
      return syncs;
    case IoPoint::kOpen:
      return opens;
    case IoPoint::kLock:
      return locks;
  }
  return 0;
}

const char* fault_vfs_name() {
  static sqlite3_vfs* vfs = make_vfs();
  return vfs->zName;
}

void reset_faults() {
  State& s = state();
  s.plan = {};
  s.counts = {};
  s.failures = 0;
  s.trace.clear();
}

void arm_fault(const FaultPlan& plan) {
  reset_faults();
  state().plan = plan;
}

void disarm_fault() {
  state().plan = {};
}

IoCounts io_counts() {
  return state().counts;
}

long injected_failures() {
  return state().failures;
}

const IoTrace& io_trace() {
  return state().trace;
}

const char* io_point_name(IoPoint point) {
  switch (point) {
    case IoPoint::kWrite:
      return "write";
    case IoPoint::kSync:
      return "sync";
    case IoPoint::kOpen:
      return "open";
    case IoPoint::kLock:
      return "lock";
  }
  return "?";
}

}  // namespace bbs::testing
