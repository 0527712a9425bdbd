#include "tests/support/fault_files.h"

#include <cerrno>
#include <filesystem>

namespace bbs::testing {

const char* file_point_name(FilePoint point) {
  switch (point) {
    case FilePoint::kOpen:
      return "open";
    case FilePoint::kWrite:
      return "write";
    case FilePoint::kSync:
      return "sync";
    case FilePoint::kTruncate:
      return "truncate";
    case FilePoint::kLock:
      return "lock";
    case FilePoint::kRename:
      return "rename";
  }
  return "?";
}

void FaultFiles::arm(const FileFault& fault) {
  fault_ = fault;
  for (long& c : counts_) c = 0;
  injected_ = 0;
  trace_.clear();
}

bool FaultFiles::fails(FilePoint point, const std::string& name) {
  if (name.find(only_) == std::string::npos) return false;
  const long n = ++counts_[static_cast<int>(point)];
  const bool fail = fault_.nth != 0 && fault_.point == point && fault_.nth == n;
  trace_.push_back(std::string(file_point_name(point)) + " " + std::to_string(n) + " " + name +
                   (fail ? " failed" : ""));
  if (!fail) return false;
  ++injected_;
  errno = fault_.error;
  return true;
}

std::string FaultFiles::name_of(int fd) const {
  const auto it = names_.find(fd);
  return it == names_.end() ? "?" : it->second;
}

int FaultFiles::open(const char* path, int flags, mode_t mode) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (fails(FilePoint::kOpen, name)) return -1;
  const int fd = FileSystem::open(path, flags, mode);
  if (fd >= 0) names_[fd] = name;
  return fd;
}

ssize_t FaultFiles::write(int fd, const void* data, std::size_t size) {
  const int error = fault_.error;
  if (fails(FilePoint::kWrite, name_of(fd))) {
    if (fault_.partial && size > 1) FileSystem::write(fd, data, size / 2);
    errno = error;
    return -1;
  }
  return FileSystem::write(fd, data, size);
}

int FaultFiles::fsync(int fd) {
  return fails(FilePoint::kSync, name_of(fd)) ? -1 : FileSystem::fsync(fd);
}

int FaultFiles::ftruncate(int fd, off_t size) {
  return fails(FilePoint::kTruncate, name_of(fd)) ? -1 : FileSystem::ftruncate(fd, size);
}

int FaultFiles::flock(int fd, int operation) {
  return fails(FilePoint::kLock, name_of(fd)) ? -1 : FileSystem::flock(fd, operation);
}

int FaultFiles::rename(const char* from, const char* to) {
  const std::string name = std::filesystem::path(to).filename().string();
  return fails(FilePoint::kRename, name) ? -1 : FileSystem::rename(from, to);
}

int FaultFiles::close(int fd) {
  names_.erase(fd);
  return FileSystem::close(fd);
}

}  // namespace bbs::testing
