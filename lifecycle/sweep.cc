#include <algorithm>
#include <cstdint>
#include <cstring>

#include "data/dates.h"
#include "data/records.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/userid_text.h"
#include "module/module.h"

namespace vacat {

namespace {

constexpr std::int32_t kMaxDayCounter = 65535;

// The vacation's end has come: the record goes, and the account is released unless the record
// asks to keep its vacation bit. No days are credited on the last run.
void end_vacation(const VacationRecord& vacation, const UseridText& userid) {
  delete_record();
  audit_entry("USER VACATION ENDED", "User-ID: %s", userid.text);
  if (vacation.keep_flag != 0) return;
  AccountRecord account{};
  select_data_file(account_file);
  if (query_data_file(&account, userid.text, 0, kGetEqual, 0) &&
      (account.flags & kFlagVacation) != 0) {
    account.flags = static_cast<std::uint16_t>(account.flags & ~kFlagVacation);
    update_record(&account);
  }
  restore_data_file();
}

// Days to credit for a running vacation: from the later of its start and the previous sweep up
// to today. A previous sweep after today (the clock was set back) credits nothing.
std::int32_t days_to_credit(const VacationRecord& vacation, PackedDate now) {
  const PackedDate first = std::max(vacation.start_date, last_sweep_date);
  if (first >= now) return 0;
  return date_days_between(first, now);
}

void run_vacation(VacationRecord& vacation, const UseridText& userid, PackedDate now) {
  AccountRecord account{};
  select_data_file(account_file);
  if (!query_data_file(&account, userid.text, 0, kGetEqual, 0)) {
    restore_data_file();
    return;
  }
  char class_name[kClassNameSize];
  std::memcpy(class_name, account.class_name, kClassNameSize);
  class_name[kClassNameSize - 1] = '\0';
  const ClassRecord* class_record = find_class(class_name);
  if (class_record == nullptr) {
    // Left unchanged, so the vacation does not start and the error recurs until the class exists.
    audit_entry("Hobrek Vacation ERROR", "Could not find class data for %s",
                UseridText(account.userid).text);
    restore_data_file();
    return;
  }
  if ((class_record->flags & kClassCountsDays) != 0) {
    const std::int32_t sum = std::int32_t{account.days} + days_to_credit(vacation, now);
    account.days = static_cast<std::uint16_t>(std::clamp(sum, std::int32_t{0}, kMaxDayCounter));
  }
  account.flags = static_cast<std::uint16_t>(account.flags | kFlagVacation);
  update_record(&account);
  // Back in the vacation file, whose last found record is this vacation again.
  restore_data_file();
  if (vacation.begun == 0) {
    vacation.begun = 1;
    update_record(&vacation);
    audit_entry("USER VACATION STARTED", "User-ID: %s", userid.text);
  }
}

void write_stamp(PackedDate now) {
  select_data_file(stamp_file);
  SweepStamp stamp{};
  if (query_data_file(&stamp, nullptr, 0, kGetFirst, 0)) {
    stamp.stamp_key = 0;
    stamp.sweep_date = now;
    update_record(&stamp);
  }
  restore_data_file();
}

}  // namespace

void daily_sweep() {
  const PackedDate now = today();
  if (last_sweep_date == now) return;

  VacationRecord vacation{};
  select_data_file(vacation_file);
  int found = query_data_file(&vacation, nullptr, 0, kGetFirst, 0);
  while (found) {
    // The walk goes on from this user-ID, so deleting this record does not disturb it.
    const UseridText userid(vacation.userid);
    if (now >= vacation.end_date) {
      end_vacation(vacation, userid);
    } else if (now >= vacation.start_date) {
      run_vacation(vacation, userid, now);
    }
    found = query_data_file(&vacation, userid.text, 0, kGetNextGreater, 0);
  }
  restore_data_file();
  // Only now: while the walk credits days it needs the date of the previous sweep.
  last_sweep_date = now;
  write_stamp(now);
}

void vacation_midnight() {
  daily_sweep();
}

void vacation_timer() {
  daily_sweep();
  schedule_routine(config.timer_seconds, vacation_timer);
}

}  // namespace vacat
