#include <cstdint>
#include <cstring>

#include "data/dates.h"
#include "data/records.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/userid_text.h"
#include "module/catalogue.h"
#include "module/module.h"

namespace vacat {

namespace {

// The date text of `date`, copied out of the host's buffer, which the next conversion reuses.
struct DateText {
  char text[10];
  explicit DateText(PackedDate date) { copy_bounded(text, date_to_text(date), sizeof text); }
};

// Whether the current user has a vacation that counts as running: its record exists and today
// is on or after its start, begun by the sweep or not, past its end or not. Expects
// vacation_file selected.
bool vacation_running(PackedDate now) {
  VacationRecord vacation{};
  const UseridText userid(current_account->userid);
  return query_data_file(&vacation, userid.text, 0, kGetEqual, 0) && now >= vacation.start_date;
}

void print_halted_notice() {
  select_message_file(message_file);
  print_message(kMsgHalted);
  send_output(current_channel);
  restore_message_file();
}

// Lowers the live day counter by one for the day of the return, or, when it is below 2, moves
// the stored account to the class that follows.
void charge_return_day(const ClassRecord& class_record, const UseridText& userid) {
  if (current_account->days >= 2) {
    current_account->days = static_cast<std::uint16_t>(current_account->days - 1);
    return;
  }
  char follow_on[kClassNameSize];
  std::memcpy(follow_on, class_record.follow_on_class, kClassNameSize);
  follow_on[kClassNameSize - 1] = '\0';
  AccountRecord account{};
  select_data_file(account_file);
  if (query_data_file(&account, userid.text, 0, kGetEqual, 0)) {
    switch_account_class(&account, 1, follow_on, 1, 0);
    update_record(&account);
  }
  restore_data_file();
}

void clear_vacation_bit(const UseridText& userid) {
  if ((current_account->flags & kFlagVacation) == 0) return;
  AccountRecord account{};
  select_data_file(account_file);
  if (query_data_file(&account, userid.text, 0, kGetEqual, 0)) {
    current_account->flags = static_cast<std::uint16_t>(current_account->flags & ~kFlagVacation);
    account.flags = static_cast<std::uint16_t>(account.flags & ~kFlagVacation);
    update_record(&account);
  }
  restore_data_file();
}

}  // namespace

void end_vacation_now() {
  const UseridText userid(current_account->userid);
  bool deleted = false;
  if (query_data_file(nullptr, userid.text, 0, kGetEqual, 0)) {
    delete_record();
    deleted = true;
  }
  char class_name[kClassNameSize];
  std::memcpy(class_name, current_account->class_name, kClassNameSize);
  class_name[kClassNameSize - 1] = '\0';
  const ClassRecord* class_record = find_class(class_name);
  if (class_record == nullptr) {
    audit_entry("Hobrek Vacation ERROR", "Could not find class data for %s", userid.text);
  } else if (today() == last_sweep_date && (class_record->flags & kClassCountsDays) != 0) {
    // Today's sweep already credited today; the day of the return is the user's own.
    charge_return_day(*class_record, userid);
  }
  // Whatever became of the day counter, an ended vacation must not leave the account marked.
  if (deleted) clear_vacation_bit(userid);
  audit_entry("USER VACATION HALTED BY USER", "User-ID: %s", userid.text);
}

int vacation_logon_check(std::int32_t argument) {
  if (saved_logon_hook != nullptr && saved_logon_hook(argument) == 0) return 0;
  const PackedDate now = today();
  select_data_file(vacation_file);
  if (vacation_running(now)) {
    end_vacation_now();
    halted_notice[current_channel] = 1;
  }
  restore_data_file();
  return 1;
}

int vacation_logon() {
  const PackedDate now = today();
  const UseridText userid(current_account->userid);
  VacationRecord vacation{};
  select_data_file(vacation_file);
  if (query_data_file(&vacation, userid.text, 0, kGetEqual, 0)) {
    if (config.reminder_days > 0 && now <= vacation.start_date &&
        now >=
            date_sub_days(static_cast<std::int16_t>(config.reminder_days), vacation.start_date)) {
      select_message_file(message_file);
      const DateText start(vacation.start_date);
      const DateText end(vacation.end_date);
      print_message(kMsgReminder, start.text, end.text);
      send_output(current_channel);
      restore_message_file();
    }
  } else if (halted_notice[current_channel] == 1) {
    halted_notice[current_channel] = 0;
    print_halted_notice();
  }
  restore_data_file();
  return 0;
}

void vacation_user_hook() {
  const PackedDate now = today();
  select_data_file(vacation_file);
  if (vacation_running(now)) {
    end_vacation_now();
    select_message_file(message_file);
    print_message(kMsgHalted);
    deliver_to_current_channel();
    restore_message_file();
  }
  restore_data_file();
  halted_notice[current_channel] = 0;
}

void deliver_to_current_channel() {
  const int channel = current_channel;
  delivery_channel = channel;
  deliver_output();
  current_channel = channel;
}

}  // namespace vacat
