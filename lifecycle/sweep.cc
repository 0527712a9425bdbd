// sweep.cc: the daily sweep starts the vacations whose day has come, credits their days and
// ends those that are over.
#include <algorithm>
#include <cstdint>

#include "data/date_rules.h"
#include "data/dates.h"
#include "data/records.h"
#include "data/texts.h"
#include "lifecycle/lifecycle.h"
#include "state/audit.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {

namespace {

constexpr std::int32_t kMaxDayCounter = 65535;

// The vacation's end has come: the record goes, and the account is released unless the record
// asks to keep its vacation bit. No days are credited on the last run.
void end_vacation(const VacationRecord& vacation, const UseridText& userid) {
  delete_record();
  audit(kAuditEnded, userid.text);
  if (vacation.keep_flag != 0) return;
  AccountRecord account{};
  DataFileScope selected(account_file);
  if (query_data_file(&account, userid.text, 0, kGetEqual, 0) &&
      (account.flags & kFlagVacation) != 0) {
    account.flags = static_cast<std::uint16_t>(account.flags & ~kFlagVacation);
    update_record(&account);
  }
}

// Days to credit for a running vacation: from the later of its start and the previous sweep up
// to today. A previous sweep after today (the clock was set back) credits nothing.
std::int32_t days_to_credit(const VacationRecord& vacation, PackedDate now) {
  const PackedDate first = std::max(vacation.start_date, last_sweep_date);
  if (first >= now) return 0;
  return date_days_between(first, now);
}

// Credits the account of a running vacation and marks it; returns false, with nothing written,
// when the account or its class is not there. Expects account_file selected.
bool credit_account(const VacationRecord& vacation, const UseridText& userid, PackedDate now) {
  AccountRecord account{};
  if (!query_data_file(&account, userid.text, 0, kGetEqual, 0)) return false;
  const ClassRecord* class_record = find_class(ClassNameText(account.class_name).text);
  if (class_record == nullptr) {
    // Left unchanged, so the vacation does not start and the error recurs until the class exists.
    audit(kAuditNoClass, UseridText(account.userid).text);
    return false;
  }
  if ((class_record->flags & kClassCountsDays) != 0) {
    const std::int32_t sum = std::int32_t{account.days} + days_to_credit(vacation, now);
    account.days = static_cast<std::uint16_t>(std::clamp(sum, std::int32_t{0}, kMaxDayCounter));
  }
  account.flags = static_cast<std::uint16_t>(account.flags | kFlagVacation);
  update_record(&account);
  return true;
}

void run_vacation(VacationRecord& vacation, const UseridText& userid, PackedDate now) {
  bool credited = false;
  {
    DataFileScope selected(account_file);
    credited = credit_account(vacation, userid, now);
  }
  // Back in the vacation file, whose last found record is this vacation again.
  if (credited && vacation.begun == 0) {
    vacation.begun = 1;
    update_record(&vacation);
    audit(kAuditStarted, userid.text);
  }
}

void write_stamp(PackedDate now) {
  DataFileScope selected(stamp_file);
  SweepStamp stamp{};
  if (query_data_file(&stamp, nullptr, 0, kGetFirst, 0)) {
    stamp.stamp_key = 0;
    stamp.sweep_date = now;
    update_record(&stamp);
  }
}

}  // namespace

void daily_sweep() {
  const PackedDate now = today();
  if (last_sweep_date == now) return;

  {
    VacationRecord vacation{};
    DataFileScope selected(vacation_file);
    int found = query_data_file(&vacation, nullptr, 0, kGetFirst, 0);
    while (found) {
      // The walk goes on from this user-ID, so deleting this record does not disturb it.
      const UseridText userid(vacation.userid);
      if (is_over(now, vacation.end_date)) {
        end_vacation(vacation, userid);
      } else if (has_begun(now, vacation.start_date)) {
        run_vacation(vacation, userid, now);
      }
      found = query_data_file(&vacation, userid.text, 0, kGetNextGreater, 0);
    }
  }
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
