// The console's lines: stamped on a terminal or file, with their priority for the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "server/console_log.h"

namespace bbs {
namespace {

// What log_event writes in a child whose standard output is a file, the journal's or not.
std::string logged(bool journal) {
  const auto path = std::filesystem::path(BBS_BINARY_DIR) /
                    ("console-log-" + std::to_string(getpid()) + (journal ? "-j" : "-f"));
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    struct stat st {};
    fstat(STDOUT_FILENO, &st);
    if (journal) {
      setenv("JOURNAL_STREAM",
             (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    } else {
      setenv("JOURNAL_STREAM", "1:2", 1);  // another stream's: not this output
    }
    log_event(LogPriority::kWarning, "storage failed:\nthe disk is full");
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(path);
  return ss.str();
}

TEST(ConsoleLogTest, OneLineStampedOrWithItsPriorityForTheJournal) {
  EXPECT_EQ(logged(true), "<4>bbshost: storage failed: the disk is full\n");
  EXPECT_TRUE(std::regex_match(
      logged(false),
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d bbshost: storage failed: the disk is full\n)")));
}

}  // namespace
}  // namespace bbs
