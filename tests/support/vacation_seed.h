// vacation_seed.h: many accounts with a vacation each, written straight into a data directory
// while no board runs, for tests that need a long listing or a busy sweep.
#ifndef BBSHOST_TESTS_SUPPORT_VACATION_SEED_H_
#define BBSHOST_TESTS_SUPPORT_VACATION_SEED_H_

#include <filesystem>

#include "data/records.h"

namespace bbs::testing {

// Accounts Member00000... of the class Member, each with a vacation from `start` to `end`.
void seed_vacations(const std::filesystem::path& data, int count, PackedDate start, PackedDate end);

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_VACATION_SEED_H_
