// The installed tree: `cmake --install` of this build into a fresh prefix, run from elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bbs {
namespace {

using ::testing::HasSubstr;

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
