/*
 * Writes member accounts and their vacation records through a Host. seed_vacations opens one of
 * its own, stores the accounts in one atomic step, then adds the vacations in a single host call.
 */
#include "tests/support/vacation_seed.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "host/runtime.h"
#include "views/views.h"

namespace bbs::testing {

void put_member(Host& host, const std::string& userid, std::uint16_t days) {
  AccountRecord a{};
  // The record starts zeroed, so a short userid stays zero-padded; callers keep it within the
  // field.
  std::memcpy(a.userid, userid.data(), userid.size());
  std::memcpy(a.class_name, "Member", 6);
  a.days = days;
  host.put_account(a);
}

void put_vacations(Host& host, const std::vector<std::string>& userids, PackedDate start,
                   PackedDate end) {
  host.run_call(CallKind::kHostWrite, -1, [&] {
    DataFile* file = open_data_file(kVacationFile, sizeof(vacat::VacationRecord));
    select_data_file(file);
    for (const std::string& userid : userids) {
      vacat::VacationRecord v{};
      std::memcpy(v.userid, userid.data(), userid.size());
      v.start_date = start;
      v.end_date = end;
      insert_record(&v);
    }
    // Restored before the close, so the closed file does not stay selected.
    restore_data_file();
    close_data_file(file);
  });
}

void seed_vacations(const std::filesystem::path& data, int count, PackedDate start,
                    PackedDate end) {
  // Declared before the Host, which gets its address through the config, so it outlives it.
  SystemClock clock;
  HostConfig config;
  config.data_dir = data;
  config.module_dir = BBS_MODULE_DIR;
  config.clock = &clock;
  Host host(config);
  std::vector<std::string> userids;
  // Padded to five digits: 7 gives Member00007.
  for (int i = 0; i < count; ++i) userids.push_back(fmt::format("Member{:05}", i));
  host.atomically([&] {
    for (const std::string& userid : userids) put_member(host, userid);
  });
  put_vacations(host, userids, start, end);
}

}  // namespace bbs::testing
