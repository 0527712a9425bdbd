// The module's definition file declares to the host what the module prints and reads of its
// message file: it must say what the module's own table of messages and options says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "host/message_file.h"
#include "state/catalogue.h"

namespace vacat {
namespace {

TEST(Declaration, TheDefinitionFileDeclaresEveryMessageAndOptionAsTheModuleUsesThem) {
  const std::optional<bbs::MessageCatalogue> declared =
      bbs::find_message_catalogue(std::filesystem::path(BBS_SOURCE_DIR) / "module", "hbkvacat");
  ASSERT_TRUE(declared);
  std::map<int, std::string> messages;
  for (const MessageSpec& spec : kMessageSpecs) messages[spec.number] = spec.args;
  EXPECT_EQ(declared->messages, messages);

  std::set<int> numbers;
  for (const auto& [number, option] : declared->options) numbers.insert(number);
  EXPECT_EQ(numbers, (std::set<int>{kOptUserKey, kOptSysopKey, kOptTimerSeconds, kOptReminderDays,
                                    kOptMinVacationDays, kOptCreditPrice, kOptDayPrice}));
  EXPECT_FALSE(declared->options.at(kOptUserKey).numeric);
  EXPECT_FALSE(declared->options.at(kOptSysopKey).numeric);
  EXPECT_TRUE(declared->options.at(kOptDayPrice).numeric);
}

// The bounds of a numeric option are declared once, in the definition file; the shipped message
// file's value must lie within them, and its comment, which tells the operator the range,
// must name the same bounds.
TEST(Declaration, TheShippedOptionsLieWithinTheDeclaredBoundsAndSaySo) {
  const std::optional<bbs::MessageCatalogue> declared =
      bbs::find_message_catalogue(std::filesystem::path(BBS_SOURCE_DIR) / "module", "hbkvacat");
  ASSERT_TRUE(declared);
  std::ifstream in(std::filesystem::path(BBS_SOURCE_DIR) / "messages/hbkvacat.msg");
  ASSERT_TRUE(in);
  static const std::regex option_line(R"(^(\d+) = (?:(-?\d+)|"[^"]*") *#(.*)$)");
  std::set<int> shipped;
  bool in_options = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') in_options = line == "[options]";
    std::smatch m;
    if (!in_options || !std::regex_match(line, m, option_line)) continue;
    const int number = std::stoi(m[1].str());
    SCOPED_TRACE(line);
    shipped.insert(number);
    ASSERT_EQ(declared->options.count(number), 1U);
    const bbs::MessageCatalogue::Option& use = declared->options.at(number);
    EXPECT_EQ(use.numeric, m[2].matched);
    if (!m[2].matched) continue;
    const long long value = std::stoll(m[2].str());
    EXPECT_GE(value, use.min);
    EXPECT_LE(value, use.max);
    const std::string range = std::to_string(use.min) + " to " + std::to_string(use.max);
    EXPECT_NE(m[3].str().find(range), std::string::npos) << "the comment should say " << range;
  }
  std::set<int> numbers;
  for (const auto& [number, option] : declared->options) numbers.insert(number);
  EXPECT_EQ(shipped, numbers);
}

}  // namespace
}  // namespace vacat
