// editor.cc: the sysop looks up, edits and deletes any user's vacation (main menu "E",
// sub-states kEditChoose, kEditView, kEditStart and kEditEnd).
#include "data/date_rules.h"
#include "data/texts.h"
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "state/audit.h"
#include "state/catalogue.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {
namespace {

// A new start keeps at least one day before the end; a new end follows the start and today.
DateRange new_date_range(const VacationRecord& record, bool start) {
  return start ? new_start_range(today(), record.end_date, 1)
               : sysop_end_range(today(), record.start_date);
}

void print_view(const VacationRecord& record) {
  const PackedDate now = today();
  print_message(kMsgTheirVacation, record.userid, DateText(record.start_date).text,
                DateText(record.end_date).text);
  print_message(kMsgViewDelete);
  if (now < record.start_date) {
    print_message(kMsgViewNotStarted);
    print_message(kMsgViewChangeStart);
  }
  if (now < record.end_date) print_message(kMsgViewChangeEnd);
  print_message(kMsgMenuHelp);
  print_message(kMsgViewOtherUser);
  print_message(kMsgMenuPrompt);
}

// The question of kEditStart (`start`) or kEditEnd, with the vacation as it stands.
void ask_new_date(const VacationRecord& record, bool start) {
  const DateRange range = new_date_range(record, start);
  print_message(start ? kMsgAskNewStartOf : kMsgAskNewEndOf, record.userid,
                DateText(record.start_date).text, DateText(record.end_date).text,
                DateText(range.lowest).text, DateText(range.highest).text);
}

void print_prompt(int message, const VacationRecord& record, DateRange range) {
  print_message(message, record.userid, DateText(range.lowest).text, DateText(range.highest).text);
}

// Reads the vacation being edited again; when it has gone, says so (after whatever this line
// printed already) and goes back to asking whose vacation to edit.
bool reread(VacationRecord* record) {
  if (find_vacation(target_userid[current_channel], record)) return true;
  print_message(kMsgNoVacationOf, target_userid[current_channel]);
  print_message(kMsgAskEditUser);
  send_to_user();
  set_substate(Substate::kEditChoose);
  return false;
}

void ask_user() {
  print_message(kMsgAskEditUser);
  send_to_user();
}

void show_view(const VacationRecord& record) {
  print_view(record);
  set_substate(Substate::kEditView);
}

void delete_shown(const VacationRecord& record) {
  delete_vacation(record.userid);
  release_vacation_flag(record);
  audit(kAuditDeletedBySysop, record.userid, current_account->userid);
  print_message(kMsgDeleted, target_userid[current_channel]);
  ask_user();
  set_substate(Substate::kEditChoose);
}

// A date typed in kEditStart or kEditEnd: refused with 37 or 36 and the prompt again, or
// written. `start` selects which date of the record is being changed.
void take_new_date(VacationRecord& record, bool start) {
  const PackedDate date = text_to_date(input_words[0]);
  const DateRange range = new_date_range(record, start);
  const int prompt = start ? kMsgAskStartFor : kMsgAskEndFor;
  if (refuse_date(date, range)) {
    print_prompt(prompt, record, range);
  } else if (start && has_begun(today(), record.start_date)) {
    // Begun since "S" was taken: a running vacation keeps its start, as "S" itself would say.
    show_view(record);
  } else {
    (start ? record.start_date : record.end_date) = date;
    rewrite_vacation(record);
    audit(kAuditChangedBySysop, record.userid, current_account->userid);
    print_message(start ? kMsgStartChangedOf : kMsgEndChangedOf, record.userid,
                  DateText(date).text);
    show_view(record);
  }
  send_to_user();
}

// kEditStart and kEditEnd differ only in the date they take, its range, help and prompts.
int edit_date(bool start) {
  MessageScope messages;
  VacationRecord record{};
  const bool help = typed("?");
  if (help && start) print_message(kMsgHelpNewStartOf, target_userid[current_channel]);
  if (help && !start) print_message(kMsgHelpNewEndOf);
  if (!reread(&record)) return 1;
  if (typed("X")) {
    show_view(record);
  } else if (help || !one_word()) {
    ask_new_date(record, start);
  } else {
    take_new_date(record, start);
    return 1;
  }
  send_to_user();
  return 1;
}

}  // namespace

void open_editor() {
  MessageScope messages;
  ask_user();
  set_substate(Substate::kEditChoose);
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
  show_view(record);
  send_to_user();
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
    ask_new_date(record, true);
    set_substate(Substate::kEditStart);
  } else if (typed("E") && now < record.end_date) {
    ask_new_date(record, false);
    set_substate(Substate::kEditEnd);
  } else if (typed("X")) {
    print_message(kMsgAskEditUser);
    set_substate(Substate::kEditChoose);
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
  return edit_date(true);
}

int handle_edit_end() {
  return edit_date(false);
}

}  // namespace vacat
