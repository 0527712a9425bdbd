// The front ends reach the module's data only through its view library: nothing in server/ or
// tools/ includes the module's own folders, and the view library includes neither of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace bbs {
namespace {

namespace fs = std::filesystem;

TEST(FrontEndsTest, ReachTheModulesDataOnlyThroughTheViewLibrary) {
  static const struct {
    const char* folder;
    std::vector<std::string> refused;  // folders its files may not include from
  } rows[] = {
      {"server", {"data/", "dialogue/", "lifecycle/", "module/"}},
      {"tools", {"data/", "dialogue/", "lifecycle/", "module/"}},
      {"views", {"server/", "tools/", "dialogue/", "lifecycle/", "module/"}},
  };
  static const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
  const fs::path root = BBS_SOURCE_DIR;
  for (const auto& row : rows) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(root / row.folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cc") continue;
      ++files;
      std::ifstream in(entry.path());
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        if (!std::regex_search(line, m, include)) continue;
        for (const std::string& folder : row.refused) {
          EXPECT_NE(m[1].str().rfind(folder, 0), 0u)
              << fs::relative(entry.path(), root).generic_string() << " includes " << m[1].str();
        }
      }
    }
    EXPECT_GT(files, 0) << row.folder;
  }
}

}  // namespace
}  // namespace bbs
