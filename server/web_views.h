// web_views.h: what the dashboard's views show, as JSON. Each view is a page of a bounded size
// read beside the board, whatever the size of the data behind it.
#ifndef BBSHOST_SERVER_WEB_VIEWS_H_
#define BBSHOST_SERVER_WEB_VIEWS_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/bbshost.h"
#include "host/runtime.h"

namespace bbs {

class Host;
struct LineInfo;

// A reader of the board's database for the views (the dashboard's, the account page's): a
// read-only connection of its own (WAL snapshots), opened at the first view and again after a
// read failed, beside the board's writer and apart from the host's state. Damage a read passes
// over goes to the console.
class ViewReader {
 public:
  explicit ViewReader(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  // Runs `read` on the connection; a failure closes it and is thrown to the caller (HostError).
  void use(const std::function<void(DatabaseReader&)>& read);
  nlohmann::json read(const std::function<nlohmann::json(DatabaseReader&)>& read);

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<DatabaseReader> reader_;
};

// The line of a caller's account page that tells their vacation ("planned: away from
// YYYY-MM-DD, back on YYYY-MM-DD"); empty when they have none.
std::string vacation_line(ViewReader& reader, const std::string& userid, PackedDate today);

// A page is found by the key its predecessor ended at, not by its number: the database seeks to
// it, whatever the page's number. `page` only numbers it for the eyes.
struct CalendarQuery {
  int year = 0;
  int month = 0;      // 1 to 12
  std::string user;   // the start of a user-ID, any case; empty: everybody that month
  std::string after;  // the "next" of the page before; empty: the first page
  int page = 0;
  std::size_t page_size = 50;
};

// The vacations that touch the month (or whose user-ID begins with the search, whatever their
// month), a page of rows in user-ID order: {"month": "YYYY-MM", "today": "YYYY-MM-DD", "days": N,
// "page": N, "more": bool, "next": KEY, "rows": [{"userid", "start", "end", "state"}]}; state
// is "planned", "running" or "ended" (ended, not yet swept).
nlohmann::json calendar_view(DatabaseReader& reader, const CalendarQuery& query, PackedDate today);

struct AuditQuery {
  std::string text;  // part of the brief, any case
  std::string user;  // part of a user-ID named in the entry, any case
  // The "next" of the page before: the offset in the file where the older entries end; -1 (or
  // past the end): the newest.
  std::int64_t before = -1;
  int page = 0;
  std::size_t page_size = 50;
};

// The audit trail of `path`, newest first, read backwards from the end a block at a time, so
// that a page costs what it shows and the entries it passes over: {"page", "more", "next",
// "entries": [{"time", "brief", "detail"}]}.
nlohmann::json audit_view(const std::filesystem::path& path, const AuditQuery& query);

// Accounts whose user-ID begins with `prefix` (any case), the page after the user-ID `after`:
// {"page", "more", "next", "accounts": [{"userid", "class", "days", "credits"}]}.
nlohmann::json accounts_view(DatabaseReader& reader, std::string_view prefix,
                             std::string_view after, int page, std::size_t page_size = 50);
// One account with its keys; null when there is none.
nlohmann::json account_view(Host& host, std::string_view userid);

nlohmann::json lines_view(const std::vector<LineInfo>& lines);

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_VIEWS_H_
