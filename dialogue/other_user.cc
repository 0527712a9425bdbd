// other_user.cc: the sysop sets up a vacation for another user, free or at that user's cost
// (main menu "O", sub-states 13 to 17 and 19).
#include "data/dates.h"
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "lifecycle/lifecycle.h"
#include "module/catalogue.h"
#include "module/module.h"

namespace vacat {
namespace {

constexpr char kFreeBrief[] = "Hobrek Free Vacation Created";
constexpr char kPaidBrief[] = "Hobrek Paid Vacation Created";

// From tomorrow to 1000 days ahead.
DateRange start_range() {
  const PackedDate lowest = date_add_days(1, today());
  return {lowest, date_add_days(999, lowest)};
}

// From the day after the start, for 1000 days.
DateRange end_range(PackedDate start) {
  const PackedDate lowest = date_add_days(1, start);
  return {lowest, date_add_days(999, lowest)};
}

const char* target() {
  return target_userid[current_channel];
}
PendingDates& pending() {
  return pending_dates[current_channel];
}

void print_prompt(int message, DateRange range) {
  print_message(message, target(), date_text(range.lowest).text, date_text(range.highest).text);
}

// The questions of this dialogue; the caller sends them.
void print_ask_user() {
  print_message(kMsgAskOtherUser);
}

void print_replace() {
  print_message(kMsgReplace, target(), date_text(pending().start).text,
                date_text(pending().end).text);
}

void print_ask_start() {
  print_prompt(kMsgAskStartFor, start_range());
}

void print_ask_end() {
  print_prompt(kMsgAskEndFor, end_range(pending().start));
}

// Prints `message` with the target's user-ID and, when given, one of the questions, and sends.
void reply(int message, void (*question)() = nullptr) {
  MessageScope messages;
  if (message != 0) print_message(message, target());
  if (question != nullptr) question();
  send_to_user();
}

void ask(void (*question)()) {
  reply(0, question);
}

// Writes the vacation of the pending dates, dropping whatever vacation the user has by now.
void write_vacation(const char* brief) {
  VacationRecord record{};
  copy_bounded(record.userid, target(), sizeof record.userid);
  record.start_date = pending().start;
  record.end_date = pending().end;
  {
    DataFileScope selected(vacation_file);
    if (query_data_file(nullptr, record.userid, 0, kGetEqual, 0)) delete_record();
    insert_record(&record);
  }
  {
    MessageScope messages;
    print_message(kMsgSetUp, target(), date_text(record.start_date).text,
                  date_text(record.end_date).text);
    send_to_user();
  }
  back_to_main_menu();
  audit_entry(brief, "%s for %s", current_account->userid, target());
}

// Answers "Y" in sub-state 14: the old vacation goes at once, whatever follows.
void drop_existing() {
  VacationRecord existing{};
  if (find_vacation(target(), &existing)) {
    delete_vacation(existing.userid);
    release_vacation_flag(existing);
  }
}

// `userid_has_key` and `user_can_afford` decide after an accepted end date.
void settle_payment() {
  if (userid_has_key(target(), config.sysop_key)) {
    write_vacation(kFreeBrief);
  } else if (!user_can_afford(target())) {
    reply(kMsgMakeFree);
    set_substate(17);
  } else {
    reply(kMsgUserPays);
    set_substate(19);
  }
}

// A typed date against `range`: refused with 37 or 36 and the prompt `message`, or returned.
bool take_date(DateRange range, int message, PackedDate* date) {
  *date = text_to_date(input_words[0]);
  if (date_is_valid(*date) && in_range(*date, range)) return true;
  MessageScope messages;
  refuse_date(*date, range);
  print_prompt(message, range);
  send_to_user();
  return false;
}

}  // namespace

void open_other() {
  ask(print_ask_user);
  set_substate(13);
}

int handle_other_choose() {
  if (typed("X")) {
    back_to_main_menu();
    return 1;
  }
  if (typed("?")) {
    MessageScope messages;
    print_message(kMsgHelpOtherUser);
    print_message(kMsgAskOtherUser);
    send_to_user();
    return 1;
  }
  if (input_word_count == 0) {
    ask(print_ask_user);
    return 1;
  }
  char typed_userid[kTypedUseridSize];
  AccountRecord account{};
  const bool fits = join_typed_userid(typed_userid, 0);
  // Only a text that fits may reach the 30-byte target; a longer one names no account.
  if (fits) copy_bounded(target_userid[current_channel], typed_userid, kUseridSize);
  if (!fits || !find_account(typed_userid, &account)) {
    MessageScope messages;
    print_message(kMsgNoAccount, typed_userid);
    print_message(kMsgAskOtherUser);
    send_to_user();
    return 1;
  }
  copy_bounded(target_userid[current_channel], account.userid, kUseridSize);
  VacationRecord existing{};
  if (find_vacation(target(), &existing)) {
    pending() = {existing.start_date, existing.end_date};
    ask(print_replace);
    set_substate(14);
  } else {
    ask(print_ask_start);
    set_substate(15);
  }
  return 1;
}

int handle_other_replace() {
  if (typed("N")) {
    ask(print_ask_user);
    set_substate(13);
  } else if (typed("?")) {
    reply(kMsgHelpReplace, print_replace);
  } else if (typed("Y")) {
    drop_existing();
    ask(print_ask_start);
    set_substate(15);
  } else {
    ask(print_replace);
  }
  return 1;
}

int handle_other_start() {
  if (typed("X")) {
    ask(print_ask_user);
    set_substate(13);
    return 1;
  }
  if (typed("?")) {
    reply(kMsgHelpStartFor, print_ask_start);
    return 1;
  }
  if (!one_word()) {
    ask(print_ask_start);
    return 1;
  }
  PackedDate date = 0;
  if (take_date(start_range(), kMsgAskStartFor, &date)) {
    pending().start = date;
    ask(print_ask_end);
    set_substate(16);
  }
  return 1;
}

int handle_other_end() {
  if (typed("X")) {
    ask(print_ask_start);
    set_substate(15);
    return 1;
  }
  if (typed("?")) {
    reply(kMsgHelpEndFor, print_ask_end);
    return 1;
  }
  if (!one_word()) {
    ask(print_ask_end);
    return 1;
  }
  PackedDate date = 0;
  if (take_date(end_range(pending().start), kMsgAskEndFor, &date)) {
    pending().end = date;
    settle_payment();
  }
  return 1;
}

int handle_other_unpaid() {
  if (typed("Y")) {
    write_vacation(kFreeBrief);
  } else if (typed("N")) {
    reply(kMsgNotSetUp);
    back_to_main_menu();
  } else {
    reply(kMsgMakeFree);
  }
  return 1;
}

int handle_other_pays() {
  if (typed("Y")) {
    if (!user_can_afford(target())) {
      reply(kMsgMakeFree);
      set_substate(17);
    } else {
      charge_user(target());
      write_vacation(kPaidBrief);
    }
  } else if (typed("N")) {
    write_vacation(kFreeBrief);
  } else {
    reply(kMsgUserPays);
  }
  return 1;
}

}  // namespace vacat
