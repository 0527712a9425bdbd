// process_io.h: what this process has read from files so far, for tests that show a read did
// not cost the whole of a file.
#ifndef BBSHOST_TESTS_SUPPORT_PROCESS_IO_H_
#define BBSHOST_TESTS_SUPPORT_PROCESS_IO_H_

#include <fstream>
#include <string>

namespace bbs::testing {

// Bytes read by this process through read() and its kin so far (Linux); -1 when unknown.
inline long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_PROCESS_IO_H_
