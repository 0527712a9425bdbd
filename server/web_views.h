// web_views.h: what the dashboard's views show, as JSON, from the host's data. Each view is a
// page of a bounded size, whatever the size of the data behind it.
#ifndef BBSHOST_SERVER_WEB_VIEWS_H_
#define BBSHOST_SERVER_WEB_VIEWS_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/bbshost.h"

namespace bbs {

class Host;
struct LineInfo;

struct CalendarVacation {
  std::string userid;
  std::string userid_lower;  // for the search, made once
  PackedDate start = 0;
  PackedDate end = 0;
  bool begun = false;
};

// Every vacation in key order, read once and kept until the host has written anything since.
class VacationIndex {
 public:
  const std::vector<CalendarVacation>& vacations(Host& host);

 private:
  std::vector<CalendarVacation> vacations_;
  std::int64_t read_at_changes_ = -1;
};

struct CalendarQuery {
  int year = 0;
  int month = 0;     // 1 to 12
  std::string user;  // part of a user-ID, any case; empty: everybody
  int page = 0;      // 0-based
  int page_size = 50;
};

// The vacations that touch the month (or match the search, whatever their month), a page of
// rows: {"month": "YYYY-MM", "today": "YYYY-MM-DD", "days": N, "total": N, "page": N,
// "pages": N, "rows": [{"userid", "start", "end", "state"}]}; state is "planned", "running" or
// "ended" (ended, not yet swept).
nlohmann::json calendar_view(const std::vector<CalendarVacation>& vacations,
                             const CalendarQuery& query, PackedDate today);

struct AuditQuery {
  std::string text;  // part of the brief, any case
  std::string user;  // part of a user-ID named in the entry, any case
  int page = 0;
  int page_size = 50;
};

// The audit trail of `path`, newest first: {"total", "page", "pages", "entries": [{"time",
// "brief", "detail"}]}.
nlohmann::json audit_view(const std::filesystem::path& path, const AuditQuery& query);

// Accounts whose user-ID holds `search` (any case), a page of them.
nlohmann::json accounts_view(Host& host, std::string_view search, int page, int page_size = 50);
// One account with its keys; null when there is none.
nlohmann::json account_view(Host& host, std::string_view userid);

nlohmann::json lines_view(const std::vector<LineInfo>& lines);

// "YYYY-MM-DD" of a packed date.
std::string web_date(PackedDate date);

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_VIEWS_H_
