// vacation_seed.h: many accounts with a vacation each, written straight into a data directory
// while no board runs, for tests that need a long listing or a busy sweep.
#ifndef BBSHOST_TESTS_SUPPORT_VACATION_SEED_H_
#define BBSHOST_TESTS_SUPPORT_VACATION_SEED_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "data/records.h"
#include "host/runtime.h"

namespace bbs::testing {

// An account of the class Member with `days` on its counter, put straight into the account file.
void put_member(Host& host, const std::string& userid, std::uint16_t days = 30);
// Vacations of `userids` from `start` to `end`, written in one call through the host's data-file
// services, as the module writes them.
void put_vacations(Host& host, const std::vector<std::string>& userids, PackedDate start,
                   PackedDate end);

// Accounts Member00000... of the class Member, each with a vacation from `start` to `end`.
void seed_vacations(const std::filesystem::path& data, int count, PackedDate start, PackedDate end);

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_VACATION_SEED_H_
