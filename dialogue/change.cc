// change.cc: a user reviews, changes or cancels their vacation before it begins (main menu
// "C", sub-states kChangeMenu, kChangeStart and kChangeEnd).
#include <algorithm>

#include "data/date_rules.h"
#include "data/texts.h"
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "state/catalogue.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {
namespace {

// New start dates keep the vacation from min_vacation_days to 999 days long and in the future.
DateRange start_range(PackedDate end) {
  return new_start_range(today(), end, config.min_vacation_days);
}

DateRange end_range(PackedDate start) {
  return own_end_range(start, config.min_vacation_days);
}

void print_dates(PackedDate start, PackedDate end) {
  print_message(kMsgYourVacation, DateText(start).text, DateText(end).text);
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

int cancel() {
  VacationRecord record{};
  if (find_own_vacation(&record) && !has_begun(today(), record.start_date)) {
    delete_vacation(record.userid);
    MessageScope messages;
    print_message(kMsgCancelled);
    send_to_user();
  }
  back_to_main_menu();
  return 1;
}

DateRange new_range(bool start, PackedDate other_end) {
  return start ? start_range(other_end) : end_range(other_end);
}

// kChangeStart and kChangeEnd differ only in the date they take, its range and prompts.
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
  // A new start is held to the end as stored, a new end to the start this dialogue holds;
  // and a new end also keeps to the start as stored, which a sysop may have moved meanwhile:
  // no earlier than after it, and no further from it than the longest vacation.
  DateRange range = new_range(start, start ? record.end_date : pending.start);
  if (!start) {
    const DateRange stored = end_range(record.start_date);
    range.lowest = std::max(range.lowest, stored.lowest);
    range.highest = std::min(range.highest, stored.highest);
  }
  if (refuse_date(date, range)) {
    print_range(start ? kMsgAskStart : kMsgAskEndAgain, range);
    send_to_user();
    return 1;
  }
  // The vacation began while the user was in this dialogue; it is the sweep's now.
  if (has_begun(today(), record.start_date)) {
    back_to_main_menu();
    return 1;
  }
  (start ? pending.start : pending.end) = date;
  (start ? record.start_date : record.end_date) = date;
  rewrite_vacation(record);
  print_message(start ? kMsgStartChanged : kMsgEndChanged, DateText(date).text);
  print_dates(pending.start, pending.end);
  print_message(kMsgChangeMenu);
  send_to_user();
  set_substate(Substate::kChangeMenu);
  return 1;
}

}  // namespace

void open_change() {
  VacationRecord record{};
  if (!find_own_vacation(&record) || has_begun(today(), record.start_date)) {
    show_main_menu();
    return;
  }
  load_pending(record);
  MessageScope messages;
  print_dates(record.start_date, record.end_date);
  print_message(kMsgChangeMenu);
  send_to_user();
  set_substate(Substate::kChangeMenu);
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
    print_range(kMsgAskStart, start_range(record.end_date));
    set_substate(Substate::kChangeStart);
  } else if (typed("E")) {
    load_pending(record);
    print_range(kMsgAskEnd, end_range(record.start_date));
    set_substate(Substate::kChangeEnd);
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
