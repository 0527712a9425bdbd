// Every error of the sysop's commands is a non-zero exit status, and msgc writes nothing it
// refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/scratch_dir.h"
#include "tools/admin.h"
#include "tools/play.h"

namespace bbs {
namespace {

using ::testing::HasSubstr;

// Runs the built bbshost binary through the shell and checks exit status and output together. One
// test feeds msgc altered copies of the shipped message file; the other plays a short scenario to
// create a data directory, changes its database with plain SQL and then runs commands on it. Both
// go through the fixture's bbshost(), which reads the command's output back from a log in a
// scratch directory.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ExitStatusTest : public ::testing::Test {
 protected:
  // `bbshost ARGS`, its exit status; what it wrote in `output`.
  int bbshost(const std::string& args, std::string& output) {
    const auto log = dir_ / "output.log";
    const int status = std::system(
        (std::string(BBS_BINARY_DIR) + "/bin/bbshost " + args + " >" + log.string() + " 2>&1")
            .c_str());
    output = read_file(log);
    // A command that did not exit normally gives -1, which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::ScratchDir scratch_{"exit-status"};
  // Refers into scratch_, which must therefore stay declared before it.
  const std::filesystem::path& dir_ = scratch_.path();
};

TEST_F(ExitStatusTest, MsgcRefusesWhatIsWrongAndWritesNothingForIt) {
  const std::string shipped =
      read_file(std::filesystem::path(BBS_SOURCE_DIR) / "messages/hbkvacat.msg");
  // Message 12 takes no argument.
  const auto with_message_12 = [&](const std::string& text) {
    // The leading newline ties the match to the start of a line, so an entry numbered 112 is left
    // alone; the replacement puts the newline back.
    return std::regex_replace(shipped, std::regex("\n12 = [^\n]*"), "\n12 = \"" + text + "\"");
  };
  // The first case is the shipped text unchanged, which shows that the refusals after it come from
  // the edits.
  const struct {
    const char* name;
    std::string source;
    int status;
    const char* says;
  } cases[] = {
      {"shipped", shipped, 0, ""},
      {"no argument", with_message_12("Welcome %s back"), 1, "no argument 1"},
      {"%n", with_message_12("Welcome %n back"), 1, "%n"},
      {"%*s", with_message_12("Welcome %*s back"), 1, "'*' width"},
      {"no messages", "[options]\n2 = \"USER\"\n", 1, "holds no messages"},
      {"option out of bounds", std::regex_replace(shipped, std::regex("\n7 = 3 "), "\n7 = 99 "), 1,
       "outside"},
      {"not TOML", "[messages\n", 1, "hbkvacat.msg:1"},
  };
  for (const auto& c : cases) {
    const auto source = dir_ / "hbkvacat.msg";
    const auto compiled = dir_ / "out.mcv";
    // The first case leaves a compiled file behind, which would make the next, refused one look as
    // if it had been written.
    std::filesystem::remove(compiled);
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before msgc reads it.
    std::ofstream(source) << c.source;
    std::string output;
    EXPECT_EQ(bbshost("msgc " + source.string() + " -o " + compiled.string(), output), c.status)
        << c.name << ": " << output;
    EXPECT_THAT(output, HasSubstr(c.says)) << c.name;
    EXPECT_EQ(std::filesystem::exists(compiled), c.status == 0) << c.name;
  }
}

TEST_F(ExitStatusTest, AVacationFileOfAnotherRecordLengthIsAnError) {
  std::istringstream script(
      "class Guest\naccount Ann class=Guest keys=USER\ntoday 2024-06-01\n"
      "start\nstop\n");
  std::ostringstream played, problems;
  PlayOptions options;
  options.module_dir = BBS_MODULE_DIR;
  options.data_dir = dir_ / "data";
  ASSERT_EQ(play_scenario(script, played, problems, options), 0) << problems.str();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "data" / "bbshost.db").c_str(), &db), SQLITE_OK);
  // An UPDATE that matches no row also returns SQLITE_OK; the "records of 4 bytes" expected below
  // proves that the row was there and changed.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE host_files SET record_length = 4 WHERE name = 'hbkvacat.dat'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string output;
  EXPECT_EQ(bbshost("vacations --data " + (dir_ / "data").string(), output), 1) << output;
  EXPECT_THAT(output, HasSubstr("records of 4 bytes"));
  // A negative count is refused with a status of its own, 105, not the 1 of a failed command.
  EXPECT_EQ(bbshost("audit --tail -1 --data " + (dir_ / "data").string(), output), 105) << output;
}

}  // namespace
}  // namespace bbs
