// date_rules.h: the dates each question of the dialogues accepts, and when a vacation counts as
// begun. Pure functions: today, the vacation's dates and the settings come in as arguments.
#ifndef BBSHOST_DATA_DATE_RULES_H_
#define BBSHOST_DATA_DATE_RULES_H_

#include "host/bbshost.h"

namespace vacat {

// How far ahead a user may plan the start of their own vacation, in days from today.
inline constexpr int kPlanAheadDays = 365;
// The longest vacation, in days from its start to its end.
inline constexpr int kLongestVacationDays = 999;

// A range of dates, both ends included, compared as unsigned numbers.
struct DateRange {
  PackedDate lowest;
  PackedDate highest;
};
inline bool in_range(PackedDate date, DateRange range) {
  return date >= range.lowest && date <= range.highest;
}

// From its start on, a vacation runs, begun by the sweep or not: it can no longer be changed
// as one not yet begun, and a logon ends it. From its end on it is over.
inline bool has_begun(PackedDate today, PackedDate start) {
  return !(today < start);
}
inline bool is_over(PackedDate today, PackedDate end) {
  return !(today < end);
}
// A logon is reminded of a vacation from `reminder_days` (the setting; 0: never) before its
// start to the start itself.
bool reminder_due(PackedDate today, PackedDate start, int reminder_days);

// The start of a user's own new vacation: tomorrow to kPlanAheadDays from today.
DateRange own_start_range(PackedDate today);
// The end of a user's own vacation, planned or changed: `min_days` (the setting) to
// kLongestVacationDays after `start`.
DateRange own_end_range(PackedDate start, int min_days);

// A new start for a vacation that ends on `end`: from tomorrow, or from kLongestVacationDays
// before the end when that is later, to `shortest_days` before the end (min_vacation_days for
// a user's own, 1 in the sysop's editor). When no day fits, both ends are the lowest day, which
// the dialogue then offers and refuses against the end.
DateRange new_start_range(PackedDate today, PackedDate end, int shortest_days);
// A new end in the sysop's editor: after the start and after today, at most
// kLongestVacationDays from the start.
DateRange sysop_end_range(PackedDate today, PackedDate start);

// A vacation the sysop sets up for another user: the start from tomorrow and the end from the
// day after the start, each for kLongestVacationDays + 1 days.
DateRange other_start_range(PackedDate today);
DateRange other_end_range(PackedDate start);

}  // namespace vacat

#endif  // BBSHOST_DATA_DATE_RULES_H_
