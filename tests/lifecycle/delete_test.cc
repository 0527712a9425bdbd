/*
 * Deletes one account per case through the host and reads back which vacation records, accounts
 * and audit entries remain. Each case builds its own host, so one deletion cannot influence the
 * next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "data/dates.h"
#include "tests/support/module_host.h"

namespace vacat {
namespace {

using bbs::testing::ModuleHost;
using ::testing::IsEmpty;

// Deleting an account takes its vacation with it, planned or running, without an audit entry;
// the other vacations stay.
TEST(DeleteTest, DeletingAnAccountRemovesOnlyItsVacation) {
  static const struct {
    const char* userid;
    const char* left;
  } cases[] = {
      {"ann", "cy dee"},      // planned
      {"cy", "ann dee"},      // running
      {"bob", "ann cy dee"},  // none
  };
  for (const auto& c : cases) {
    ModuleHost h(1997, 3, 5);
    h.add_class("PAID", true);
    for (const char* u : {"ann", "bob", "cy"}) h.add_account(u, "PAID", 5);
    h.start();
    h.seed_vacation("ann", pack_date(1997, 3, 10), pack_date(1997, 3, 20));
    h.seed_vacation("cy", pack_date(1997, 3, 1), pack_date(1997, 3, 20), 1);
    // dee has a vacation but no account, so the record must survive in all three cases.
    h.seed_vacation("dee", pack_date(1997, 3, 10), pack_date(1997, 3, 20));
    // Empties the audit list of what start-up wrote; the check for no entries below then speaks of
    // the deletion alone.
    h.take_audits();
    ASSERT_TRUE(h.host().delete_account(c.userid));
    std::string left;
    for (const auto& v : h.vacations()) left += (left.empty() ? "" : " ") + std::string(v.userid);
    EXPECT_EQ(left, c.left) << c.userid;
    EXPECT_FALSE(h.host().find_account(c.userid).has_value());
    EXPECT_THAT(h.take_audits(), IsEmpty()) << c.userid;
  }
}

}  // namespace
}  // namespace vacat
