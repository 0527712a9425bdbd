/*
 * Turns database records, the audit trail, the host's accounts and the open lines into JSON for
 * the dashboard. ViewReader lends one connection to a callback and drops it when anything throws;
 * the calendar and account lists work on such a lent reader, while the audit view reads its file
 * and the single account comes from the Host. The paged views share paging() and hand back in
 * "next" where the following page resumes.
 */
#include "server/web_views.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "host/ascii.h"
#include "host/runtime.h"
#include "server/console_log.h"
#include "server/control.h"
#include "views/views.h"

namespace bbs {
namespace {

// Only `text` is folded here: `lower_part` must come folded already, or its capitals would match
// nothing. An empty part matches every text.
bool contains_any_case(std::string_view text, const std::string& lower_part) {
  return lower_part.empty() || folded_ascii(text).find(lower_part) != std::string::npos;
}

nlohmann::json paging(int page, bool more, const std::string& next) {
  nlohmann::json out = {{"page", page}, {"more", more}};
  if (more) out["next"] = next;
  return out;
}

}  // namespace

void ViewReader::use(const std::function<void(DatabaseReader&)>& read) {
  try {
    if (!reader_) {
      // If opening throws, reader_ is still null and the exception leaves by the same catch below.
      reader_ = std::make_unique<DatabaseReader>(data_dir_);
      reader_->on_damage = [](std::string_view text) {
        log_event(LogPriority::kWarning, "view: damaged: " + std::string(text));
      };
    }
    read(*reader_);
  } catch (...) {
    // A connection that failed once is not trusted again: the next view opens a new one.
    reader_.reset();
    // This covers whatever `read` throws, not only database errors, so an exception from a
    // callback's own code costs the connection too.
    throw;
  }
}

nlohmann::json ViewReader::read(const std::function<nlohmann::json(DatabaseReader&)>& read) {
  nlohmann::json out;
  use([&](DatabaseReader& r) { out = read(r); });
  return out;
}

std::string vacation_line(ViewReader& reader, const std::string& userid, PackedDate today) {
  std::optional<Vacation> vacation;
  reader.use([&](DatabaseReader& r) { vacation = read_vacation_of(r, userid); });
  if (!vacation) return {};
  return fmt::format("{}: away from {}, back on {}", state_text(vacation_state(*vacation, today)),
                     iso_date(vacation->start), iso_date(vacation->end));
}

nlohmann::json calendar_view(DatabaseReader& reader, const CalendarQuery& query, PackedDate today) {
  const Month month{query.year, query.month};
  const CalendarPage page =
      read_calendar(reader, month, query.user, query.after, today, query.page_size);
  // An explicit array, so that a page without rows gives [] and not null.
  nlohmann::json rows = nlohmann::json::array();
  for (const CalendarRow& r : page.rows) {
    rows.push_back({{"userid", r.vacation.userid},
                    {"start", iso_date(r.vacation.start)},
                    {"end", iso_date(r.vacation.end)},
                    {"state", state_name(r.state)}});
  }
  nlohmann::json out = paging(query.page, page.more, page.next);
  out["month"] = fmt::format("{:04}-{:02}", query.year, query.month);
  out["days"] = month.days();
  out["today"] = iso_date(today);
  out["rows"] = std::move(rows);
  return out;
}

nlohmann::json audit_view(const std::filesystem::path& path, const AuditQuery& query) {
  const std::string text = folded_ascii(query.text);
  const std::string user = folded_ascii(query.user);
  // With a size of 0 the first match would already end the read: an empty page with "more" set and
  // "next" still 0.
  const std::size_t size = std::max<std::size_t>(query.page_size, 1);
  nlohmann::json entries = nlohmann::json::array();
  bool more = false;
  std::int64_t next = 0;
  {
    // Only whole lines: what the trail is writing at this moment comes with the next page.
    read_audit_backwards(path, query.before, [&](std::string_view line, std::int64_t at) {
      // "YYYY-MM-DD HH:MM:SS | BRIEF | DETAIL", one a line, oldest first.
      const std::size_t a = line.find(" | ");
      // True goes on to the next older line; a line without a separator is passed over.
      if (a == std::string_view::npos) return true;
      const std::size_t b = line.find(" | ", a + 3);
      // 3 is the length of " | ". In "T | AB | C", a is 1 and b is 6, so the brief is the 2
      // characters from 4, and the detail starts at 9.
      const std::string_view brief =
          line.substr(a + 3, b == std::string_view::npos ? std::string_view::npos : b - a - 3);
      const std::string_view detail =
          b == std::string_view::npos ? std::string_view() : line.substr(b + 3);
      // An entry without a detail passes only when no user is searched for.
      if (!contains_any_case(brief, text) || !contains_any_case(detail, user)) return true;
      // The page ends at the first match that does not fit, so "more" is set only when another
      // entry exists. With a size of 2, the third match sets it and is left out.
      if (entries.size() == size) {
        more = true;
        return false;
      }
      entries.push_back({{"time", std::string(line.substr(0, a))},
                         {"brief", std::string(brief)},
                         {"detail", std::string(detail)}});
      // Stays at the last entry shown, so the match that ended the page comes first on the next
      // one.
      next = at;
      return true;
    });
  }
  nlohmann::json out = paging(query.page, more, "");
  // Replaces the empty text from paging() with the offset as a number.
  if (more) out["next"] = next;
  out["entries"] = std::move(entries);
  return out;
}

nlohmann::json accounts_view(DatabaseReader& reader, std::string_view prefix,
                             std::string_view after, int page, std::size_t page_size) {
  const AccountPage accounts = read_account_page(reader, prefix, after, page_size);
  nlohmann::json rows = nlohmann::json::array();
  for (const AccountRecord& a : accounts.rows) {
    // two_factor_on() is asked once for each row, so a page of 50 accounts makes 50 calls.
    rows.push_back({{"userid", field_text(a.userid, sizeof(a.userid))},
                    {"class", field_text(a.class_name, sizeof(a.class_name))},
                    {"days", static_cast<unsigned>(a.days)},
                    {"credits", static_cast<std::int32_t>(a.credits)},
                    {"two_factor", reader.two_factor_on(field_text(a.userid, sizeof(a.userid)))}});
  }
  // The last row's user-ID is the key for the next page; back() on an empty page would be
  // undefined.
  nlohmann::json out =
      paging(page, accounts.more,
             accounts.rows.empty() ? "" : field_text(accounts.rows.back().userid, kUseridSize));
  out["accounts"] = std::move(rows);
  return out;
}

nlohmann::json account_view(Host& host, std::string_view userid) {
  const std::optional<AccountRecord> a = host.find_account(userid);
  if (!a) return nullptr;
  // The later lookups use the user-ID as the record spells it, not as the caller typed it.
  const std::string id = field_text(a->userid, sizeof(a->userid));
  return {{"userid", id},
          {"class", field_text(a->class_name, sizeof(a->class_name))},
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
