// scratch_dir.h: a directory of one test's own under the build tree (test-tmp/), removed with
// everything in it.
#ifndef BBSHOST_TESTS_SUPPORT_SCRATCH_DIR_H_
#define BBSHOST_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bbs::testing {

class ScratchDir {
 public:
  // Made afresh as test-tmp/NAME-XXXXXX; throws std::runtime_error when it cannot be.
  explicit ScratchDir(const std::string& name) {
    const std::filesystem::path base = std::filesystem::path(BBS_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(base);
    std::string pattern = (base / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_SCRATCH_DIR_H_
