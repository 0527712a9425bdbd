// change.cc: a user reviews, changes or cancels their vacation before it begins (main menu
// "C", sub-states 3, 6 and 7).
#include "data/dates.h"
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "module/catalogue.h"
#include "module/module.h"

namespace vacat {
namespace {

// New start dates keep the vacation from min_vacation_days to 999 days long and in the future.
DateRange new_start_range(PackedDate end) {
  PackedDate lowest = date_add_days(1, today());
  const PackedDate far_back = date_sub_days(999, end);
  if (far_back > lowest) lowest = far_back;
  const int days = date_days_between(lowest, end) - config.min_vacation_days;
  return {lowest, date_add_days(static_cast<std::int16_t>(days), lowest)};
}

DateRange new_end_range(PackedDate start) {
  return {date_add_days(static_cast<std::int16_t>(config.min_vacation_days), start),
          date_add_days(999, start)};
}

void print_dates(PackedDate start, PackedDate end) {
  print_message(kMsgYourVacation, date_text(start).text, date_text(end).text);
}

void load_pending(const VacationRecord& record) {
  pending_dates[current_channel] = {record.start_date, record.end_date};
}

// The record vanished between two lines (a sysop deleted it, the sweep ended it): whatever was
// printed for this line goes out with message 54.
int record_gone() {
  {
    MessageScope messages;
    print_message(kMsgVacationGone);
    send_to_user();
  }
  back_to_main_menu();
  return 1;
}

// The vacation began while the user was in this dialogue; it is the sweep's now.
bool has_begun(const VacationRecord& record) {
  return !(today() < record.start_date);
}

int cancel() {
  VacationRecord record{};
  if (find_own_vacation(&record) && !has_begun(record)) {
    delete_vacation(record.userid);
    MessageScope messages;
    print_message(kMsgCancelled);
    send_to_user();
  }
  back_to_main_menu();
  return 1;
}

DateRange new_range(bool start, PackedDate other_end) {
  return start ? new_start_range(other_end) : new_end_range(other_end);
}

// Sub-states 6 (start) and 7 (end) differ only in the date they take, its range and prompts.
int take_new_date(bool start) {
  PendingDates& pending = pending_dates[current_channel];
  const int ask = start ? kMsgAskStart : kMsgAskEnd;
  if (typed("X")) {
    back_to_main_menu();
    return 1;
  }
  if (!one_word()) {
    MessageScope messages;
    print_range(ask, new_range(start, start ? pending.end : pending.start));
    send_to_user();
    return 1;
  }
  MessageScope messages;
  VacationRecord record{};
  if (typed("?")) {
    if (start) {
      print_message(kMsgHelpNewStart);
    } else {
      print_message(kMsgHelpNewEnd, 998);
    }
    if (!find_own_vacation(&record)) return record_gone();
    load_pending(record);
    print_dates(record.start_date, record.end_date);
    print_range(ask, new_range(start, start ? pending.end : pending.start));
    send_to_user();
    return 1;
  }
  if (!find_own_vacation(&record)) return record_gone();
  const PackedDate date = text_to_date(input_words[0]);
  // A new start is held to the end as stored, a new end to the start this dialogue holds.
  const DateRange range = new_range(start, start ? record.end_date : pending.start);
  if (refuse_date(date, range)) {
    print_range(start ? kMsgAskStart : kMsgAskEndAgain, range);
    send_to_user();
    return 1;
  }
  if (has_begun(record)) {
    back_to_main_menu();
    return 1;
  }
  (start ? pending.start : pending.end) = date;
  (start ? record.start_date : record.end_date) = date;
  rewrite_vacation(record);
  print_message(start ? kMsgStartChanged : kMsgEndChanged, date_text(date).text);
  print_dates(pending.start, pending.end);
  print_message(kMsgChangeMenu);
  send_to_user();
  set_substate(3);
  return 1;
}

}  // namespace

void open_change() {
  VacationRecord record{};
  if (!find_own_vacation(&record) || has_begun(record)) {
    show_main_menu();
    return;
  }
  load_pending(record);
  MessageScope messages;
  print_dates(record.start_date, record.end_date);
  print_message(kMsgChangeMenu);
  send_to_user();
  set_substate(3);
}

int handle_change_menu() {
  if (typed("D")) return cancel();
  if (typed("X")) {
    back_to_main_menu();
    return 1;
  }
  VacationRecord record{};
  if (!find_own_vacation(&record)) return record_gone();
  MessageScope messages;
  if (typed("S")) {
    load_pending(record);
    print_range(kMsgAskStart, new_start_range(record.end_date));
    set_substate(6);
  } else if (typed("E")) {
    load_pending(record);
    print_range(kMsgAskEnd, new_end_range(record.start_date));
    set_substate(7);
  } else if (typed("?")) {
    load_pending(record);
    print_message(kMsgChangeHelp);
    print_message(kMsgChangeMenu);
  } else {
    print_dates(record.start_date, record.end_date);
    print_message(kMsgChangeMenu);
  }
  send_to_user();
  return 1;
}

int handle_change_start() {
  return take_new_date(true);
}

int handle_change_end() {
  return take_new_date(false);
}

}  // namespace vacat
