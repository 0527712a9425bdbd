#include "bench/fixture.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "data/dates.h"
#include "data/records.h"
#include "host/bbshost.h"
#include "module/module.h"

namespace bbs_bench {

namespace fs = std::filesystem;

std::string online_userid(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "Online %03d", i);
  return text;
}

std::string vacation_userid(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "User %07d", i);
  return text;
}

bbs::HostConfig host_config(const fs::path& dir, bbs::Clock* clock) {
  bbs::HostConfig c;
  c.data_dir = dir;
  c.module_dir = BBS_MODULE_DIR;
  c.clock = clock;
  return c;
}

void load_module(bbs::Host& host) {
  host.set_option_override(2, kUserKey);
  host.set_option_override(3, kSysopKey);
  host.set_option_override(4, "0");
  host.set_option_override(6, "0");
  host.set_option_override(7, "3");
  host.set_option_override(8, "1");
  host.set_option_override(9, "0");
  host.load_module_entry("HBKVACAT.MDF", vacat::vacation_init);
}

namespace {

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(std::string(sql) + ": " + reason);
  }
}

// Appends records to one data file of the host's format: records(key, data) WITHOUT ROWID.
template <class Make>
void bulk_insert(const fs::path& file, int records, Make make) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
    throw std::runtime_error("open " + file.string());
  exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO records(key, data) VALUES(?1, ?2)", -1, &insert, nullptr);
  std::string key;
  std::string data;
  for (int i = 0; i < records; ++i) {
    make(i, key, data);
    sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

}  // namespace

fs::path build_fixture(const std::string& name, int records) {
  setenv("TZ", "UTC", 1);
  tzset();
  const fs::path dir = fs::path(BBS_BINARY_DIR) / "bench-data" / name;
  fs::remove_all(dir);
  {
    bbs::ManualClock clock(kDay0);
    bbs::Host host(host_config(dir, &clock));
    ClassRecord paid{};
    copy_bounded(paid.name, "Paid", sizeof paid.name);
    paid.flags = kClassCountsDays;
    host.put_class(paid);
    ClassRecord guest{};
    copy_bounded(guest.name, "Guest", sizeof guest.name);
    host.put_class(guest);
    for (int i = 0; i <= kOnline; ++i) {
      AccountRecord a{};
      const std::string userid = i == kOnline ? kSysop : online_userid(i);
      copy_bounded(a.userid, userid.c_str(), sizeof a.userid);
      copy_bounded(a.class_name, "Paid", sizeof a.class_name);
      a.days = 30;
      a.credits = 1000000;
      host.put_account(a);
      if (i == kOnline) {
        host.set_account_keys(userid, {kUserKey, kSysopKey});
      } else {
        host.set_account_keys(userid, {kUserKey});
      }
    }
    load_module(host);  // creates the module's files and the stamp of kDay0
  }
  const PackedDate today = vacat::pack_date(2024, 5, 10);
  bulk_insert(dir / "accounts.dat", records, [](int i, std::string& key, std::string& data) {
    AccountRecord a{};
    key = vacation_userid(i);
    copy_bounded(a.userid, key.c_str(), sizeof a.userid);
    copy_bounded(a.class_name, i % 2 ? "Paid" : "Guest", sizeof a.class_name);
    a.flags = kFlagVacation;
    a.days = 100;
    a.credits = 10;
    data.assign(reinterpret_cast<const char*>(&a), sizeof a);
  });
  bulk_insert(dir / "hbkvacat.dat", records, [&](int i, std::string& key, std::string& data) {
    vacat::VacationRecord v{};
    key = vacation_userid(i);
    copy_bounded(v.userid, key.c_str(), sizeof v.userid);
    v.start_date = vacat::date_sub_days(5, today);
    v.end_date = vacat::date_add_days(900, today);
    v.begun = 1;
    data.assign(reinterpret_cast<const char*>(&v), sizeof v);
  });
  return dir;
}

long current_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

}  // namespace bbs_bench
