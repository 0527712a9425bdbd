// common.cc: helpers shared by the dialogues.
#include "dialogue/common.h"

#include <cstring>

#include "data/dates.h"
#include "data/texts.h"
#include "dialogue/dialogue.h"
#include "state/catalogue.h"
#include "state/scopes.h"
#include "state/state.h"

namespace vacat {

void print_range(int message, DateRange range) {
  print_message(message, DateText(range.lowest).text, DateText(range.highest).text);
}

bool refuse_date(PackedDate date, DateRange range) {
  // Validity comes first because the range compares plain numbers: 31 February packs to a value
  // between 28 February and 1 March and would pass as in range.
  if (!date_is_valid(date)) {
    print_message(kMsgNotADate);
    return true;
  }
  if (!in_range(date, range)) {
    print_range(kMsgOutOfRange, range);
    return true;
  }
  return false;
}

bool typed(const char* command) {
  return input_word_count == 1 && same_text(input_words[0], command) != 0;
}

std::uint16_t substate() {
  return current_channel_record->substate;
}
void set_substate(Substate value) {
  current_channel_record->substate = static_cast<std::uint16_t>(value);
}

void send_to_user() {
  send_output(current_channel);
}

void back_to_main_menu() {
  set_substate(Substate::kMainMenu);
  show_main_menu();
}

int find_vacation(const char* userid, VacationRecord* record) {
  DataFileScope selected(vacation_file);
  return query_data_file(record, userid, 0, kGetEqual, 0);
}

int find_own_vacation(VacationRecord* record) {
  return find_vacation(current_account->userid, record);
}

int delete_vacation(const char* userid) {
  DataFileScope selected(vacation_file);
  // The query makes the record current, and delete_record, which takes no key, acts on that one.
  // The scope keeps the vacation file selected for both calls.
  if (!query_data_file(nullptr, userid, 0, kGetEqual, 0)) return 0;
  delete_record();
  return 1;
}

void rewrite_vacation(const VacationRecord& record) {
  DataFileScope selected(vacation_file);
  // A vacation deleted in the meantime is not created again: when the key is not found, nothing is
  // written.
  if (query_data_file(nullptr, record.userid, 0, kGetEqual, 0)) update_record(&record);
}

int find_account(const char* userid, AccountRecord* record) {
  DataFileScope selected(account_file);
  return query_data_file(record, userid, 0, kGetEqual, 0);
}

bool join_typed_userid(char* typed_userid, int first) {
  join_words(typed_userid, first, input_word_count - 1);
  // Strictly less, to leave room for the terminator. The joined text stays in the buffer on false
  // too, so the caller can still show it in a refusal.
  return std::strlen(typed_userid) < static_cast<std::size_t>(kUseridSize);
}

void release_vacation_flag(const VacationRecord& dropped) {
  // Only a begun vacation that did not ask to keep the bit goes further.
  if (dropped.begun == 0 || dropped.keep_flag != 0) return;
  // Nothing else would ever clear the bit: the sweep and the logon check act only through a
  // vacation record, and this one is gone.
  constexpr auto kClear = static_cast<std::uint16_t>(~kFlagVacation);
  // The live account of a user on line is separate from the stored one, so each needs the bit
  // cleared.
  if (find_online_user(dropped.userid, 1)) found_user_account->flags &= kClear;
  DataFileScope selected(account_file);
  AccountRecord stored{};
  // The stored account is read afresh and written back whole, so that only the vacation bit
  // changes and its other fields keep their values.
  if (query_data_file(&stored, dropped.userid, 0, kGetEqual, 0)) {
    stored.flags &= kClear;
    update_record(&stored);
  }
}

}  // namespace vacat
