// common.h: helpers shared by the dialogues, and the handler of each sub-state. Private to
// dialogue/.
#ifndef BBSHOST_DIALOGUE_COMMON_H_
#define BBSHOST_DIALOGUE_COMMON_H_

#include <cstdint>

#include "data/records.h"
#include "host/bbshost.h"

namespace vacat {

// Selects a data file for the life of the scope and restores the previous selection after.
class DataFileScope {
 public:
  explicit DataFileScope(DataFile* file) { select_data_file(file); }
  ~DataFileScope() { restore_data_file(); }
  DataFileScope(const DataFileScope&) = delete;
  DataFileScope& operator=(const DataFileScope&) = delete;
};

// Selects the module's message file for the life of the scope.
class MessageScope {
 public:
  MessageScope();
  ~MessageScope() { restore_message_file(); }
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;
};

// A date text copied out of the host's static buffer, so that several fit into one message.
struct DateText {
  char text[16];
};
DateText date_text(PackedDate date);

// A range of dates, both ends included, compared as unsigned numbers.
struct DateRange {
  PackedDate lowest;
  PackedDate highest;
};
inline bool in_range(PackedDate date, DateRange range) {
  return date >= range.lowest && date <= range.highest;
}
// Prints `message` with the texts of the range's two ends.
void print_range(int message, DateRange range);
// Refuses a typed date that is no date (message 37) or lies outside `range` (message 36 with the
// range), and says whether it did; the caller then asks its question again.
bool refuse_date(PackedDate date, DateRange range);

// The line is exactly one word.
inline bool one_word() {
  return input_word_count == 1;
}
// The line is exactly the one word `command`, letter case ignored.
bool typed(const char* command);

std::uint16_t substate();
void set_substate(std::uint16_t value);

// Sends the output gathered so far to the current channel.
void send_to_user();
// Sub-state 1 and the main menu.
void back_to_main_menu();

// The vacation of `userid` (as the account writes it) into `record`, or only whether there is
// one when `record` is null. Leaves the data-file selection as found.
int find_vacation(const char* userid, VacationRecord* record);
int find_own_vacation(VacationRecord* record);
// Positions on the vacation of `userid` and deletes it; 0 when there was none.
int delete_vacation(const char* userid);
// Positions on the vacation of record.userid and rewrites it with `record`.
void rewrite_vacation(const VacationRecord& record);
// The account of `userid` (any letter case) into `record`.
int find_account(const char* userid, AccountRecord* record);

// Joins the whole line into `typed` (kTypedUseridSize bytes) and returns whether the text can be
// a user-ID at all: longer than kUseridSize - 1 characters, it names no account.
bool join_typed_userid(char* typed_userid, int first);

// A begun vacation whose record has just been dropped: clears the vacation bit of the account
// (stored and, when on line, live), unless the record asked the bit to be kept.
void release_vacation_flag(const VacationRecord& dropped);

// ---- Handlers, one per sub-state, and the commands that open the dialogues ----
int handle_entry();          // 0
int handle_main_menu();      // 1
int handle_plan_start();     // 2
int handle_change_menu();    // 3
int handle_plan_end();       // 4
int handle_change_start();   // 6
int handle_change_end();     // 7
int handle_edit_choose();    // 8
int handle_edit_view();      // 9
int handle_edit_start();     // 10
int handle_edit_end();       // 11
int handle_other_choose();   // 13
int handle_other_replace();  // 14
int handle_other_start();    // 15
int handle_other_end();      // 16
int handle_other_unpaid();   // 17
int handle_other_pays();     // 19

void open_plan();    // main menu "P"
void open_change();  // main menu "C"
void open_editor();  // main menu "E"
void open_other();   // main menu "O"

}  // namespace vacat

#endif  // BBSHOST_DIALOGUE_COMMON_H_
