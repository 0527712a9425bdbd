#include "tests/support/vacation_seed.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "host/runtime.h"

namespace bbs::testing {

void seed_vacations(const std::filesystem::path& data, int count, PackedDate start,
                    PackedDate end) {
  SystemClock clock;
  HostConfig config;
  config.data_dir = data;
  config.module_dir = BBS_MODULE_DIR;
  config.clock = &clock;
  Host host(config);
  host.atomically([&] {
    for (int i = 0; i < count; ++i) {
      AccountRecord a{};
      const std::string userid = fmt::format("Member{:05}", i);
      std::memcpy(a.userid, userid.data(), userid.size());
      std::memcpy(a.class_name, "Member", 6);
      a.days = 30;
      host.put_account(a);
    }
  });
  host.run_call(CallKind::kHostWrite, -1, [&] {
    DataFile* file = open_data_file("hbkvacat.dat", sizeof(vacat::VacationRecord));
    select_data_file(file);
    for (int i = 0; i < count; ++i) {
      vacat::VacationRecord v{};
      const std::string userid = fmt::format("Member{:05}", i);
      std::memcpy(v.userid, userid.data(), userid.size());
      v.start_date = start;
      v.end_date = end;
      insert_record(&v);
    }
    restore_data_file();
    close_data_file(file);
  });
}

}  // namespace bbs::testing
