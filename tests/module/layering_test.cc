// The tree's sources include one way only. The bbshost command (tools) sits on the front ends
// (server), the front ends on the module's view library (views), and all of them on the host;
// the module sits on the host alone, and inside it data, then the shared state, then the
// lifecycle, then the dialogues, then the entry that wires them. An include that points any
// other way is named with the file that holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vacat {
namespace {

namespace fs = std::filesystem;

struct Folder {
  const char* name;
  std::vector<std::string> may_include;  // besides itself
};

// Every folder of sources the product is built from, with the folders below it. The tests,
// fuzz targets and benchmarks drive every layer and stand outside the order.
const std::vector<Folder>& folders() {
  static const std::vector<Folder> table = {
      {"host", {}},
      {"data", {"host"}},
      {"state", {"host", "data"}},
      {"lifecycle", {"host", "data", "state"}},
      {"dialogue", {"host", "data", "state", "lifecycle"}},
      {"module", {"host", "data", "state", "lifecycle", "dialogue"}},
      {"views", {"host", "data"}},
      {"server", {"host", "views"}},
      {"tools", {"host", "views", "server"}},
  };
  return table;
}
const std::set<std::string> kOutsideTheOrder = {"tests", "fuzz", "bench"};

// Inside the host, the store of keyed data files sits below the host's own state: it is handed
// what it needs and never reaches up for it.
const std::vector<std::pair<std::string, std::string>> kBelowInAFolder = {
    {"host/store.", "host/host_impl.h"},
    {"host/store.", "host/internal.h"},
    {"host/old_layout.", "host/host_impl.h"},
    {"host/old_layout.", "host/internal.h"},
};

struct Include {
  std::string file;      // as a path under the source tree
  std::string included;  // as written between the quotes
};

std::string folder_of(const std::string& path) {
  const auto slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Every quoted include of every source under the tree's folders of sources.
std::vector<Include> includes_in_tree(std::set<std::string>& unknown_folders) {
  const fs::path root = BBS_SOURCE_DIR;
  static const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::vector<Include> found;
  for (const auto& top : fs::directory_iterator(root)) {
    if (!top.is_directory()) continue;
    const std::string name = top.path().filename().string();
    if (name.empty() || name[0] == '.' || name.rfind("build", 0) == 0 || name == "node_modules")
      continue;
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cc") continue;
      const bool known = std::any_of(folders().begin(), folders().end(),
                                     [&](const Folder& f) { return name == f.name; });
      if (!known && kOutsideTheOrder.count(name) == 0) unknown_folders.insert(name);
      const std::string file = fs::relative(entry.path(), root).generic_string();
      std::ifstream in(entry.path());
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, include)) found.push_back({file, m[1].str()});
      }
    }
  }
  return found;
}

TEST(LayeringTest, EveryIncludePointsDownTheOrder) {
  std::set<std::string> unknown;
  const std::vector<Include> all = includes_in_tree(unknown);
  ASSERT_FALSE(all.empty()) << "no sources under " << BBS_SOURCE_DIR;
  for (const std::string& name : unknown) {
    ADD_FAILURE() << name << "/ holds sources but has no place in the order of folders";
  }
  for (const Include& inc : all) {
    const std::string from = folder_of(inc.file);
    const std::string to = folder_of(inc.included);
    if (kOutsideTheOrder.count(from) != 0 || from == to) continue;
    const auto own = std::find_if(folders().begin(), folders().end(),
                                  [&](const Folder& f) { return from == f.name; });
    if (own == folders().end()) continue;  // named above
    const auto& allowed = own->may_include;
    if (std::find(allowed.begin(), allowed.end(), to) != allowed.end()) continue;
    ADD_FAILURE() << inc.file << " includes " << inc.included << ": " << from
                  << "/ may not include "
                  << (to.empty() ? "a header outside the folders" : to + "/");
  }
}

TEST(LayeringTest, TheStoreIncludesNothingOfTheHostAboveIt) {
  std::set<std::string> unknown;
  for (const Include& inc : includes_in_tree(unknown)) {
    for (const auto& [file, above] : kBelowInAFolder) {
      if (inc.file.rfind(file, 0) == 0 && inc.included == above) {
        ADD_FAILURE() << inc.file << " includes " << inc.included << ", a layer above it";
      }
    }
  }
}

TEST(LayeringTest, NoTwoFoldersIncludeEachOther) {
  std::set<std::string> unknown;
  std::map<std::pair<std::string, std::string>, std::string> arrows;  // with one include each
  for (const Include& inc : includes_in_tree(unknown)) {
    const std::string from = folder_of(inc.file);
    const std::string to = folder_of(inc.included);
    if (kOutsideTheOrder.count(from) != 0 || from == to || to.empty()) continue;
    arrows.emplace(std::make_pair(from, to), inc.file + " includes " + inc.included);
  }
  for (const auto& [arrow, example] : arrows) {
    if (arrow.first > arrow.second) continue;  // each pair once
    const auto back = arrows.find({arrow.second, arrow.first});
    if (back != arrows.end()) {
      ADD_FAILURE() << arrow.first << "/ and " << arrow.second
                    << "/ include each other: " << example << ", " << back->second;
    }
  }
}

}  // namespace
}  // namespace vacat
