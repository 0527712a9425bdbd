// plan.cc: a user plans a vacation of their own (main menu "P", sub-states kPlanStart and
// kPlanEnd).
#include "data/date_rules.h"
#include "data/dates.h"
#include "data/texts.h"
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "lifecycle/lifecycle.h"
#include "state/catalogue.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {
namespace {

// Leads a user through planning a vacation: open_plan asks for the start, handle_plan_start stores
// it in the channel's pending dates, and handle_plan_end checks the end against it and has the
// record written. Both handlers test user_may_create on each line other than "X", since the means
// to pay may go between two lines. Nothing is charged or stored before a valid end date, so
// leaving earlier costs nothing.
DateRange end_range(PackedDate start) {
  return own_end_range(start, config.min_vacation_days);
}

// Only asks; the callers set kPlanStart themselves.
void ask_start(PackedDate now) {
  MessageScope messages;
  print_range(kMsgAskStart, own_start_range(now));
  send_to_user();
}

// The user's means ran out between two lines.
void refuse_unpaid() {
  {
    MessageScope messages;
    char credits[16];
    copy_bounded(credits, number_to_text(current_account->credits), sizeof credits);
    print_message(kMsgCannotPay, config.credit_price, credits, config.day_price,
                  current_account->days);
    send_to_user();
  }
  back_to_main_menu();
}

void create_own_vacation(PackedDate end) {
  PendingDates& pending = pending_dates[current_channel];
  pending.end = end;
  // A sysop may have set one up for this user since "P": it stands, and nothing is charged.
  if (find_own_vacation(nullptr)) {
    back_to_main_menu();
    return;
  }
  {
    MessageScope messages;
    print_message(kMsgCreated, DateText(pending.start).text, DateText(pending.end).text);
    send_to_user();
  }
  // Comes after the test for an existing vacation, so the early return above leaves the account
  // uncharged.
  charge_current_user();
  VacationRecord record{};
  copy_bounded(record.userid, current_account->userid, sizeof record.userid);
  record.start_date = pending.start;
  record.end_date = pending.end;
  {
    DataFileScope selected(vacation_file);
    insert_record(&record);
  }
  back_to_main_menu();
}

}  // namespace

void open_plan() {
  // The same two tests decide whether the menu offers planning; they are repeated because "P" can
  // be typed when it was not offered.
  if (find_own_vacation(nullptr) || !user_may_create()) {
    show_main_menu();
    return;
  }
  ask_start(today());
  set_substate(Substate::kPlanStart);
}

int handle_plan_start() {
  if (typed("X")) {
    back_to_main_menu();
    return 1;
  }
  if (!user_may_create()) {
    refuse_unpaid();
    return 1;
  }
  // Worked out afresh for each line, so the window follows the date if midnight passes before the
  // answer.
  const DateRange window = own_start_range(today());
  MessageScope messages;
  if (typed("?")) {
    print_message(kMsgHelpStart);
    print_range(kMsgAskStart, window);
  } else if (one_word()) {
    const PackedDate date = text_to_date(input_words[0]);
    // A true result means the date was refused, and the question is added to the same output;
    // otherwise the date is kept and the end is asked.
    if (refuse_date(date, window)) {
      print_range(kMsgAskStart, window);
    } else {
      pending_dates[current_channel].start = date;
      print_range(kMsgAskEndAgain, end_range(date));
      set_substate(Substate::kPlanEnd);
    }
  } else {
    print_range(kMsgAskStart, window);
  }
  send_to_user();
  return 1;
}

int handle_plan_end() {
  if (typed("X")) {
    // "X" steps back to the start question here, not to the main menu as in handle_plan_start.
    ask_start(today());
    set_substate(Substate::kPlanStart);
    return 1;
  }
  if (!user_may_create()) {
    refuse_unpaid();
    return 1;
  }
  const DateRange range = end_range(pending_dates[current_channel].start);
  if (typed("?")) {
    MessageScope messages;
    print_message(kMsgHelpEnd);
    print_range(kMsgAskEnd, range);
    send_to_user();
    return 1;
  }
  if (!one_word()) {
    MessageScope messages;
    print_range(kMsgAskEnd, range);
    send_to_user();
    return 1;
  }
  const PackedDate date = text_to_date(input_words[0]);
  // The accepted date is handled before the message scope below opens, as create_own_vacation
  // opens its own and sends its own output.
  if (date_is_valid(date) && in_range(date, range)) {
    create_own_vacation(date);
    return 1;
  }
  MessageScope messages;
  refuse_date(date, range);
  print_range(kMsgAskEndAgain, range);
  send_to_user();
  return 1;
}

}  // namespace vacat
