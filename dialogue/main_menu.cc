// main_menu.cc: entry into the module, the main menu and its commands.
#include <cstring>

#include "data/date_rules.h"
#include "data/texts.h"
#include "dialogue/common.h"
#include "dialogue/dialogue.h"
#include "lifecycle/lifecycle.h"
#include "state/catalogue.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {

// Takes a user into the module, through the main menu and out again. handle_entry tests the user
// key, shows the introduction and menu and sets kMainMenu; after that handle_main_menu matches
// each line to a command. Viewing, listing and help are answered here and end with the menu again,
// while the other dialogues start through their own open functions. A result of 1 keeps the user
// in the module, and 0 goes with leaving or being refused.
void show_intro() {
  MessageScope messages;
  print_message(kMsgIntro);
  send_to_user();
}

// Built from the state at this moment and for display only: handle_main_menu takes "P" whatever
// was shown, so open_plan tests its conditions itself.
void show_main_menu() {
  MessageScope messages;
  print_message(kMsgMenuHeading);
  VacationRecord own{};
  if (find_own_vacation(&own)) {
    print_message(kMsgMenuView);
    // On the start day itself this is false, so the change line goes while the view line stays.
    if (today() < own.start_date) print_message(kMsgMenuChange);
  } else if (user_has_key(config.user_key) && user_may_create()) {
    print_message(kMsgMenuPlan);
  }
  if (user_has_key(config.sysop_key)) {
    print_message(kMsgMenuSysopEdit);
    print_message(kMsgMenuSysopOther);
    print_message(kMsgMenuSysopList);
  }
  print_message(kMsgMenuHelp);
  print_message(kMsgMenuExit);
  print_message(kMsgMenuPrompt);
  send_to_user();
}

// A text longer than the buffer is cut; the terminator always fits.
void join_words(char* dst, int first, int last) {
  std::size_t used = 0;
  dst[0] = '\0';
  for (int i = first; i <= last && i < input_word_count; ++i) {
    if (i < 0) continue;
    // One byte is kept for the terminator here and in `room`, so `used` stays below
    // kTypedUseridSize and the unsigned subtraction cannot wrap. "MARY" and "JONES" bring `used`
    // to 4, 5 and then 10.
    if (i > first && used + 1 < kTypedUseridSize) dst[used++] = ' ';
    const char* word = input_words[i];
    std::size_t length = std::strlen(word);
    std::size_t room = kTypedUseridSize - 1 - used;
    if (length > room) length = room;
    std::memcpy(dst + used, word, length);
    used += length;
    dst[used] = '\0';
  }
}

namespace {

void show_own_vacation() {
  VacationRecord own{};
  if (find_own_vacation(&own)) {
    MessageScope messages;
    print_message(kMsgYourVacation, DateText(own.start_date).text, DateText(own.end_date).text);
    send_to_user();
  }
  show_main_menu();
}

// Needs the vacation file selected and a message scope open, as list_or_look_up provides. The
// user-ID just read is the key for the next greater one, until none is left.
void list_all_vacations() {
  VacationRecord record{};
  if (!query_data_file(&record, nullptr, 0, kGetFirst, 0)) {
    print_message(kMsgListEmpty);
    return;
  }
  print_message(kMsgListHeading);
  do {
    print_message(kMsgListLine, record.userid, DateText(record.start_date).text,
                  DateText(record.end_date).text);
  } while (query_data_file(&record, record.userid, 0, kGetNextGreater, 0));
}

void look_up_vacation() {
  char typed_userid[kTypedUseridSize];
  AccountRecord account{};
  // Words count from 1 because word 0 is the "D"; a failed join skips the account search.
  if (!join_typed_userid(typed_userid, 1) || !find_account(typed_userid, &account)) {
    print_message(kMsgNoAccount, typed_userid);
    return;
  }
  VacationRecord record{};
  if (query_data_file(&record, account.userid, 0, kGetEqual, 0)) {
    print_message(kMsgTheirVacation, record.userid, DateText(record.start_date).text,
                  DateText(record.end_date).text);
  } else {
    print_message(kMsgNoVacationFor, account.userid);
  }
}

void list_or_look_up() {
  {
    MessageScope messages;
    DataFileScope selected(vacation_file);
    if (input_word_count == 1) {
      list_all_vacations();
    } else {
      look_up_vacation();
    }
  }
  // Sent after both selections are restored; the whole list goes out as one output.
  send_to_user();
  show_main_menu();
}

void show_help() {
  {
    MessageScope messages;
    print_message(kMsgHelpLimits, kPlanAheadDays, config.min_vacation_days, kLongestVacationDays);
    if (!user_has_key(config.sysop_key) && (config.credit_price != 0 || config.day_price != 0)) {
      print_message(kMsgHelpPrices, config.credit_price, config.day_price);
    }
    send_to_user();
  }
  show_main_menu();
}

int leave_module() {
  MessageScope messages;
  print_message(kMsgFarewell, current_account->userid);
  send_to_user();
  // The next line then goes through handle_entry again, key test included.
  set_substate(Substate::kEntry);
  return 0;
}

}  // namespace

int handle_entry() {
  if (user_has_key(config.user_key)) {
    show_intro();
    show_main_menu();
    set_substate(Substate::kMainMenu);
    return 1;
  }
  MessageScope messages;
  print_message(kMsgNoEntry);
  send_to_user();
  return 0;
}

int handle_main_menu() {
  // Without this key "E", "O" and "D" match no branch and only bring the menu back.
  const bool sysop = user_has_key(config.sysop_key) != 0;
  if (typed("V")) {
    show_own_vacation();
  } else if (typed("C")) {
    open_change();
  } else if (typed("P")) {
    open_plan();
  } else if (typed("E") && sysop) {
    open_editor();
  } else if (typed("O") && sysop) {
    open_other();
  } else if (input_word_count >= 1 && same_text(input_words[0], "D") && sysop) {
    list_or_look_up();
  } else if (typed("?")) {
    show_help();
  } else if (typed("X")) {
    return leave_module();
  } else {
    show_main_menu();
  }
  return 1;
}

}  // namespace vacat
