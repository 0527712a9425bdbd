// The module's definition file declares to the host what the module prints and reads of its
// message file: it must say what the module's own table of messages and options says.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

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

}  // namespace
}  // namespace vacat
