// editor.cc: the sysop looks up, edits and deletes any user's vacation (main menu "E",
// sub-states 8 to 11).
#include "data/dates.h"
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "module/catalogue.h"
#include "module/module.h"

namespace vacat {
namespace {

constexpr char kChangedBrief[] = "USER VACATION CHANGED BY SYSOP";
constexpr char kDeletedBrief[] = "USER VACATION DELETED BY SYSOP";

// From tomorrow (or end - 999 days, when later) to the day before the end.
DateRange start_range(const VacationRecord& record) {
  PackedDate lowest = date_add_days(1, today());
  const PackedDate far_back = date_sub_days(999, record.end_date);
  if (far_back > lowest) lowest = far_back;
  const int days = date_days_between(lowest, record.end_date);
  return {lowest, date_add_days(static_cast<std::int16_t>(days - 1), lowest)};
}

// After the start and after today, at most 999 days from the start.
DateRange end_range(const VacationRecord& record) {
  const PackedDate now = today();
  const PackedDate after = now < record.start_date ? record.start_date : now;
  return {date_add_days(1, after), date_add_days(999, record.start_date)};
}

void print_view(const VacationRecord& record) {
  const PackedDate now = today();
  print_message(kMsgTheirVacation, record.userid, date_text(record.start_date).text,
                date_text(record.end_date).text);
  print_message(kMsgView1);
  if (now < record.start_date) {
    print_message(kMsgView2);
    print_message(kMsgView3);
  }
  if (now < record.end_date) print_message(kMsgView4);
  print_message(kMsgMenuClose1);
  print_message(kMsgView5);
  print_message(kMsgMenuLast);
}

void ask_new_start(const VacationRecord& record) {
  const DateRange range = start_range(record);
  print_message(kMsgAskNewStartOf, record.userid, date_text(record.start_date).text,
                date_text(record.end_date).text, date_text(range.lowest).text,
                date_text(range.highest).text);
}

void ask_new_end(const VacationRecord& record) {
  const DateRange range = end_range(record);
  print_message(kMsgAskNewEndOf, record.userid, date_text(record.start_date).text,
                date_text(record.end_date).text, date_text(range.lowest).text,
                date_text(range.highest).text);
}

void print_prompt(int message, const VacationRecord& record, DateRange range) {
  print_message(message, record.userid, date_text(range.lowest).text,
                date_text(range.highest).text);
}

// Reads the vacation being edited again; when it has gone, says so (after whatever this line
// printed already) and goes back to asking whose vacation to edit.
bool reread(VacationRecord* record) {
  if (find_vacation(target_userid[current_channel], record)) return true;
  print_message(kMsgNoVacationOf, target_userid[current_channel]);
  print_message(kMsgAskEditUser);
  send_to_user();
  set_substate(8);
  return false;
}

void ask_user() {
  print_message(kMsgAskEditUser);
  send_to_user();
}

void delete_shown(const VacationRecord& record) {
  delete_vacation(record.userid);
  release_vacation_flag(record);
  audit_entry(kDeletedBrief, "%s by %s", record.userid, current_account->userid);
  print_message(kMsgDeleted, target_userid[current_channel]);
  ask_user();
  set_substate(8);
}

// A date typed in sub-state 10 or 11: refused with 37 or 36 and the prompt again, or written.
// `start` selects which date of the record is being changed.
void take_new_date(VacationRecord& record, bool start) {
  const PackedDate date = text_to_date(input_words[0]);
  const DateRange range = start ? start_range(record) : end_range(record);
  const int prompt = start ? kMsgAskStartFor : kMsgAskEndFor;
  if (refuse_date(date, range)) {
    print_prompt(prompt, record, range);
  } else if (start && !(today() < record.start_date)) {
    // Begun since "S" was taken: a running vacation keeps its start, as "S" itself would say.
    print_view(record);
    set_substate(9);
  } else {
    (start ? record.start_date : record.end_date) = date;
    rewrite_vacation(record);
    audit_entry(kChangedBrief, "%s by %s", record.userid, current_account->userid);
    print_message(start ? kMsgStartChangedOf : kMsgEndChangedOf, record.userid,
                  date_text(date).text);
    print_view(record);
    set_substate(9);
  }
  send_to_user();
}

}  // namespace

void open_editor() {
  MessageScope messages;
  ask_user();
  set_substate(8);
}

int handle_edit_choose() {
  if (typed("X")) {
    back_to_main_menu();
    return 1;
  }
  MessageScope messages;
  if (typed("?")) {
    print_message(kMsgHelpEditUser);
    ask_user();
    return 1;
  }
  if (input_word_count == 0) {
    ask_user();
    return 1;
  }
  char typed_userid[kTypedUseridSize];
  AccountRecord account{};
  // Too long to be anyone's user-ID: refused before it could reach the 30-byte target.
  if (!join_typed_userid(typed_userid, 0) || !find_account(typed_userid, &account)) {
    print_message(kMsgNoAccount, typed_userid);
    ask_user();
    return 1;
  }
  char* target = target_userid[current_channel];
  copy_bounded(target, account.userid, kUseridSize);
  VacationRecord record{};
  if (!find_vacation(target, &record)) {
    print_message(kMsgNoVacationOf, target);
    ask_user();
    return 1;
  }
  copy_bounded(target, record.userid, kUseridSize);
  print_view(record);
  send_to_user();
  set_substate(9);
  return 1;
}

int handle_edit_view() {
  MessageScope messages;
  VacationRecord record{};
  if (!reread(&record)) return 1;
  const PackedDate now = today();
  if (typed("D")) {
    delete_shown(record);
    return 1;
  }
  if (typed("S") && now < record.start_date) {
    ask_new_start(record);
    set_substate(10);
  } else if (typed("E") && now < record.end_date) {
    ask_new_end(record);
    set_substate(11);
  } else if (typed("X")) {
    print_message(kMsgAskEditUser);
    set_substate(8);
  } else if (typed("?")) {
    print_message(kMsgHelpView, 998);
    print_view(record);
  } else {
    print_view(record);
  }
  send_to_user();
  return 1;
}

int handle_edit_start() {
  MessageScope messages;
  VacationRecord record{};
  const bool help = typed("?");
  if (help) print_message(kMsgHelpNewStartOf, target_userid[current_channel]);
  if (!reread(&record)) return 1;
  if (typed("X")) {
    print_view(record);
    set_substate(9);
  } else if (help || !one_word()) {
    ask_new_start(record);
  } else {
    take_new_date(record, true);
    return 1;
  }
  send_to_user();
  return 1;
}

int handle_edit_end() {
  MessageScope messages;
  VacationRecord record{};
  const bool help = typed("?");
  if (help) print_message(kMsgHelpNewEndOf);
  if (!reread(&record)) return 1;
  if (typed("X")) {
    print_view(record);
    set_substate(9);
  } else if (help || !one_word()) {
    ask_new_end(record);
  } else {
    take_new_date(record, false);
    return 1;
  }
  send_to_user();
  return 1;
}

}  // namespace vacat
