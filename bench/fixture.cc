/*
 * Builds the databases that the benchmarks run on, and reads memory figures from /proc.
 * cached_fixture compares a stamp text and, when it differs, has a callback fill a scratch
 * directory that is then renamed into place. The callbacks run a bbs::Host in an inner scope to
 * create the tables, and only after its end does BulkWriter open the same database for the mass of
 * rows. working_copy then gives a run its own files to change. Only one host may exist in a
 * process at a time, so these scopes must not overlap.
 */
#include "bench/fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "data/dates.h"
#include "data/records.h"
#include "host/bbshost.h"
#include "host/test_seam.h"
#include "module/module.h"
#include "server/config.h"
#include "server/setup.h"

namespace bbs_bench {

namespace fs = std::filesystem;

namespace {

// Changed whenever a fixture's content changes, so that caches of an older run are made again.
constexpr char kFixtureVersion[] = "bench fixtures 3";

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before the free below, because sqlite3_exec hands over a buffer that it
    // allocated itself.
    std::string reason = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw std::runtime_error(std::string(sql) + ": " + reason);
  }
}

// Takes a directory as well as a file. working_copy syncs each file and then the directory, so
// that the new names reach the disk too and not just the contents.
void sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot sync " + path.string());
}

fs::path bench_data() {
  return fs::path(BBS_BINARY_DIR) / "bench-data";
}

}  // namespace

std::string online_userid(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "Online %03d", i);
  return text;
}

// Seven digits with leading zeros keep text order and number order the same up to 9,999,999.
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

// The overrides go in before the module is loaded, so that vacation_init already finds them.
void load_module(bbs::Host& host) {
  host.set_option_override(2, kUserKey);
  host.set_option_override(3, kSysopKey);
  host.set_option_override(4, "0");
  host.set_option_override(6, "0");
  host.set_option_override(7, "3");
  host.set_option_override(8, "1");
  host.set_option_override(9, "0");
  bbs::TestSeam::load_module_entry(host, "HBKVACAT.MDF", vacat::vacation_init);
}

// Leaves one transaction open, which takes every row until commit(). A negative cache_size is
// counted in KiB, so -262144 gives 256 MiB of page cache. The tables must exist already, since
// nothing here creates them.
BulkWriter::BulkWriter(const fs::path& dir) {
  if (sqlite3_open((dir / "bbshost.db").c_str(), &db_) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + (dir / "bbshost.db").string());
  }
  // No journal while the bulk goes in: a fixture that fails half-way is made again anyway.
  exec(db_,
       "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
       "BEGIN");
}

BulkWriter::~BulkWriter() {
  // Finalized first, since sqlite3_close refuses a connection that still has prepared statements.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

// Binds `a` as ?1 and `b` as ?2, the latter as text or blob, and runs the insert once.
// SQLITE_STATIC means that SQLite keeps the caller's pointers without a copy, so both buffers must
// stay unchanged until the step is done. They may go away afterwards, because the next call binds
// both again before it steps.
void BulkWriter::run(const std::string& sql, std::string_view a, const void* b, int b_size,
                     bool b_text) {
  // A reference into the map: a new SQL text gets a null slot, which the prepare below fills, so
  // each text is parsed once however many rows follow.
  sqlite3_stmt*& stmt = statements_[sql];
  if (stmt == nullptr && sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  }
  sqlite3_bind_text(stmt, 1, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
  if (b_text) {
    sqlite3_bind_text(stmt, 2, static_cast<const char*>(b), b_size, SQLITE_STATIC);
  } else {
    sqlite3_bind_blob(stmt, 2, b, b_size, SQLITE_STATIC);
  }
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  // Without the reset, the next bind on this cached statement would be refused as misuse.
  sqlite3_reset(stmt);
}

// The table name is pasted in, as SQL cannot bind an identifier, and quoted because names such as
// accounts.dat hold a dot. The blob is the record's bytes as they lie in memory, so a changed
// struct layout may not show in the schema text and then needs a new kFixtureVersion.
void BulkWriter::record(const char* file, std::string_view key, const void* data, int size) {
  run(std::string("INSERT INTO \"") + file + "\"(key, data) VALUES(?1, ?2)", key, data, size,
      false);
}

void BulkWriter::key(std::string_view userid, std::string_view key) {
  run("INSERT INTO host_keys(userid, key) VALUES(?1, ?2)", userid, key.data(),
      static_cast<int>(key.size()), true);
}

void BulkWriter::password(std::string_view userid, std::string_view hash) {
  run("INSERT INTO host_passwords(userid, hash) VALUES(?1, ?2)", userid, hash.data(),
      static_cast<int>(hash.size()), true);
}

void BulkWriter::commit() {
  exec(db_, "COMMIT");
  committed_ = true;
  exec(db_, "PRAGMA journal_mode=WAL");
}

namespace {

// The host's own tables as a host of this build makes them, so that a fixture made by a host
// with another schema is made again.
const std::string& host_schema() {
  // Made once per process, on the first call, by running a throwaway host in an empty directory.
  // That first call also ends a running board, even if the cached fixture then turns out to be
  // current.
  static const std::string schema = [] {
    release_board();  // one host per process at a time
    const fs::path dir = bench_data() / "schema-probe";
    fs::remove_all(dir);
    {
      bbs::ManualClock clock(kDay0);
      bbs::Host host(host_config(dir, &clock));
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir / "bbshost.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    // Sorting by name keeps the text independent of the order of creation. Rows without SQL are
    // the indexes SQLite makes by itself.
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY name", -1,
                       &s, nullptr);
    std::string text;
    while (sqlite3_step(s) == SQLITE_ROW) {
      text += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      text += "\n";
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    fs::remove_all(dir);
    return text;
  }();
  return schema;
}

}  // namespace

// The stamp is written after `make` has returned, and the directory gets its final name last. If
// `make` throws, only NAME.making is left behind, which the next call deletes before it starts
// again.
fs::path cached_fixture(const std::string& name, const std::function<void(const fs::path&)>& make) {
  const fs::path dir = bench_data() / "cache" / name;
  const fs::path stamp = dir / "fixture.version";
  const std::string version = std::string(kFixtureVersion) + " " + name + "\n" + host_schema();
  {
    // A missing stamp reads as empty text, which cannot equal `version`, so it counts as out of
    // date.
    std::ifstream in(stamp);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text == version) return dir;
  }
  // Local dates worked out while making are those of UTC, whatever the machine's zone. The setting
  // stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  const fs::path making = bench_data() / "cache" / (name + ".making");
  fs::remove_all(making);
  fs::remove_all(dir);
  fs::create_directories(making);
  std::fprintf(stderr, "making the fixture %s ...\n", name.c_str());
  make(making);
  fs::remove(making / "bbshost.lock");
  // The temporary stream is flushed and closed at the end of this statement, before the rename.
  std::ofstream(making / "fixture.version") << version;
  // Both paths share a parent directory, so this is one step within a file system. The old
  // directory had to go first, as a rename onto a directory with files in it fails.
  fs::rename(making, dir);
  return dir;
}

// Deletes an earlier copy of the same name and takes only the regular files at the top level;
// subdirectories are left out. `name` must not be "cache", which is where the fixtures themselves
// are kept.
fs::path working_copy(const fs::path& from, const std::string& name) {
  const fs::path to = bench_data() / name;
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = to / entry.path().filename();
    fs::copy_file(entry.path(), target);
    sync_path(target);
  }
  sync_path(to);
  return to;
}

fs::path input_fixture(int records) {
  return cached_fixture("input-" + std::to_string(records), [records](const fs::path& dir) {
    {
      bbs::ManualClock clock(kDay0);
      bbs::Host host(host_config(dir, &clock));
      host.atomically([&] {
        ClassRecord paid{};
        copy_bounded(paid.name, "Paid", sizeof paid.name);
        paid.flags = kClassCountsDays;
        host.put_class(paid);
        ClassRecord guest{};
        copy_bounded(guest.name, "Guest", sizeof guest.name);
        host.put_class(guest);
        // Runs one past the online users: 0 to 255 become "Online 000" to "Online 255", and 256
        // becomes the sysop, 257 accounts in all.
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
      });
      load_module(host);  // makes the module's files and the stamp of kDay0
    }
    // The calendar day of kDay0, so the vacations below start on 2024-05-05 and are under way on
    // the day the host stamped.
    const PackedDate today = vacat::pack_date(2024, 5, 10);
    BulkWriter bulk(dir);
    for (int i = 0; i < records; ++i) {
      const std::string key = vacation_userid(i);
      AccountRecord a{};
      copy_bounded(a.userid, key.c_str(), sizeof a.userid);
      // Even numbers go to Guest and odd ones to Paid, the class created above with
      // kClassCountsDays.
      copy_bounded(a.class_name, i % 2 ? "Paid" : "Guest", sizeof a.class_name);
      a.flags = kFlagVacation;
      a.days = 100;
      a.credits = 10;
      bulk.record("accounts.dat", key, &a, sizeof a);
      vacat::VacationRecord v{};
      copy_bounded(v.userid, key.c_str(), sizeof v.userid);
      v.start_date = vacat::date_sub_days(5, today);
      v.end_date = vacat::date_add_days(900, today);
      v.begun = 1;
      bulk.record("hbkvacat.dat", key, &v, sizeof v);
    }
    bulk.commit();
  });
}

std::string caller_userid(int i) {
  return i == kCallers - 1 ? std::string(bbs::kSysopUserid) : online_userid(i);
}

void set_up_callers(bbs::Host& host, const bbs::ServerConfig& config) {
  bbs::set_up_data_dir(host, config, std::string(kPassword));
  // One hash serves every password: a logon checks it all the same.
  const std::string hash = bbs::hash_password(kPassword);
  host.atomically([&] {
    // Stops one short of kCallers: the last caller is the sysop, whom set_up_data_dir has already
    // made.
    for (int i = 0; i < kCallers - 1; ++i) {
      AccountRecord a{};
      copy_bounded(a.userid, caller_userid(i).c_str(), sizeof a.userid);
      copy_bounded(a.class_name, config.signup_class.c_str(), sizeof a.class_name);
      a.days = 30;
      a.credits = 1000000;
      host.create_account(a, hash, {config.user_key});
    }
  });
}

fs::path web_fixture() {
  return cached_fixture("web", [](const fs::path& dir) {
    {
      bbs::SystemClock clock;
      bbs::Host host(host_config(dir, &clock));
      set_up_callers(host, bbs::ServerConfig{});
      load_module(host);  // makes the vacation file
    }
    BulkWriter bulk(dir);
    // Only vacation records are added; these user ids get no account, key or password here.
    for (int i = 0; i < kWebVacations; ++i) {
      const vacat::VacationRecord v = spread_vacation(i);
      bulk.record("hbkvacat.dat", vacation_userid(i), &v, sizeof v);
    }
    bulk.commit();
  });
}

// Depends on `i` alone, so a caller can work out the expected record again. For i = 400 the start
// is 400 % 365 = 35 days on, 2024-06-14, the end 3 + 400 % 28 = 11 days later, 2024-06-25, and
// begun is 0 because 400 % 3 is 1.
vacat::VacationRecord spread_vacation(int i) {
  const PackedDate day0 = vacat::pack_date(2024, 5, 10);
  vacat::VacationRecord v{};
  copy_bounded(v.userid, vacation_userid(i).c_str(), sizeof v.userid);
  v.start_date = vacat::date_add_days(static_cast<std::int16_t>(i % 365), day0);
  v.end_date = vacat::date_add_days(static_cast<std::int16_t>(3 + i % 28), v.start_date);
  v.begun = i % 3 == 0 ? 1 : 0;
  return v;
}

fs::path board_fixture(const std::string& name, int accounts, bool vacations) {
  return cached_fixture(name, [accounts, vacations](const fs::path& dir) {
    const bbs::ServerConfig config;
    const std::string hash = bbs::hash_password(kPassword);
    {
      bbs::SystemClock clock;
      bbs::Host host(host_config(dir, &clock));
      bbs::set_up_data_dir(host, config, std::string(kPassword));
      AccountRecord member{};
      copy_bounded(member.userid, kMember, sizeof member.userid);
      copy_bounded(member.class_name, config.signup_class.c_str(), sizeof member.class_name);
      member.days = 30;
      host.create_account(member, hash, {config.user_key});
      // Loaded through the host by file name, without the option overrides that load_module()
      // above sets.
      if (vacations) host.load_module("HBKVACAT.MDF");  // makes the vacation file
    }
    bbs::write_default_config(dir / bbs::kConfigFileName);
    const PackedDate today = bbs::packed_date_of(std::time(nullptr));
    BulkWriter bulk(dir);
    for (int i = 0; i < accounts; ++i) {
      const std::string key = vacation_userid(i);
      AccountRecord a{};
      copy_bounded(a.userid, key.c_str(), sizeof a.userid);
      copy_bounded(a.class_name, config.signup_class.c_str(), sizeof a.class_name);
      a.days = 30;
      // The account's flag and its vacation record are written together or not at all.
      a.flags = vacations ? kFlagVacation : 0;
      bulk.record("accounts.dat", key, &a, sizeof a);
      bulk.key(key, config.user_key);
      bulk.password(key, hash);
      // Without vacations the module was not loaded, so the table for the insert below was not
      // made either.
      if (!vacations) continue;
      vacat::VacationRecord v{};
      copy_bounded(v.userid, key.c_str(), sizeof v.userid);
      v.start_date = vacat::date_sub_days(5, today);
      v.end_date = vacat::date_add_days(900, today);
      v.begun = 1;
      bulk.record("hbkvacat.dat", key, &v, sizeof v);
    }
    bulk.commit();
  });
}

void set_stamp(const fs::path& dir, std::int64_t t) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "bbshost.db").c_str(), &db) != SQLITE_OK) {
    // sqlite3_open usually leaves a handle even when it fails, and that still has to be closed.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + (dir / "bbshost.db").string());
  }
  vacat::SweepStamp stamp{};
  stamp.sweep_date = bbs::packed_date_of(t);
  sqlite3_stmt* update = nullptr;
  if (sqlite3_prepare_v2(db, "UPDATE \"hbkvdate.dat\" SET data = ?1", -1, &update, nullptr) !=
      SQLITE_OK) {
    // No stamp yet: the module makes the one of its first day when it first starts.
    sqlite3_close(db);
    return;
  }
  sqlite3_bind_blob(update, 1, &stamp, sizeof stamp, SQLITE_STATIC);
  // The result is kept so that the statement and the connection are released before a possible
  // throw.
  const int rc = sqlite3_step(update);
  sqlite3_finalize(update);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) throw std::runtime_error("cannot set the sweep stamp");
}

long current_rss_kib() {
  return process_rss_kib(static_cast<int>(getpid()));
}

long peak_rss_kib() {
  const long peak = process_rss_kib(static_cast<int>(getpid()), "VmHWM:");
  if (peak >= 0) return peak;
  // Used when /proc gives no figure; on Linux ru_maxrss is in KiB as well, so the unit stays the
  // same.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  // Writing 5 makes the kernel set VmHWM back to the present resident size. A failure is passed
  // over silently.
  out << "5";
}

// `field` includes its colon. For a line "VmRSS:   1234 kB" the rest is "   1234 kB", and stol
// skips the blanks and stops at the unit, giving 1234. The result is -1 when the file cannot be
// read or has no such line.
long process_rss_kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

}  // namespace bbs_bench
