// file_system.h: the host's own writes of files beside the database (the audit trail, the data
// directory's lock, compiled message files) go through a FileSystem, as the database's go
// through SQLite's VFS, so that a test can fail each of them where a disk or a sysop's hand
// would. The host is given one in HostConfig::files; none means the process's own.
#ifndef BBSHOST_HOST_FILE_SYSTEM_H_
#define BBSHOST_HOST_FILE_SYSTEM_H_

#include <sys/types.h>

#include <cstddef>

#include "host/bbshost.h"
#include "host/test_api.h"

namespace bbs {

// Each call is the POSIX call of its name: -1 with errno set when it fails.
class BBS_TEST_API FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int ftruncate(int fd, off_t size);
  virtual int flock(int fd, int operation);
  virtual int rename(const char* from, const char* to);
  virtual int close(int fd);
};

// The process's own files, with nothing in between.
BBS_TEST_API FileSystem& system_file_system();

}  // namespace bbs

#endif  // BBSHOST_HOST_FILE_SYSTEM_H_
