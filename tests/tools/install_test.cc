// The installed tree: `cmake --install` of this build into a fresh prefix, run from elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bbs {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `command` through the shell; its exit status, with what it wrote in `output`.
int shell(const std::string& command, std::string& output, const std::filesystem::path& log) {
  const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
  output = read_file(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = std::string(BBS_BINARY_DIR) + "/install-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = new std::filesystem::path(pattern);
    prefix_ = new std::filesystem::path(*root_ / "prefix");
    std::string output;
    installed_ =
        shell("cmake --install " + std::string(BBS_BINARY_DIR) + " --prefix " + prefix_->string(),
              output, *root_ / "install.log") == 0;
    install_log_ = new std::string(output);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*root_, ec);
    delete root_;
    delete prefix_;
    delete install_log_;
  }
  void SetUp() override { ASSERT_TRUE(installed_) << *install_log_; }

  static std::filesystem::path* root_;
  static std::filesystem::path* prefix_;
  static std::string* install_log_;
  static bool installed_;
};

std::filesystem::path* InstallTest::root_ = nullptr;
std::filesystem::path* InstallTest::prefix_ = nullptr;
std::string* InstallTest::install_log_ = nullptr;
bool InstallTest::installed_ = false;

TEST_F(InstallTest, TheInstalledCommandFindsItsModulesFromAnotherDirectory) {
  const std::filesystem::path& p = *prefix_;
  for (const char* file : {"bin/bbshost", "lib/libbbshost.so", "lib/bbshost/modules/hbkvacat.so",
                           "lib/bbshost/modules/HBKVACAT.MDF", "lib/bbshost/modules/hbkvacat.msg",
                           "lib/systemd/system/bbshost.service", "lib/sysusers.d/bbshost.conf"}) {
    EXPECT_TRUE(std::filesystem::exists(p / file)) << file;
  }
  std::string output;
  // From the root directory, with no build tree in sight of the command.
  ASSERT_EQ(shell("cd / && " + (p / "bin/bbshost").string() + " play " +
                      std::string(BBS_SOURCE_DIR) + "/examples/demo.play",
                  output, *root_ / "play.log"),
            0)
      << output;
  EXPECT_THAT(output, HasSubstr("audit: USER VACATION STARTED"));
  ASSERT_EQ(shell("cd / && " + (p / "bin/bbshost").string() + " msgc " +
                      (p / "lib/bbshost/modules/hbkvacat.msg").string() + " -o " +
                      (*root_ / "h.mcv").string(),
                  output, *root_ / "msgc.log"),
            0)
      << output;
  EXPECT_THAT(
      read_file(p / "lib/systemd/system/bbshost.service"),
      HasSubstr("ExecStart=" + (p / "bin/bbshost").string() + " serve --data /var/lib/bbshost"));
}

// The names a header marks BBS_API: the C services and data of bbshost.h, or the functions and
// classes of runtime.h.
struct ApiNames {
  std::set<std::string> plain;      // a C function or variable: the symbol is its name
  std::set<std::string> functions;  // bbs::NAME(...)
  std::set<std::string> classes;    // bbs::NAME, its members and its type information
};

constexpr const char* kWordCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

ApiNames api_names(const std::vector<std::string>& headers) {
  static const std::regex kClass(R"(\b(?:class|struct) BBS_API (\w+))");
  ApiNames names;
  for (const std::string& header : headers) {
    std::istringstream lines(read_file(std::string(BBS_SOURCE_DIR) + "/host/" + header));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, kClass)) {
        names.classes.insert(m[1]);
      } else if (line.starts_with("BBS_API ")) {
        // The declared name is the last word before the parameters (or the `;` of a variable).
        const std::string head = line.substr(0, line.find_first_of("(;"));
        const std::size_t end = head.find_last_not_of(' ') + 1;
        const std::size_t start = head.find_last_not_of(kWordCharacters, end - 1) + 1;
        (header == "bbshost.h" ? names.plain : names.functions)
            .insert(head.substr(start, end - start));
      }
    }
  }
  return names;
}

bool allowed(const ApiNames& api, std::string symbol) {
  if (api.plain.count(symbol) != 0) return true;
  for (const char* prefix : {"typeinfo for ", "typeinfo name for ", "vtable for "}) {
    if (symbol.starts_with(prefix)) symbol.erase(0, std::strlen(prefix));
  }
  static const std::regex kName(R"(^bbs::(\w+)(\[abi:\w+\])?(.?))");
  std::smatch m;
  if (!std::regex_search(symbol, m, kName)) return false;
  const std::string after = m[3];
  if (api.classes.count(m[1]) != 0) return after.empty() || after == ":";
  return api.functions.count(m[1]) != 0 && after == "(";
}

// What the installed library exports is what a module and the command may use, no more: the
// tests' internals stay in the build that has them.
TEST_F(InstallTest, TheInstalledLibraryExportsOnlyTheModuleServicesAndTheRuntime) {
  const ApiNames api = api_names({"bbshost.h", "runtime.h"});
  ASSERT_TRUE(api.plain.count("open_data_file") && api.functions.count("hash_password") &&
              api.classes.count("Host"));
  std::string output;
  ASSERT_EQ(shell("nm -D --defined-only -C " + (*prefix_ / "lib/libbbshost.so").string(), output,
                  *root_ / "nm.log"),
            0)
      << output;
  std::vector<std::string> beyond;
  std::set<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // ADDRESS TYPE NAME, the name demangled and perhaps holding blanks.
    const std::size_t type = line.find(' ');
    if (type == std::string::npos || type + 3 > line.size()) continue;
    const std::string symbol = line.substr(type + 3);
    found.insert(symbol);
    if (!allowed(api, symbol)) beyond.push_back(symbol);
  }
  EXPECT_THAT(beyond, IsEmpty());
  for (const std::string& service : api.plain) EXPECT_TRUE(found.count(service)) << service;
}

TEST_F(InstallTest, TheUnitFilePassesSystemdsCheck) {
  std::string output;
  if (shell("command -v systemd-analyze", output, *root_ / "which.log") != 0) {
    GTEST_SKIP() << "systemd-analyze is not on this machine";
  }
  EXPECT_EQ(
      shell("systemd-analyze verify " + (*prefix_ / "lib/systemd/system/bbshost.service").string(),
            output, *root_ / "verify.log"),
      0)
      << output;
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace bbs
