// The module's sources include one way only: data, then the shared state, then the lifecycle,
// then the dialogues, then the entry that wires them. A file that includes a layer above its
// own is named with the include.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace vacat {
namespace {

namespace fs = std::filesystem;

// The layer of a file by its path under the source tree; -1 for what is not the module's.
int layer_of(const std::string& path) {
  static const struct {
    const char* path;  // a directory ending in '/', or one file
    int layer;
  } layers[] = {
      {"host/", 0},
      {"data/", 1},
      {"module/state.h", 2},
      {"module/state.cc", 2},
      {"module/scopes.h", 2},
      {"module/audit.h", 2},
      {"module/catalogue.h", 2},
      {"lifecycle/", 3},
      {"dialogue/", 4},
      {"module/", 5},  // the composition root: entry.cc, module.h, export.cc
  };
  for (const auto& l : layers) {
    const std::string p = l.path;
    if (p.back() == '/' ? path.rfind(p, 0) == 0 : path == p) return l.layer;
  }
  return -1;
}

TEST(LayeringTest, NoModuleSourceIncludesALayerAboveItsOwn) {
  const fs::path root = BBS_SOURCE_DIR;
  static const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
  int files = 0;
  for (const char* dir : {"data", "module", "lifecycle", "dialogue"}) {
    for (const auto& entry : fs::directory_iterator(root / dir)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cc") continue;
      ++files;
      const std::string file = fs::relative(entry.path(), root).generic_string();
      const int own = layer_of(file);
      std::ifstream in(entry.path());
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        if (!std::regex_search(line, m, include)) continue;
        const int included = layer_of(m[1].str());
        EXPECT_LE(included, own) << file << " includes " << m[1].str();
      }
    }
  }
  EXPECT_GT(files, 0) << "no sources under " << root;
}

}  // namespace
}  // namespace vacat
