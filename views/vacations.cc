// vacations.cc: the vacation file read a page at a time, a vacation's state, the calendar.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "data/dates.h"
#include "data/records.h"
#include "host/ascii.h"
#include "views/keys.h"
#include "views/views.h"

namespace bbs {
namespace {

Vacation decode(std::string_view key, std::string_view data) {
  vacat::VacationRecord record{};
  std::memcpy(&record, data.data(), std::min(data.size(), sizeof(record)));
  // The stored key names the record, whatever its key field says.
  return {std::string(key), record.start_date, record.end_date, record.begun != 0,
          record.keep_flag != 0};
}

void walk_query(DatabaseReader& reader, const VacationQuery& query,
                const std::function<bool(const Vacation&)>& each) {
  walk_range(reader, kVacationFile, vacat::kVacationRecordLength, query.user_prefix, query.after,
             [&](std::string_view key, std::string_view data) {
               const Vacation v = decode(key, data);
               return (query.month && !touches(v, *query.month)) || each(v);
             });
}

}  // namespace

VacationState vacation_state(const Vacation& vacation, PackedDate today) {
  if (today >= vacation.end) return VacationState::kEnded;
  return vacation.begun ? VacationState::kRunning : VacationState::kPlanned;
}

const char* state_name(VacationState state) {
  switch (state) {
    case VacationState::kPlanned:
      return "planned";
    case VacationState::kRunning:
      return "running";
    case VacationState::kEnded:
      break;
  }
  return "ended";
}

const char* state_text(VacationState state) {
  return state == VacationState::kEnded ? "ended, not yet swept" : state_name(state);
}

std::string iso_date(PackedDate date) {
  return fmt::format("{:04}-{:02}-{:02}", (date >> 9) + 1980, (date >> 5) & 0x0f, date & 0x1f);
}

PackedDate Month::first() const {
  return vacat::pack_date(year, month, 1);
}

PackedDate Month::last() const {
  return vacat::pack_date(year, month, days());
}

int Month::days() const {
  return vacat::month_length(month, year - 1980);
}

bool touches(const Vacation& vacation, const Month& month) {
  return vacation.start <= month.last() && vacation.end > month.first();
}

VacationPage read_vacation_page(DatabaseReader& reader, const VacationQuery& query) {
  VacationPage page;
  const std::size_t size = std::max<std::size_t>(query.page_size, 1);
  walk_query(reader, query, [&](const Vacation& v) {
    if (page.rows.size() == size) {
      page.more = true;
      return false;
    }
    page.rows.push_back(v);
    return true;
  });
  return page;
}

std::optional<Vacation> read_vacation_of(DatabaseReader& reader, std::string_view userid) {
  if (userid.empty()) return std::nullopt;
  // The user-ID itself sorts first among the keys it begins, so one row tells.
  VacationQuery query;
  query.user_prefix = std::string(userid);
  query.page_size = 1;
  const VacationPage page = read_vacation_page(reader, query);
  if (page.rows.empty() || !equal_ignoring_case(page.rows.front().userid, userid)) {
    return std::nullopt;
  }
  return page.rows.front();
}

void for_each_vacation(DatabaseReader& reader, const std::function<void(const Vacation&)>& each) {
  // One statement walks the file in order: the database pages it, and only one row is held.
  walk_query(reader, VacationQuery{}, [&](const Vacation& v) {
    each(v);
    return true;
  });
}

CalendarPage read_calendar(DatabaseReader& reader, const Month& month, std::string_view user_prefix,
                           std::string_view after, PackedDate today, std::size_t page_size) {
  VacationQuery query;
  query.after = std::string(after);
  query.user_prefix = std::string(user_prefix);
  if (user_prefix.empty()) query.month = month;
  query.page_size = page_size;
  const VacationPage vacations = read_vacation_page(reader, query);
  CalendarPage page;
  page.month = month;
  page.more = vacations.more;
  for (const Vacation& v : vacations.rows) page.rows.push_back({v, vacation_state(v, today)});
  return page;
}

}  // namespace bbs
