// The process's own files: each call passed on as it is.
#include "host/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

namespace bbs {

// Passes each call to the system function of the same name and returns its result unchanged, with
// errno left as that call set it. The :: or std:: in front keeps a method from calling itself.
int FileSystem::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

ssize_t FileSystem::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int FileSystem::fsync(int fd) {
  return ::fsync(fd);
}

int FileSystem::ftruncate(int fd, off_t size) {
  return ::ftruncate(fd, size);
}

int FileSystem::flock(int fd, int operation) {
  return ::flock(fd, operation);
}

int FileSystem::rename(const char* from, const char* to) {
  return std::rename(from, to);
}

int FileSystem::close(int fd) {
  return ::close(fd);
}

FileSystem& system_file_system() {
  // Built on first use and shared by later callers.
  static FileSystem files;
  return files;
}

}  // namespace bbs
