// other_user.cc: the sysop sets up a vacation for another user, free or at that user's cost
// (main menu "O", sub-states kOtherChoose to kOtherUnpaid and kOtherPays).
#include "data/date_rules.h"
#include "data/dates.h"
#include "data/texts.h"
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "lifecycle/lifecycle.h"
#include "state/audit.h"
#include "state/catalogue.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {
namespace {

const char* target() {
  return target_userid[current_channel];
}
PendingDates& pending() {
  return pending_dates[current_channel];
}

// The start is asked (`start`) from tomorrow, the end from the day after the pending start.
DateRange date_range(bool start) {
  return start ? other_start_range(today()) : other_end_range(pending().start);
}
int date_prompt(bool start) {
  return start ? kMsgAskStartFor : kMsgAskEndFor;
}

void print_prompt(int message, DateRange range) {
  print_message(message, target(), DateText(range.lowest).text, DateText(range.highest).text);
}

// The questions of this dialogue; the caller sends them.
void print_ask_user() {
  print_message(kMsgAskOtherUser);
}

void print_replace() {
  print_message(kMsgReplace, target(), DateText(pending().start).text,
                DateText(pending().end).text);
}

void print_ask_start() {
  print_prompt(date_prompt(true), date_range(true));
}

void print_ask_end() {
  print_prompt(date_prompt(false), date_range(false));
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

// Asks `question` and moves to the sub-state that takes its answer.
void ask(void (*question)(), Substate next) {
  ask(question);
  set_substate(next);
}

// Writes the vacation of the pending dates, dropping whatever vacation the user has by now.
void write_vacation(const AuditText& entry) {
  // The account may have been deleted while the sysop answered: a vacation of no account would
  // outlive it. Asked again whom, as for a user-ID that names nobody.
  AccountRecord account{};
  if (!find_account(target(), &account)) {
    MessageScope messages;
    print_message(kMsgNoAccount, target());
    print_message(kMsgAskOtherUser);
    send_to_user();
    set_substate(Substate::kOtherChoose);
    return;
  }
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
    print_message(kMsgSetUp, target(), DateText(record.start_date).text,
                  DateText(record.end_date).text);
    send_to_user();
  }
  back_to_main_menu();
  audit(entry, current_account->userid, target());
}

// Answers "Y" in kOtherReplace: the old vacation goes at once, whatever follows.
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
    write_vacation(kAuditFreeCreated);
  } else if (!user_can_afford(target())) {
    reply(kMsgMakeFree);
    set_substate(Substate::kOtherUnpaid);
  } else {
    reply(kMsgUserPays);
    set_substate(Substate::kOtherPays);
  }
}

// A typed date against its range: refused with 37 or 36 and the prompt again, or returned.
bool take_date(bool start, PackedDate* date) {
  const DateRange range = date_range(start);
  *date = text_to_date(input_words[0]);
  if (date_is_valid(*date) && in_range(*date, range)) return true;
  MessageScope messages;
  refuse_date(*date, range);
  print_prompt(date_prompt(start), range);
  send_to_user();
  return false;
}

// kOtherStart and kOtherEnd differ only in the date they take, its range, help and prompts,
// and where X and an accepted date lead.
int other_date(bool start) {
  void (*const question)() = start ? print_ask_start : print_ask_end;
  if (typed("X")) {
    if (start) {
      ask(print_ask_user, Substate::kOtherChoose);
    } else {
      ask(print_ask_start, Substate::kOtherStart);
    }
    return 1;
  }
  if (typed("?")) {
    reply(start ? kMsgHelpStartFor : kMsgHelpEndFor, question);
    return 1;
  }
  if (!one_word()) {
    ask(question);
    return 1;
  }
  PackedDate date = 0;
  if (!take_date(start, &date)) return 1;
  if (start) {
    pending().start = date;
    ask(print_ask_end, Substate::kOtherEnd);
  } else {
    pending().end = date;
    settle_payment();
  }
  return 1;
}

}  // namespace

void open_other() {
  ask(print_ask_user, Substate::kOtherChoose);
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
    ask(print_replace, Substate::kOtherReplace);
  } else {
    ask(print_ask_start, Substate::kOtherStart);
  }
  return 1;
}

int handle_other_replace() {
  if (typed("N")) {
    ask(print_ask_user, Substate::kOtherChoose);
  } else if (typed("?")) {
    reply(kMsgHelpReplace, print_replace);
  } else if (typed("Y")) {
    drop_existing();
    ask(print_ask_start, Substate::kOtherStart);
  } else {
    ask(print_replace);
  }
  return 1;
}

int handle_other_start() {
  return other_date(true);
}

int handle_other_end() {
  return other_date(false);
}

int handle_other_unpaid() {
  if (typed("Y")) {
    write_vacation(kAuditFreeCreated);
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
      set_substate(Substate::kOtherUnpaid);
    } else {
      charge_user(target());
      write_vacation(kAuditPaidCreated);
    }
  } else if (typed("N")) {
    write_vacation(kAuditFreeCreated);
  } else {
    reply(kMsgUserPays);
  }
  return 1;
}

}  // namespace vacat
