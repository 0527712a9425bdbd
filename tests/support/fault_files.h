// fault_files.h: the host's own file writes beside the database (host/file_system.h) counted and
// failed at the point a test asks for, as fault_vfs does for the database's.
//
// The points are the opens, writes, syncs, truncations, locks (flock) and renames, each
// numbered from 1 since the last arm, of every file or of those a test names. A failed write may
// first write a part of what it was given, as a disk that fills up part way does.
#ifndef BBSHOST_TESTS_SUPPORT_FAULT_FILES_H_
#define BBSHOST_TESTS_SUPPORT_FAULT_FILES_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/file_system.h"

namespace bbs::testing {

enum class FilePoint { kOpen, kWrite, kSync, kTruncate, kLock, kRename };
inline constexpr int kFilePointCount = 6;

const char* file_point_name(FilePoint point);

// The `nth` point of `point` fails with errno `error` (0 for `nth`: nothing fails); a write
// that fails first writes half of its bytes when `partial`.
struct FileFault {
  FilePoint point = FilePoint::kWrite;
  long nth = 0;
  int error = 0;
  bool partial = false;
};

class FaultFiles final : public FileSystem {
 public:
  // Counts (and fails) only the points on files whose name holds `only`; empty: every file.
  explicit FaultFiles(std::string only = {}) : only_(std::move(only)) {}
  // Counts from zero and fails as `fault` says.
  void arm(const FileFault& fault);
  // Fails nothing from now on; the counts go on.
  void disarm() { fault_ = {}; }
  long count(FilePoint point) const { return counts_[static_cast<int>(point)]; }
  long injected() const { return injected_; }
  // Every point since the last arm: "write 2 audit.log", " failed" behind the one that failed.
  const std::vector<std::string>& trace() const { return trace_; }

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  int ftruncate(int fd, off_t size) override;
  int flock(int fd, int operation) override;
  int rename(const char* from, const char* to) override;
  int close(int fd) override;

 private:
  // Counts the point on the file named `name`; true when it is the one to fail (errno is set).
  bool fails(FilePoint point, const std::string& name);
  std::string name_of(int fd) const;

  std::string only_;
  FileFault fault_;
  long counts_[kFilePointCount] = {};
  long injected_ = 0;
  std::vector<std::string> trace_;
  std::map<int, std::string> names_;  // the file name of each open descriptor
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_FAULT_FILES_H_
