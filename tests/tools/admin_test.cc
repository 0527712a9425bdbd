// The sysop's commands on a data directory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "data/dates.h"
#include "host/runtime.h"
#include "tests/support/scenario.h"
#include "tools/admin.h"
#include "tools/play.h"
#include "tools/show.h"

namespace bbs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

HostConfig config_on(const std::filesystem::path& dir, Clock* clock, bool exclusive) {
  HostConfig config;
  config.data_dir = dir;
  config.module_dir = BBS_MODULE_DIR;
  config.clock = clock;
  config.exclusive = exclusive;
  return config;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(BBS_BINARY_DIR) + "/admin_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    context_.data_dir = dir_;
    context_.module_dir = BBS_MODULE_DIR;
    context_.out = &out_;
    context_.err = &err_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string take_out() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  std::filesystem::path password_file(const std::string& password) {
    const auto path = dir_ / "password.txt";
    std::ofstream(path) << password << '\n';
    return path;
  }

  std::filesystem::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
  AdminContext context_;
};

TEST_F(AdminTest, AccountsAndClasses) {
  ASSERT_EQ(class_add(context_, "Guest", false, std::nullopt), 0) << err_.str();
  ASSERT_EQ(class_add(context_, "Member", true, "Guest"), 0) << err_.str();
  take_out();
  ASSERT_EQ(class_list(context_), 0);
  EXPECT_THAT(take_out(), HasSubstr("class Member counts-days follow=Guest\n"));

  AccountChange change;
  change.class_name = "Member";
  change.days = "30";
  change.keys = "USER, SYSOP";
  ASSERT_EQ(account_add(context_, "Mary Jones", change, {password_file("tulip-42")}), 0)
      << err_.str();
  EXPECT_EQ(account_add(context_, "mary jones", {}, {password_file("x")}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("exists"));

  AccountChange set;
  set.credits = "0x64";
  set.flags = "2";
  ASSERT_EQ(account_set(context_, "MARY JONES", set), 0) << err_.str();
  take_out();
  ASSERT_EQ(account_show(context_, "mary jones"), 0);
  EXPECT_EQ(take_out(),
            "account Mary Jones class=Member flags=0x0002 days=30 credits=100 keys=SYSOP,USER\n");

  AccountChange bad;
  bad.days = "lots";
  EXPECT_EQ(account_set(context_, "Mary Jones", bad), 1);
  EXPECT_EQ(account_show(context_, "nobody"), 1);

  ASSERT_EQ(account_passwd(context_, "Mary Jones", {password_file("rose-17")}), 0);
  {
    ManualClock clock;
    Host host(config_on(dir_, &clock, false));
    EXPECT_TRUE(host.check_password("Mary Jones", "rose-17"));
    EXPECT_FALSE(host.check_password("Mary Jones", "tulip-42"));
  }
  EXPECT_THAT(out_.str() + err_.str(), Not(HasSubstr("rose-17")));
}

// Runs the bbshost command on the test's data directory; returns its exit status.
int run_command(const std::string& arguments, const std::filesystem::path& output) {
  const std::string command =
      std::string(BBS_BINARY_DIR) + "/bin/bbshost " + arguments + " >" + output.string() + " 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(AdminTest, ChangesAreRefusedWhileTheDirectoryIsHeld) {
  ASSERT_EQ(account_add(context_, "bob", {}, {password_file("pw")}), 0) << err_.str();
  // This process plays the running server.
  ManualClock clock;
  Host server(config_on(dir_, &clock, true));
  const auto output = dir_ / "output.txt";
  const std::string data = " --data " + dir_.string();
  EXPECT_EQ(run_command("account set bob --days 5" + data, output), 1);
  EXPECT_THAT(read_text(output), HasSubstr("bbshost: "));
  EXPECT_EQ(run_command("class add Guest" + data, output), 1);
  EXPECT_EQ(run_command("account list" + data, output), 0) << read_text(output);
  EXPECT_THAT(read_text(output), HasSubstr("account bob class= flags=0x0000 days=0 credits=0"));
}

TEST_F(AdminTest, MissingDataDirectoryIsNamed) {
  context_.data_dir = dir_ / "absent";
  EXPECT_EQ(account_list(context_), 1);
  EXPECT_THAT(err_.str(), HasSubstr("absent"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
}

TEST(VacationStateTest, ByDatesAndBegun) {
  static const struct {
    int begun;
    int today_day;
    const char* state;
  } cases[] = {
      {0, 9, "planned"},
      {0, 11, "planned"},
      {1, 11, "running"},
      {1, 19, "running"},
      {1, 20, "ended, not yet swept"},
      {0, 21, "ended, not yet swept"},
  };
  for (const auto& c : cases) {
    vacat::VacationRecord v{};
    v.start_date = vacat::pack_date(2024, 1, 10);
    v.end_date = vacat::pack_date(2024, 1, 20);
    v.begun = static_cast<std::uint8_t>(c.begun);
    EXPECT_STREQ(vacation_state(v, vacat::pack_date(2024, 1, c.today_day)), c.state)
        << c.begun << " " << c.today_day;
  }
}

// MM/DD/YY of today plus `days`, by the system clock as the sysop commands see it.
std::string date_from_now(int days) {
  std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}/{:02}/{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
}

TEST_F(AdminTest, VacationsListAndDeleteRemovesTheVacation) {
  // A vacation planned today for tomorrow, so that starting the module for the deletion runs
  // no sweep that would end it first.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  std::istringstream script("account alice keys=USER,SYSOP\ntoday " + std::string(today) +
                            "\nstart\nlogon alice\nenter alice\ntype alice P\ntype alice " +
                            date_from_now(1) + "\ntype alice " + date_from_now(20) + "\n");
  std::ostringstream played, problems;
  PlayOptions options;
  options.module_dir = BBS_MODULE_DIR;
  options.messages = testing::numbered_messages_path();
  options.data_dir = dir_;
  ASSERT_EQ(play_scenario(script, played, problems, options), 0) << problems.str();

  ASSERT_EQ(list_vacations(context_), 0) << err_.str();
  EXPECT_THAT(take_out(), HasSubstr("alice "));
  EXPECT_THAT(out_.str(), Not(HasSubstr("running")));

  ASSERT_EQ(account_delete(context_, "ALICE"), 0) << err_.str();
  EXPECT_THAT(take_out(), HasSubstr("account alice deleted"));
  ASSERT_EQ(list_vacations(context_), 0);
  EXPECT_EQ(take_out(), "");
  EXPECT_EQ(account_delete(context_, "alice"), 1);

  ASSERT_EQ(show_audit(context_, std::nullopt), 0);
  const std::string audit = take_out();
  EXPECT_THAT(audit, HasSubstr("Hobrek Vacation 1.5"));
  ASSERT_EQ(show_audit(context_, 1), 0);
  const std::string last = take_out();
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
  EXPECT_TRUE(audit.ends_with(last));
}

}  // namespace
}  // namespace bbs
