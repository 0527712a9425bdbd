// Fuzz target: lines typed through every sub-state of the input routine, by a sysop and by an
// ordinary user working on the same records, with the clock moving between lines.
//
// The input is a script, one step a line; the first character says what happens:
//   a TEXT   the sysop types TEXT (entering the module first when at the host menu)
//   b TEXT   the ordinary user types TEXT (likewise)
//   c TEXT   a guest, who holds no key, types TEXT (logging on first when not on line)
//   + N      the clock moves N hours (at most 30 days) and the host runs what fell due
//   s N      the board stops for N days (at most 400): the module is unloaded, the clock jumps
//            with nothing run, and the module starts again and catches up
//   l / k    the ordinary user / the sysop logs off and on again
//   d        the account of a third user, who has a vacation, is deleted
// After every step the invariants are checked: at most one vacation per user-ID, spelled as its
// account spells it; every record's dates valid and in order; no data or message file left
// selected; no credit balance below zero; every user in the module in a sub-state it has; no
// host call failed.
//
// Speed: one host serves the whole run, its data in SQLite's memory VFS and SQLite's memory in
// free lists of the target's own (sqlite_memory.h). A seed database (accounts, classes, a few
// vacations) is made once; before each input its rows are copied over the host's, the clock is
// set back, and the module's memory and the host's timers are put back as the module's start
// left them (Board::reset), without loading the module again. So no input sees what another
// did. BBS_FUZZ_CHECK_RESET=1 (always on in the replay of the seeds) runs each input twice,
// after a full and after a quick reset, requires the same output, and compares the database
// with the seed after each reset.
//
// Depth: the fuzz build counts the sub-states seen after each step and the messages the module
// prints (the link wraps print_message_args). With BBS_FUZZ_REPORT set in the environment the
// process names, as it exits, every sub-state and declared message that no input reached:
//   BBS_FUZZ_REPORT=1 fuzz_dialogue -runs=0 CORPUS_DIR
// The system's SQLite has the pre-update hook; its header declares it only when asked.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/dates.h"
#include "data/records.h"
#include "dialogue/substates.h"
#include "fuzz/fuzz_entry.h"
#include "fuzz/sqlite_memory.h"
#include "host/bbshost.h"
#include "host/internal.h"
#include "host/message_file.h"
#include "host/runtime.h"
#include "host/store.h"
#include "host/test_seam.h"
#include "module/module.h"

namespace bbs_fuzz_dialogue {

namespace fs = std::filesystem;
using vacat::Substate;

constexpr const char kName[] = "dialogue";
constexpr const char kSysop[] = "Sysop";
constexpr const char kMember[] = "Member";
constexpr const char kDoomed[] = "Doomed";
constexpr const char kGuest[] = "Traveller";
constexpr std::int64_t kStart = 1715342400;  // 2024-05-10 12:00 UTC
constexpr std::size_t kMostSteps = 200;
constexpr long kMostHours = 24 * 30;
constexpr long kMostDaysDown = 400;

// Every sub-state of dialogue/substates.h; a user in the module is always in one of them.
constexpr Substate kSubstates[] = {
    Substate::kEntry,        Substate::kMainMenu,    Substate::kPlanStart, Substate::kChangeMenu,
    Substate::kPlanEnd,      Substate::kChangeStart, Substate::kChangeEnd, Substate::kEditChoose,
    Substate::kEditView,     Substate::kEditStart,   Substate::kEditEnd,   Substate::kOtherChoose,
    Substate::kOtherReplace, Substate::kOtherStart,  Substate::kOtherEnd,  Substate::kOtherUnpaid,
    Substate::kOtherPays,
};

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

bool is_substate(std::uint16_t value) {
  return std::any_of(std::begin(kSubstates), std::end(kSubstates),
                     [&](Substate s) { return static_cast<std::uint16_t>(s) == value; });
}

// What the inputs reached, over the whole run.
struct Reached {
  std::array<bool, 65536> substates{};
  std::array<bool, bbs::kMaxMessageNumber + 1> messages{};
};
Reached& reached() {
  static Reached r;
  return r;
}

struct Events final : bbs::HostEvents {
  void on_output(int channel, std::string_view text) override {
    if (trace) {
      std::fprintf(stderr, "[%d] %.*s\n", channel, static_cast<int>(text.size()), text.data());
    }
    record('o', std::to_string(channel));
    record('t', text);
  }
  void on_audit(std::string_view brief, std::string_view detail) override {
    record('a', brief);
    record('d', detail);
  }
  void on_warning(std::string_view text) override {
    record('w', text);
    if (text.starts_with("restore_data_file")) {
      ++unbalanced_data;
    } else if (text.starts_with("restore_message_file")) {
      ++unbalanced_messages;
    } else if (text.find("is selected") != std::string_view::npos) {
      ++nothing_selected;
    }
  }
  void on_call_failed(int, std::string_view reason) override {
    // Nothing can fail in memory: a failed call is the host or the module at fault.
    std::fprintf(stderr, "%s: a call failed: %.*s\n", kName, static_cast<int>(reason.size()),
                 reason.data());
    bbs_fuzz::fail(kName, "a host call failed");
  }
  // A hash of everything the host made visible, in order, to tell two runs of one input apart.
  void record(char kind, std::string_view text) {
    const std::uint64_t h = std::hash<std::string_view>{}(text);
    transcript = (transcript ^ static_cast<unsigned char>(kind)) * 1099511628211u;
    transcript = (transcript ^ h) * 1099511628211u;
  }
  int unbalanced_data = 0;
  int unbalanced_messages = 0;
  int nothing_selected = 0;
  std::uint64_t transcript = 14695981039346656037u;
  bool trace = std::getenv("BBS_FUZZ_TRACE") != nullptr;
};

bbs::HostConfig config(const fs::path& dir, bbs::Clock* clock, bbs::HostEvents* events) {
  bbs::HostConfig c;
  c.data_dir = dir;
  c.module_dir = BBS_MODULE_DIR;
  c.clock = clock;
  c.events = events;
  // The database lives in memory (its name, beginning with "/", is shared by the connections of
  // the process), and no lock is taken: besides it the host writes only the compiled message
  // file and the audit trail, which each input starts afresh, to the directory.
  c.vfs = "memdb";
  c.exclusive = false;
  return c;
}

void load(bbs::Host& host) {
  // The module's working state is zero whenever it is loaded; linked in, it must be made so.
  std::memset(vacat::pending_dates, 0, sizeof vacat::pending_dates);
  std::memset(vacat::target_userid, 0, sizeof vacat::target_userid);
  std::memset(vacat::halted_notice, 0, sizeof vacat::halted_notice);
  vacat::last_sweep_date = 0;
  host.set_option_override(2, "VACUSER");
  host.set_option_override(3, "VACSYSOP");
  host.set_option_override(4, "3600");
  host.set_option_override(6, "5");
  host.set_option_override(7, "2");
  host.set_option_override(8, "50");
  host.set_option_override(9, "4");
  bbs::TestSeam::load_module_entry(host, "HBKVACAT.MDF", vacat::vacation_init);
}

// What the module keeps in memory between calls (state/state.h), as its start-up left it.
struct ModuleMemory {
  vacat::ModuleConfig config;
  MessageFile* message_file;
  DataFile* vacation_file;
  DataFile* stamp_file;
  LogonHook saved_logon_hook;
  PackedDate last_sweep_date;
};

ModuleMemory module_memory() {
  return {vacat::config,     vacat::message_file,     vacat::vacation_file,
          vacat::stamp_file, vacat::saved_logon_hook, vacat::last_sweep_date};
}

void put_module_memory(const ModuleMemory& m) {
  vacat::config = m.config;
  vacat::message_file = m.message_file;
  vacat::vacation_file = m.vacation_file;
  vacat::stamp_file = m.stamp_file;
  vacat::saved_logon_hook = m.saved_logon_hook;
  vacat::last_sweep_date = m.last_sweep_date;
  std::memset(vacat::pending_dates, 0, sizeof vacat::pending_dates);
  std::memset(vacat::target_userid, 0, sizeof vacat::target_userid);
  std::memset(vacat::halted_notice, 0, sizeof vacat::halted_notice);
}

AccountRecord account(const char* userid, const char* class_name, int days, int credits) {
  AccountRecord a{};
  copy_bounded(a.userid, userid, sizeof a.userid);
  copy_bounded(a.class_name, class_name, sizeof a.class_name);
  a.days = static_cast<std::uint16_t>(days);
  a.credits = credits;
  return a;
}

fs::path fresh_dir(const char* what) {
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / (std::string("bbs-fuzz-") + what + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) bbs_fuzz::fail(kName, "no temporary directory");
  return tmpl;
}

void seed(bbs::Host& host) {
  ClassRecord paid{};
  copy_bounded(paid.name, "Paid", sizeof paid.name);
  paid.flags = kClassCountsDays;
  host.put_class(paid);
  ClassRecord guest{};
  copy_bounded(guest.name, "Guest", sizeof guest.name);
  host.put_class(guest);
  host.put_account(account(kSysop, "Guest", 0, 0));
  host.put_account(account(kMember, "Paid", 10, 120));
  host.put_account(account(kDoomed, "Paid", 3, 0));
  host.put_account(account("Lost Class", "Vanished", 5, 70));
  host.put_account(account("Traveller", "Guest", 0, 60));
  host.put_account(account("Early Bird", "Paid", 65533, 1));
  host.set_account_keys(kSysop, {"VACUSER", "VACSYSOP"});
  host.set_account_keys(kMember, {"VACUSER"});
  load(host);
  const PackedDate today0 = vacat::pack_date(2024, 5, 10);
  host.run_call(bbs::CallKind::kHostWrite, -1, [&] {
    const struct {
      const char* userid;
      int from, to;
    } vacations[] = {
        {kDoomed, 1, 9}, {"Lost Class", 0, 4}, {"Traveller", -3, 2}, {"Early Bird", 2, 30}};
    select_data_file(vacat::vacation_file);
    for (const auto& v : vacations) {
      vacat::VacationRecord r{};
      copy_bounded(r.userid, v.userid, sizeof r.userid);
      r.start_date = v.from < 0 ? vacat::date_sub_days(static_cast<std::int16_t>(-v.from), today0)
                                : vacat::date_add_days(static_cast<std::int16_t>(v.from), today0);
      r.end_date = vacat::date_add_days(static_cast<std::int16_t>(v.to), today0);
      r.begun = v.from <= 0;
      insert_record(&r);
    }
    restore_data_file();
  });
}

sqlite3* open_memory_database(const std::string& name) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      "memdb") != SQLITE_OK) {
    bbs_fuzz::fail(kName, "cannot open an in-memory database");
  }
  return db;
}

void run_sql(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, sql.c_str(), sqlite3_errmsg(db));
    bbs_fuzz::fail(kName, "a statement on the seed failed");
  }
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, sql.c_str(), sqlite3_errmsg(db));
    bbs_fuzz::fail(kName, "a statement on the database failed");
  }
  return s;
}

std::string_view column_text(sqlite3_stmt* s, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return text == nullptr
             ? std::string_view()
             : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

#ifdef BBS_FUZZ_REPLAY
const bool kCheckReset = true;
#else
const bool kCheckReset = std::getenv("BBS_FUZZ_CHECK_RESET") != nullptr;
#endif

// Puts the rows of the seed back into the host's database, table by table: rows, not pages, so
// that the schema stays as it is and the host's prepared statements stay valid; and only the
// tables the host changed since the last time (its connection reports every row it changes).
class SeedCopy {
 public:
  // Takes what `work` holds now as the seed; `watched` is the host's connection.
  SeedCopy(sqlite3* work, sqlite3* watched, const char* seed_name)
      : work_(work), watched_(watched), seed_(open_memory_database(seed_name)) {
    sqlite3_backup* backup = sqlite3_backup_init(seed_, "main", work_, "main");
    const int rc = backup == nullptr ? SQLITE_ERROR : sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) bbs_fuzz::fail(kName, "cannot copy the seed database");
    run_sql(work_, std::string("ATTACH 'file:") + seed_name + "?vfs=memdb' AS seed");
    sqlite3_stmt* list = prepare("SELECT name FROM main.sqlite_schema WHERE type = 'table'");
    while (sqlite3_step(list) == SQLITE_ROW) {
      tables_.push_back({reinterpret_cast<const char*>(sqlite3_column_text(list, 0))});
    }
    sqlite3_finalize(list);
    begin_ = prepare("BEGIN");
    commit_ = prepare("COMMIT");
    for (Table& t : tables_) {
      std::string quoted = "\"";
      for (char c : t.name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += "\"";
      t.clear = prepare("DELETE FROM main." + quoted);
      t.fill = prepare("INSERT INTO main." + quoted + " SELECT * FROM seed." + quoted);
      t.differs =
          prepare("SELECT EXISTS (SELECT * FROM main." + quoted + " EXCEPT SELECT * FROM seed." +
                  quoted + ") OR EXISTS (SELECT * FROM seed." + quoted +
                  " EXCEPT SELECT * FROM main." + quoted + ")");
    }
    sqlite3_preupdate_hook(watched_, &SeedCopy::changed, this);
  }
  ~SeedCopy() {
    sqlite3_preupdate_hook(watched_, nullptr, nullptr);
    for (Table& t : tables_) {
      sqlite3_finalize(t.clear);
      sqlite3_finalize(t.fill);
      sqlite3_finalize(t.differs);
    }
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    run_sql(work_, "DETACH seed");
    sqlite3_close(seed_);
  }
  SeedCopy(const SeedCopy&) = delete;
  SeedCopy& operator=(const SeedCopy&) = delete;

  void restore() {
    run(begin_);
    for (Table& t : tables_) {
      if (!t.changed) continue;
      run(t.clear);
      run(t.fill);
      t.changed = false;
    }
    run(commit_);
  }

  // How many rows the host has changed so far.
  std::uint64_t rows_changed() const { return rows_changed_; }

  // Whether the host's database holds the seed, row for row: what the hook is trusted with.
  bool holds_seed() {
    for (Table& t : tables_) {
      const bool differs =
          sqlite3_step(t.differs) == SQLITE_ROW && sqlite3_column_int(t.differs, 0);
      sqlite3_reset(t.differs);
      if (differs) {
        std::fprintf(stderr, "%s: table %s is not as the seed has it\n", kName, t.name.c_str());
        return false;
      }
    }
    return true;
  }

 private:
  struct Table {
    std::string name;
    sqlite3_stmt* clear = nullptr;
    sqlite3_stmt* fill = nullptr;
    sqlite3_stmt* differs = nullptr;
    bool changed = true;
  };

  static void changed(void* self, sqlite3*, int, const char*, const char* table, sqlite3_int64,
                      sqlite3_int64) {
    auto* copy = static_cast<SeedCopy*>(self);
    ++copy->rows_changed_;
    for (Table& t : copy->tables_) {
      if (t.name == table) t.changed = true;
    }
  }

  void run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "%s: %s: %s\n", kName, sqlite3_sql(s), sqlite3_errmsg(work_));
      bbs_fuzz::fail(kName, "cannot put the seed back");
    }
  }

  sqlite3_stmt* prepare(const std::string& sql) { return bbs_fuzz_dialogue::prepare(work_, sql); }

  sqlite3* work_;
  sqlite3* watched_;
  sqlite3* seed_;  // keeps the seed in memory
  std::vector<Table> tables_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::uint64_t rows_changed_ = 0;
};

long number_in(std::string_view text, long most) {
  long n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') n = std::min<long>(n * 10 + (c - '0'), most);
  }
  return n;
}

// One board for the whole run: a host on an in-memory database, put back to the seed before
// each input. Making a host and loading the module costs far more than the steps of an input.
class Board {
 public:
  Board() : host_(config(dir_.path, &clock_, &events_)) {
    seed(host_);
    host_.unload_modules();
    // A second connection to the host's database, with the seed beside it in memory.
    work_ = open_memory_database((dir_.path / "bbshost.db").string());
    seed_.emplace(work_, bbs::host_store()->db(), "/bbs-fuzz-dialogue-seed");
  }
  ~Board() {
    sqlite3_finalize(vacations_);
    sqlite3_finalize(accounts_);
    seed_.reset();
    sqlite3_close(work_);
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Everything as the seed has it: no one on line, the seed's records, the clock at the start,
  // the module as its start-up left it; then both users log on. The module is unloaded and
  // loaded again when `full`; otherwise putting the module's memory and the host's timers back
  // does the same at a fraction of the cost.
  void reset(bool full) {
    for (int* channel : {&sysop_, &member_, &guest_}) {
      if (*channel >= 0) host_.logoff(*channel);
      *channel = -1;
    }
    const bool reload = full || !schedule_;
    if (reload) host_.unload_modules();
    seed_->restore();
    restored_ = true;
    if (kCheckReset) check(seed_->holds_seed(), "the seed was not put back whole");
    std::error_code ec;
    std::filesystem::remove(dir_.path / "audit.log", ec);
    clock_.set(kStart);
    host_.clock_jumped();
    // No file has a last found record, as after a fresh open.
    bbs::host_store()->rollback();
    if (reload) {
      load(host_);
      memory_ = module_memory();
      schedule_ = bbs::TestSeam::schedule(host_);
    } else {
      if (restarted_) {
        // The board restarted during the input: the module opened its files again and read its
        // options from them anew. Only the day of its last sweep is not as at the start.
        const PackedDate swept = memory_.last_sweep_date;
        memory_ = module_memory();
        memory_.last_sweep_date = swept;
      }
      put_module_memory(memory_);
      bbs::TestSeam::set_schedule(host_, *schedule_);
    }
    restarted_ = false;
    // What the input sees begins here: the start-up's own output and audit come only with a
    // full reset.
    events_ = Events{};
    sysop_ = host_.logon(kSysop);
    member_ = host_.logon(kMember);
    check(sysop_ >= 0 && member_ >= 0, "the seeded users were refused");
  }

  std::uint64_t transcript() const { return events_.transcript; }

  void step(std::string_view line) {
    const char what = line.empty() ? ' ' : line[0];
    const std::string_view rest = line.empty() ? line : line.substr(1);
    switch (what) {
      case 'a':
        type(sysop_, rest);
        break;
      case 'b':
        type(member_, rest);
        break;
      case 'c':
        if (guest_ < 0) guest_ = host_.logon(kGuest);
        type(guest_, rest);
        break;
      case '+':
        clock_.set(clock_.now() + number_in(rest, kMostHours) * 3600 + 1);
        host_.tick();
        break;
      case 's':
        restart(number_in(rest, kMostDaysDown));
        break;
      case 'l':
        member_ = relog(member_, kMember);
        break;
      case 'k':
        sysop_ = relog(sysop_, kSysop);
        break;
      case 'd':
        host_.delete_account(kDoomed);
        break;
      default:
        break;
    }
    check_invariants();
    if (events_.trace) {
      std::fprintf(stderr, "%-24.*s sysop %2d  member %2d  guest %2d\n",
                   static_cast<int>(line.size()), line.data(), sub(sysop_), sub(member_),
                   sub(guest_));
    }
  }

 private:
  int sub(int channel) const {
    return channel < 0 || host_.current_module(channel) < 0 ? -1 : host_.substate(channel);
  }

  // The sub-state that handles each line counts as reached, sub-state 0 as the user enters.
  void type(int channel, std::string_view text) {
    if (channel < 0) return;
    if (host_.current_module(channel) < 0) {
      reached().substates[static_cast<std::uint16_t>(Substate::kEntry)] = true;
      if (host_.enter_module(channel, 0) == 0) return;
    }
    reached().substates[host_.substate(channel)] = true;
    host_.input(channel, text);
  }

  int relog(int channel, const char* userid) {
    if (channel >= 0) host_.logoff(channel);
    return host_.logon(userid);
  }

  // As when the board stops and starts again days later: the users go, the module is shut
  // down, and the module's start catches up on the sweeps it missed.
  void restart(long days) {
    restarted_ = true;
    for (int* channel : {&sysop_, &member_, &guest_}) {
      if (*channel >= 0) host_.logoff(*channel);
      *channel = -1;
    }
    host_.unload_modules();
    clock_.set(clock_.now() + days * 86400);
    host_.clock_jumped();
    load(host_);
    sysop_ = host_.logon(kSysop);
    member_ = host_.logon(kMember);
  }

  void check_invariants() {
    check(events_.unbalanced_data == 0, "a routine restored a data file it had not selected");
    check(events_.unbalanced_messages == 0,
          "a routine restored a message file it had not selected");
    check(events_.nothing_selected == 0, "a routine used a file without selecting one");
    check(bbs::TestSeam::data_file_selection_depth(host_) == 0,
          "a data file stayed selected after a call");
    check(bbs::TestSeam::message_file_selection_depth(host_) == 0,
          "a message file stayed selected after a call");
    check_records();
    for (int channel : {sysop_, member_, guest_}) {
      if (channel < 0) continue;
      const AccountRecord* live = host_.live_account(channel);
      check(live != nullptr && live->credits >= 0, "credits below zero");
      if (host_.current_module(channel) < 0) continue;
      check(is_substate(host_.substate(channel)), "a user in the module is in no sub-state of it");
    }
  }

  // The stored rows, read on the second connection as they are: not through the host's walk,
  // which would hand out a damaged record mended. Rows the host has not changed since the last
  // look were found sound then.
  void check_records() {
    if (checked_rows_ == seed_->rows_changed() && !restored_) return;
    checked_rows_ = seed_->rows_changed();
    restored_ = false;
    check(vacat::vacation_file != nullptr && account_file != nullptr, "a data file is not open");
    if (vacations_ == nullptr) {
      vacations_ = prepare(
          work_, "SELECT key, data FROM main." + vacat::vacation_file->table + " ORDER BY key");
      accounts_ =
          prepare(work_, "SELECT data FROM main." + account_file->table + " WHERE key = ?1");
    }
    std::string previous;
    for (bool first = true; sqlite3_step(vacations_) == SQLITE_ROW; first = false) {
      vacat::VacationRecord v{};
      const std::string_view key = column_text(vacations_, 0);
      check(sqlite3_column_bytes(vacations_, 1) == static_cast<int>(sizeof v),
            "a vacation record of the wrong length");
      std::memcpy(&v, sqlite3_column_blob(vacations_, 1), sizeof v);
      check(std::memchr(v.userid, 0, sizeof v.userid) != nullptr, "an unterminated user-ID");
      check(key == v.userid, "a vacation stored under a key other than its user-ID");
      check(first || !same_text(previous.c_str(), v.userid), "two records of one user");
      previous = v.userid;
      check(vacat::date_is_valid(v.start_date), "a vacation's start date is no date");
      check(vacat::date_is_valid(v.end_date), "a vacation's end date is no date");
      check(v.start_date < v.end_date, "a vacation ends before it starts");
      check(v.begun <= 1, "begun is neither 0 nor 1");
      sqlite3_bind_text(accounts_, 1, v.userid, -1, SQLITE_STATIC);
      const bool found = sqlite3_step(accounts_) == SQLITE_ROW;
      check(found, "a vacation of no account");
      AccountRecord a{};
      check(sqlite3_column_bytes(accounts_, 0) == static_cast<int>(sizeof a),
            "an account record of the wrong length");
      std::memcpy(&a, sqlite3_column_blob(accounts_, 0), sizeof a);
      sqlite3_reset(accounts_);
      check(std::strcmp(a.userid, v.userid) == 0,
            "a vacation's user-ID is not as the account writes it");
    }
    check(sqlite3_reset(vacations_) == SQLITE_OK, "cannot read the vacation records");
  }

  struct Dir {
    fs::path path = fresh_dir("dialogue");
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };

  Dir dir_;
  bbs::ManualClock clock_{kStart};
  Events events_;
  bbs::Host host_;
  sqlite3* work_ = nullptr;
  std::optional<SeedCopy> seed_;
  sqlite3_stmt* vacations_ = nullptr;
  sqlite3_stmt* accounts_ = nullptr;
  std::uint64_t checked_rows_ = 0;  // the host's row changes when the records were last checked
  bool restored_ = true;            // the seed was put back since then
  int sysop_ = -1;
  int member_ = -1;
  int guest_ = -1;
  ModuleMemory memory_{};
  std::shared_ptr<const bbs::TestSeam::Schedule> schedule_;  // as the module's start left it
  bool restarted_ = false;
};

std::unique_ptr<Board>& board_slot() {
  static std::unique_ptr<Board> board;
  return board;
}

void finish();

Board& board() {
  std::unique_ptr<Board>& slot = board_slot();
  if (!slot) {
    setenv("TZ", "UTC", 1);
    tzset();
#ifndef BBS_FUZZ_REPLAY
    if (!bbs_fuzz::use_pooled_sqlite_memory()) bbs_fuzz::fail(kName, "SQLite started too early");
#endif
    slot = std::make_unique<Board>();
    // Gone before the host's own statics, which its destructor still uses.
    std::atexit(finish);
  }
  return *slot;
}

// Ends the board, so that another host may run in the process (the seeds replayed in a test).
void finish() {
  board_slot().reset();
}

// Runs the script from the seed; what the host made visible.
std::uint64_t run(std::string_view script, bool full_reset) {
  Board& b = board();
  b.reset(full_reset);
  for (std::size_t steps = 0; !script.empty() && steps < kMostSteps; ++steps) {
    const std::size_t end = std::min(script.find('\n'), script.size());
    b.step(script.substr(0, end));
    script.remove_prefix(std::min(end + 1, script.size()));
  }
  return b.transcript();
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  try {
    if (!kCheckReset) {
      run(script, false);
      return 0;
    }
    // The quick reset must leave nothing behind that a full one would not: the input runs
    // after a full reset, then after whatever reset that run allows, and says the same.
    const std::uint64_t first = run(script, true);
    check(run(script, false) == first, "an input ran otherwise after a quick reset");
  } catch (const std::exception& e) {
    // The host throws only for what the operator must hear of; none of it should happen here.
    std::fprintf(stderr, "%s: %s\n", kName, e.what());
    std::abort();
  }
  return 0;
}

#ifndef BBS_FUZZ_REPLAY
// The sub-states and declared messages no input reached, one line each; "none" when all were.
void report() {
  const Reached& r = reached();
  std::string substates;
  for (Substate s : kSubstates) {
    if (!r.substates[static_cast<std::uint16_t>(s)]) {
      substates += " " + std::to_string(static_cast<int>(s));
    }
  }
  std::string messages;
  std::size_t declared = 0;
  if (auto catalogue = bbs::find_message_catalogue(BBS_MODULE_DIR, "hbkvacat")) {
    declared = catalogue->messages.size();
    for (const auto& [number, kinds] : catalogue->messages) {
      if (!r.messages[static_cast<std::size_t>(number)]) messages += " " + std::to_string(number);
    }
  }
  const std::size_t all = std::size(kSubstates);
  std::fprintf(stderr, "%s: sub-states reached %zu of %zu; never reached:%s\n", kName,
               all - std::count(substates.begin(), substates.end(), ' '), all,
               substates.empty() ? " none" : substates.c_str());
  std::fprintf(stderr, "%s: messages reached %zu of %zu; never reached:%s\n", kName,
               declared - std::count(messages.begin(), messages.end(), ' '), declared,
               messages.empty() ? " none" : messages.c_str());
}

[[maybe_unused]] const bool kReportAtExit = [] {
  if (std::getenv("BBS_FUZZ_REPORT") != nullptr) std::atexit(report);
  return true;
}();
#endif

}  // namespace bbs_fuzz_dialogue

#ifndef BBS_FUZZ_REPLAY
// The link sends the module's print_message_args here (-Wl,--wrap), to count what it prints.
extern "C" void __real_print_message_args(int number, const HostArg* args, int count) noexcept;
extern "C" void __wrap_print_message_args(int number, const HostArg* args, int count) noexcept {
  if (number >= 0 && number <= bbs::kMaxMessageNumber) {
    bbs_fuzz_dialogue::reached().messages[static_cast<std::size_t>(number)] = true;
  }
  __real_print_message_args(number, args, count);
}
#endif

BBS_FUZZ_ENTRY(bbs_fuzz_dialogue)
