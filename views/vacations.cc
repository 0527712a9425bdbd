// vacations.cc: the vacation file read a page at a time, a vacation's state, the calendar.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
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
             [&](std::string_view key, std::string_view data) { return each(decode(key, data)); });
}

// The calendar's order: the start date, then the end date, then the key.
const std::vector<RecordField> kDateOrder = {
    {static_cast<int>(offsetof(vacat::VacationRecord, start_date)), sizeof(PackedDate)},
    {static_cast<int>(offsetof(vacat::VacationRecord, end_date)), sizeof(PackedDate)}};

// A date of a cursor, as iso_date writes it, packed back whatever it holds: a cursor names a
// record as stored, sound date or not.
std::optional<PackedDate> cursor_date(std::string_view text) {
  int year = 0;
  int month = 0;
  int day = 0;
  char tail = 0;
  if (text.size() != 10 ||
      std::sscanf(std::string(text).c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3 ||
      year < 1980 || year > 2107 || month < 0 || month > 15 || day < 0 || day > 31) {
    return std::nullopt;
  }
  return static_cast<PackedDate>(((year - 1980) << 9) | (month << 5) | day);
}

// "START/END/USERID" of the last row of a page, where the page after goes on.
std::string date_cursor(const Vacation& v) {
  return iso_date(v.start) + "/" + iso_date(v.end) + "/" + v.userid;
}

DatabaseReader::OrderFrom date_cursor_from(std::string_view cursor) {
  if (cursor.size() < 22 || cursor[10] != '/' || cursor[21] != '/') return {};
  const std::optional<PackedDate> start = cursor_date(cursor.substr(0, 10));
  const std::optional<PackedDate> end = cursor_date(cursor.substr(11, 10));
  if (!start || !end) return {};
  return {{*start, *end}, std::string(cursor.substr(22))};
}

// The vacations that touch `month`, in the calendar's order, from the cursor `after`.
VacationPage month_page(DatabaseReader& reader, const Month& month, std::string_view after,
                        std::size_t size) {
  const PackedDate first = month.first();
  const PackedDate last = month.last();
  VacationPage page;
  DatabaseReader::OrderFrom from = date_cursor_from(after);
  // Those that start by the month's last day, from the earliest start on; of each start date,
  // those over before the month began are passed over by one seek to those of the same start
  // that end later, whatever their number.
  reader.snapshot([&] {
    for (bool seek = true; seek;) {
      seek = false;
      reader.walk_in_order(kVacationFile, vacat::kVacationRecordLength, kDateOrder, from,
                           [&](std::string_view key, std::string_view data) {
                             const Vacation v = decode(key, data);
                             if (v.start > last) return false;
                             if (v.end <= first) {
                               from = {{v.start, first}, std::nullopt};
                               seek = true;
                               return false;
                             }
                             if (page.rows.size() == size) {
                               page.more = true;
                               return false;
                             }
                             page.rows.push_back(v);
                             return true;
                           });
    }
  });
  return page;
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
  const std::size_t size = std::max<std::size_t>(page_size, 1);
  VacationPage vacations;
  if (user_prefix.empty()) {
    vacations = month_page(reader, month, after, size);
  } else {
    VacationQuery query;
    query.after = std::string(after);
    query.user_prefix = std::string(user_prefix);
    query.page_size = size;
    vacations = read_vacation_page(reader, query);
  }
  CalendarPage page;
  page.month = month;
  page.more = vacations.more;
  if (page.more) {
    const Vacation& last = vacations.rows.back();
    page.next = user_prefix.empty() ? date_cursor(last) : last.userid;
  }
  for (const Vacation& v : vacations.rows) page.rows.push_back({v, vacation_state(v, today)});
  return page;
}

void keep_view_indexes(Host& host) {
  host.index_data_file(kVacationFile, kDateOrder);
}

}  // namespace bbs
