// logon.cc: a logon during a vacation ends it, from the logon check or from the user hook; a
// logon shortly before one is reminded of it.
#include <cstdint>

#include "data/date_rules.h"
#include "data/records.h"
#include "data/texts.h"
#include "lifecycle/lifecycle.h"
#include "state/audit.h"
#include "state/catalogue.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {

namespace {

// Whether the current user has a vacation that counts as running: its record exists and today
// is on or after its start, begun by the sweep or not, past its end or not. Expects
// vacation_file selected.
bool vacation_running(PackedDate now) {
  VacationRecord vacation{};
  const UseridText userid(current_account->userid);
  return query_data_file(&vacation, userid.text, 0, kGetEqual, 0) &&
         has_begun(now, vacation.start_date);
}

void print_halted_notice() {
  MessageScope messages;
  print_message(kMsgHalted);
  send_output(current_channel);
}

// Lowers the live day counter by one for the day of the return, or, when it is below 2, moves
// the stored account to the class that follows.
void charge_return_day(const ClassRecord& class_record, const UseridText& userid) {
  if (current_account->days >= 2) {
    current_account->days = static_cast<std::uint16_t>(current_account->days - 1);
    return;
  }
  const ClassNameText follow_on(class_record.follow_on_class);
  AccountRecord account{};
  DataFileScope selected(account_file);
  if (query_data_file(&account, userid.text, 0, kGetEqual, 0)) {
    switch_account_class(&account, 1, follow_on.text, 1, 0);
    update_record(&account);
  }
}

void clear_vacation_bit(const UseridText& userid) {
  if ((current_account->flags & kFlagVacation) == 0) return;
  AccountRecord account{};
  DataFileScope selected(account_file);
  if (query_data_file(&account, userid.text, 0, kGetEqual, 0)) {
    current_account->flags = static_cast<std::uint16_t>(current_account->flags & ~kFlagVacation);
    account.flags = static_cast<std::uint16_t>(account.flags & ~kFlagVacation);
    update_record(&account);
  }
}

}  // namespace

void end_vacation_now() {
  const UseridText userid(current_account->userid);
  bool deleted = false;
  if (query_data_file(nullptr, userid.text, 0, kGetEqual, 0)) {
    delete_record();
    deleted = true;
  }
  const ClassRecord* class_record = find_class(ClassNameText(current_account->class_name).text);
  if (class_record == nullptr) {
    audit(kAuditNoClass, userid.text);
  } else if (today() == last_sweep_date && (class_record->flags & kClassCountsDays) != 0) {
    // Today's sweep already credited today; the day of the return is the user's own.
    charge_return_day(*class_record, userid);
  }
  // Whatever became of the day counter, an ended vacation must not leave the account marked.
  if (deleted) clear_vacation_bit(userid);
  audit(kAuditHaltedByUser, userid.text);
}

int vacation_logon_check(std::int32_t argument) {
  if (saved_logon_hook != nullptr && saved_logon_hook(argument) == 0) return 0;
  const PackedDate now = today();
  DataFileScope selected(vacation_file);
  if (vacation_running(now)) {
    end_vacation_now();
    halted_notice[current_channel] = 1;
  }
  return 1;
}

int vacation_logon() {
  const PackedDate now = today();
  const UseridText userid(current_account->userid);
  VacationRecord vacation{};
  DataFileScope selected(vacation_file);
  if (query_data_file(&vacation, userid.text, 0, kGetEqual, 0)) {
    if (reminder_due(now, vacation.start_date, config.reminder_days)) {
      MessageScope messages;
      print_message(kMsgReminder, DateText(vacation.start_date).text,
                    DateText(vacation.end_date).text);
      send_output(current_channel);
    }
  } else if (halted_notice[current_channel] == 1) {
    halted_notice[current_channel] = 0;
    print_halted_notice();
  }
  return 0;
}

void vacation_user_hook() {
  const PackedDate now = today();
  {
    DataFileScope selected(vacation_file);
    if (vacation_running(now)) {
      end_vacation_now();
      MessageScope messages;
      print_message(kMsgHalted);
      deliver_to_current_channel();
    }
  }
  halted_notice[current_channel] = 0;
}

void deliver_to_current_channel() {
  const int channel = current_channel;
  delivery_channel = channel;
  deliver_output();
  current_channel = channel;
}

}  // namespace vacat
