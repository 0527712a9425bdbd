// common.h: helpers shared by the dialogues, and the handler of each sub-state. Private to
// dialogue/.
#ifndef BBSHOST_DIALOGUE_COMMON_H_
#define BBSHOST_DIALOGUE_COMMON_H_

#include <cstdint>

#include "data/date_rules.h"
#include "data/records.h"
#include "dialogue/substates.h"
#include "host/bbshost.h"

namespace vacat {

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
void set_substate(Substate value);

// Sends the output gathered so far to the current channel.
void send_to_user();
// Sub-state kMainMenu and the main menu.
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
int handle_entry();          // kEntry
int handle_main_menu();      // kMainMenu
int handle_plan_start();     // kPlanStart
int handle_change_menu();    // kChangeMenu
int handle_plan_end();       // kPlanEnd
int handle_change_start();   // kChangeStart
int handle_change_end();     // kChangeEnd
int handle_edit_choose();    // kEditChoose
int handle_edit_view();      // kEditView
int handle_edit_start();     // kEditStart
int handle_edit_end();       // kEditEnd
int handle_other_choose();   // kOtherChoose
int handle_other_replace();  // kOtherReplace
int handle_other_start();    // kOtherStart
int handle_other_end();      // kOtherEnd
int handle_other_unpaid();   // kOtherUnpaid
int handle_other_pays();     // kOtherPays

void open_plan();    // main menu "P"
void open_change();  // main menu "C"
void open_editor();  // main menu "E"
void open_other();   // main menu "O"

}  // namespace vacat

#endif  // BBSHOST_DIALOGUE_COMMON_H_
