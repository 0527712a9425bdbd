#include "server/web_views.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>

#include <fmt/format.h>

#include "data/records.h"
#include "host/runtime.h"
#include "server/control.h"
#include "tools/show.h"

namespace bbs {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains_any_case(std::string_view text, const std::string& lower_part) {
  return lower_part.empty() || lower(text).find(lower_part) != std::string::npos;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

PackedDate pack(int year, int month, int day) {
  return static_cast<PackedDate>(((year - 1980) << 9) | (month << 5) | day);
}

const char* state_of(const CalendarVacation& v, PackedDate today) {
  if (today >= v.end) return "ended";
  return v.begun ? "running" : "planned";
}

// A count or index of the pages' own int numbers, never below 0 (or 1 for a page size).
std::size_t count_of(int n, int least = 0) {
  return static_cast<std::size_t>(std::max(n, least));
}

std::size_t page_count(std::size_t total, int size) {
  const std::size_t per = count_of(size, 1);
  return std::max<std::size_t>(1, (total + per - 1) / per);
}

// Pages of `size` over `total` items: the page asked for, kept within them.
int clamp_page(int page, std::size_t total, int size) {
  const auto pages = static_cast<int>(std::min<std::size_t>(page_count(total, size), INT32_MAX));
  return std::clamp(page, 0, pages - 1);
}

nlohmann::json paging(std::size_t total, int page, int size) {
  return {{"total", total}, {"page", page}, {"pages", page_count(total, size)}};
}

}  // namespace

std::string web_date(PackedDate date) {
  return iso_date(date);
}

const std::vector<CalendarVacation>& VacationIndex::vacations(Host& host) {
  const std::int64_t changes = host.rows_changed();
  if (changes == read_at_changes_) return vacations_;
  vacations_.clear();
  for (const vacat::VacationRecord& v : read_vacations(host)) {
    std::string userid = field_text(v.userid);
    std::string folded = lower(userid);
    vacations_.push_back(
        {std::move(userid), std::move(folded), v.start_date, v.end_date, v.begun != 0});
  }
  // Reading may itself count as a change (a table made on first use): count after it.
  read_at_changes_ = host.rows_changed();
  return vacations_;
}

nlohmann::json calendar_view(const std::vector<CalendarVacation>& vacations,
                             const CalendarQuery& query, PackedDate today) {
  const PackedDate first = pack(query.year, query.month, 1);
  const PackedDate last = pack(query.year, query.month, days_in_month(query.year, query.month));
  const std::string search = lower(query.user);
  // Only the rows of the page are copied out; the rest are counted.
  std::vector<const CalendarVacation*> page_rows;
  std::size_t total = 0;
  const std::size_t from = count_of(query.page) * count_of(query.page_size);
  for (const CalendarVacation& v : vacations) {
    if (search.empty()) {
      // A vacation runs from its start to the day before its end date.
      if (v.start > last || v.end <= first) continue;
    } else if (v.userid_lower.find(search) == std::string::npos) {
      continue;
    }
    if (total >= from && page_rows.size() < static_cast<std::size_t>(query.page_size)) {
      page_rows.push_back(&v);
    }
    ++total;
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const CalendarVacation* v : page_rows) {
    rows.push_back({{"userid", v->userid},
                    {"start", web_date(v->start)},
                    {"end", web_date(v->end)},
                    {"state", state_of(*v, today)}});
  }
  nlohmann::json out = paging(total, query.page, query.page_size);
  out["month"] = fmt::format("{:04}-{:02}", query.year, query.month);
  out["days"] = days_in_month(query.year, query.month);
  out["today"] = web_date(today);
  out["rows"] = std::move(rows);
  return out;
}

nlohmann::json audit_view(const std::filesystem::path& path, const AuditQuery& query) {
  struct Entry {
    std::string time, brief, detail;
  };
  std::vector<Entry> matching;
  std::ifstream in(path);
  const std::string text = lower(query.text);
  const std::string user = lower(query.user);
  std::string line;
  // "YYYY-MM-DD HH:MM:SS | BRIEF | DETAIL", one a line, oldest first.
  while (std::getline(in, line)) {
    const std::size_t a = line.find(" | ");
    if (a == std::string::npos) continue;
    const std::size_t b = line.find(" | ", a + 3);
    Entry e{line.substr(0, a),
            line.substr(a + 3, b == std::string::npos ? std::string::npos : b - a - 3),
            b == std::string::npos ? std::string() : line.substr(b + 3)};
    if (!contains_any_case(e.brief, text) || !contains_any_case(e.detail, user)) continue;
    matching.push_back(std::move(e));
  }
  const int page = clamp_page(query.page, matching.size(), query.page_size);
  nlohmann::json entries = nlohmann::json::array();
  const std::size_t skip = count_of(page) * count_of(query.page_size);
  for (std::size_t i = skip; i < matching.size() && i < skip + count_of(query.page_size); ++i) {
    const Entry& e = matching[matching.size() - 1 - i];
    entries.push_back({{"time", e.time}, {"brief", e.brief}, {"detail", e.detail}});
  }
  nlohmann::json out = paging(matching.size(), page, query.page_size);
  out["entries"] = std::move(entries);
  return out;
}

nlohmann::json accounts_view(Host& host, std::string_view search, int page, int page_size) {
  const std::string part = lower(search);
  std::vector<AccountRecord> matching;
  for (const AccountRecord& a : host.list_accounts()) {
    if (contains_any_case(field_text(a.userid), part)) matching.push_back(a);
  }
  page = clamp_page(page, matching.size(), page_size);
  nlohmann::json rows = nlohmann::json::array();
  const std::size_t skip = count_of(page) * count_of(page_size);
  for (std::size_t i = skip; i < matching.size() && i < skip + count_of(page_size); ++i) {
    const AccountRecord& a = matching[i];
    rows.push_back({{"userid", field_text(a.userid)},
                    {"class", field_text(a.class_name)},
                    {"days", static_cast<unsigned>(a.days)},
                    {"credits", static_cast<std::int32_t>(a.credits)},
                    {"two_factor", host.two_factor_on(field_text(a.userid))}});
  }
  nlohmann::json out = paging(matching.size(), page, page_size);
  out["accounts"] = std::move(rows);
  return out;
}

nlohmann::json account_view(Host& host, std::string_view userid) {
  const std::optional<AccountRecord> a = host.find_account(userid);
  if (!a) return nullptr;
  const std::string id = field_text(a->userid);
  return {{"userid", id},
          {"class", field_text(a->class_name)},
          {"days", static_cast<unsigned>(a->days)},
          {"credits", static_cast<std::int32_t>(a->credits)},
          {"flags", static_cast<unsigned>(a->flags)},
          {"keys", host.account_keys(id)},
          {"online", host.channel_of(id) >= 0},
          {"two_factor", host.two_factor_on(id)}};
}

nlohmann::json lines_view(const std::vector<LineInfo>& lines) {
  nlohmann::json out = nlohmann::json::array();
  for (const LineInfo& l : lines) {
    out.push_back({{"channel", l.channel},
                   {"userid", l.userid},
                   {"where", l.where},
                   {"idle", l.idle},
                   {"address", l.address},
                   {"since", local_time_text(l.since)}});
  }
  return out;
}

}  // namespace bbs
