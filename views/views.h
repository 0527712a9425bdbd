// views.h: the vacation module's data as the board's front ends show it: the `bbshost` command,
// the dashboard, the preview of tonight's sweep and the scenario player. This library alone
// outside the module knows its records and file names; whoever shows a vacation asks here.
//
// Reads beside the board go through a DatabaseReader (host/runtime.h): a connection of their
// own, one committed state per read, paged by the database in the vacation file's key order
// (user-IDs, ASCII letter case ignored), so that a page costs the same on a board of any size
// and a view holds no more than its page. Every read throws HostError naming what failed.
#ifndef BBSHOST_VIEWS_VIEWS_H_
#define BBSHOST_VIEWS_VIEWS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/bbshost.h"
#include "host/runtime.h"

namespace bbs {

// The module's definition file, and the data files it keeps.
inline constexpr const char* kVacationModule = "HBKVACAT.MDF";
inline constexpr const char* kVacationFile = "hbkvacat.dat";
inline constexpr const char* kSweepStampFile = "hbkvdate.dat";
// The host's account file, which the views page through beside the module's.
inline constexpr const char* kAccountFile = "accounts.dat";

// One vacation, planned or running, as a view shows it.
struct Vacation {
  std::string userid;       // as the file stores its key
  PackedDate start = 0;     // first day away
  PackedDate end = 0;       // the day it is over
  bool begun = false;       // the sweep has started it
  bool keeps_flag = false;  // the sweep leaves the account's vacation bit at the end
};

// The date of the last daily sweep, the one record of its file.
struct SweepStamp {
  unsigned key = 0;  // always 0
  PackedDate date = 0;
};

// ---- A vacation's state: the one definition ----
// Planned until the sweep begins it, running after, ended from its end date on until the sweep
// removes it.
enum class VacationState { kPlanned, kRunning, kEnded };
VacationState vacation_state(const Vacation& vacation, PackedDate today);
// "planned", "running", "ended" (the dashboard's words).
const char* state_name(VacationState state);
// "planned", "running", "ended, not yet swept" (the command's words).
const char* state_text(VacationState state);

// ---- The calendar ----
// YYYY-MM-DD of a packed date.
std::string iso_date(PackedDate date);

struct Month {
  int year = 0;   // 1980 to 2107
  int month = 0;  // 1 to 12
  PackedDate first() const;
  PackedDate last() const;
  int days() const;
};
// Whether the vacation is away on any day of the month: it runs from its start to the day
// before its end date.
bool touches(const Vacation& vacation, const Month& month);

// ---- Paged reads beside the board ----
struct VacationQuery {
  std::string after;        // the last user-ID of the page before (the cursor); empty: the first
  std::string user_prefix;  // only user-IDs beginning so, any case (a key range, not a scan)
  std::size_t page_size = 50;
};
struct VacationPage {
  std::vector<Vacation> rows;  // at most page_size, in key order
  bool more = false;           // another page follows rows.back()
};
VacationPage read_vacation_page(DatabaseReader& reader, const VacationQuery& query);

// The vacation of the account `userid` (any case), if it has one: a seek, not a scan.
std::optional<Vacation> read_vacation_of(DatabaseReader& reader, std::string_view userid);

// Every vacation in key order, walked by one statement in one snapshot; `each` is handed one at
// a time and nothing is kept.
void for_each_vacation(DatabaseReader& reader, const std::function<void(const Vacation&)>& each);

// The page of the calendar of `month`, with each row's state on `today`: the vacations away on
// any day of it in the order of their start, then of their end date, then of their user-ID, read
// through the index of the vacation file's dates (keep_view_indexes), so that a page, and a month
// nobody is away, costs its rows and a seek for each day vacations that ended before the month
// began on, never the file. With a user prefix, that user's vacations whatever their month, in
// user-ID order. `after` is the `next` of the page before; empty, or not one: the first page.
struct CalendarRow {
  Vacation vacation;
  VacationState state = VacationState::kPlanned;
};
struct CalendarPage {
  Month month;
  std::vector<CalendarRow> rows;
  bool more = false;
  std::string next;  // the cursor of the page after, when there is more
};
CalendarPage read_calendar(DatabaseReader& reader, const Month& month, std::string_view user_prefix,
                           std::string_view after, PackedDate today, std::size_t page_size = 50);

// Makes the indexes the views page by, when missing: the vacation file's by its dates, for the
// calendar. For the board at its start, once its modules have made their files; a board without
// the vacation file gets none (nor the file). The index is the database's own, so the module's
// writes keep it and nothing else the board writes costs it anything.
void keep_view_indexes(Host& host);

// ---- The accounts ----
// The accounts whose user-ID begins with `user_prefix` (any case), the page after the user-ID
// `after`, in key order.
struct AccountPage {
  std::vector<AccountRecord> rows;  // each under its stored user-ID
  bool more = false;
};
AccountPage read_account_page(DatabaseReader& reader, std::string_view user_prefix,
                              std::string_view after, std::size_t page_size = 50);

// ---- Tonight's preview ----
// What a sweep did, told from the board before it (`before`, a reader whose snapshot() was
// opened before the sweep ran and is still open) and after it (`after`): vacations that began
// and ended, days credited and flags changed per account, accounts and classes that vacations
// still there lack (of `classes`, the board's classes after it), then `audit` (the sweep's own
// entries, "BRIEF | DETAIL"). One line each; "nothing changes" when there is nothing to tell.
// Both are walked side by side a page at a time: beside the report, memory does not grow with
// the board.
std::string sweep_report(DatabaseReader& before, DatabaseReader& after,
                         const std::vector<ClassRecord>& classes,
                         const std::vector<std::string>& audit);

// ---- Reads through the host, for a process that is the board (the scenario player) ----
// Every vacation, and the sweep stamps, walked as a module would as one host read. A file no
// module made holds nothing; one that cannot be opened throws HostError.
std::vector<Vacation> read_vacations(Host& host);
std::vector<SweepStamp> read_sweep_stamps(Host& host);

}  // namespace bbs

#endif  // BBSHOST_VIEWS_VIEWS_H_
