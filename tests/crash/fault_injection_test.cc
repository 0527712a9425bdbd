// Storage faults: every host call is whole when a write, a sync, an open or a lock fails under
// it. For each call of the table, a run without faults counts the call's I/O points; then, for
// every point and every kind of failure, a fresh board is brought to the same moment, the fault
// is armed just before the call and the call is made. A call that failed must have left every
// table, every live account, the audit trail and what users were shown as before it, and told
// its failure as its kind says: a module's call to the owner (HostEvents::on_call_failed) for
// whom it was made, stopping the board only when made for no user; the host's own read or
// change to its caller, the board serving on. A call that did not fail must have done exactly
// what the unfailed run did. Either way a restart without the fault, with the owner making the
// step again, ends where the unfailed run ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/dates.h"
#include "data/records.h"
#include "host/bbshost.h"
#include "host/runtime.h"
#include "tests/support/db_dump.h"
#include "tests/support/fault_files.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/module_host.h"
#include "tools/admin.h"
#include "tools/show.h"
#include "views/views.h"

namespace bbs::testing {
namespace {

// ---- The boards and the calls ---------------------------------------------------------------

// Today 05/31/95 at noon; the numbered messages' options: keys USER and SYSOP, no timer,
// vacations of 7 days at least, prices 100 credits or 10 days.
constexpr int kYear = 1995, kMonth = 5, kDay = 31;

// A sysop, and a member who can pay in credits or days.
void dialogue_board(ModuleHost& h) {
  h.add_class("paid", true);
  h.add_class("plain", false);
  h.add_account("SYSOP", "plain");
  h.add_account("ann", "paid", 50, 0, 500);
  h.host().set_account_keys("SYSOP", {"USER", "SYSOP"});
  h.host().set_account_keys("ann", {"USER"});
}

// ann is away since 05/25/95 until 06/10/95.
void running_vacation_board(ModuleHost& h) {
  dialogue_board(h);
  h.add_account("ann", "paid", 50, kFlagVacation, 500);
  h.seed_vacation("ann", vacat::pack_date(1995, 5, 25), vacat::pack_date(1995, 6, 10), 1);
}

// ann holds keys, a password and a planned vacation.
void deletion_board(ModuleHost& h) {
  dialogue_board(h);
  static const std::string hash = hash_password("ann's secret");
  h.host().set_password_hash("ann", hash);
  h.seed_vacation("ann", vacat::pack_date(1995, 6, 5), vacat::pack_date(1995, 6, 20));
}

// 300 accounts in a class that counts days and one that does not, each with a vacation that is
// planned, starts on 06/01/95, runs, or ends on 06/01/95; the last sweep was today. Written in
// one call, as a few hundred calls of their own would take long.
constexpr int kSweptVacations = 300;
void sweep_board(ModuleHost& h) {
  h.add_class("paid", true);
  h.add_class("plain", false);
  const PackedDate d1 = vacat::pack_date(1995, 6, 1);
  h.call([&] {
    DataFile* vacations = open_data_file("hbkvacat.dat", vacat::kVacationRecordLength);
    DataFile* stamps = open_data_file("hbkvdate.dat", vacat::kSweepStampLength);
    for (int i = 0; i < kSweptVacations; ++i) {
      AccountRecord account{};
      std::snprintf(account.userid, sizeof account.userid, "User %03d", i);
      std::strcpy(account.class_name, i % 2 ? "paid" : "plain");
      account.days = static_cast<std::uint16_t>(i % 7 == 0 ? 65530 : 30 + i % 100);
      account.credits = 100;
      vacat::VacationRecord v{};
      std::memcpy(v.userid, account.userid, sizeof v.userid);
      switch (i % 4) {
        case 0:  // planned
          v.start_date = vacat::date_add_days(3, d1);
          v.end_date = vacat::date_add_days(20, d1);
          break;
        case 1:  // begins on the day of the sweep
          v.start_date = d1;
          v.end_date = vacat::date_add_days(10, d1);
          break;
        case 2:  // running
          v.start_date = vacat::date_sub_days(6, d1);
          v.end_date = vacat::date_add_days(8, d1);
          v.begun = 1;
          account.flags = kFlagVacation;
          break;
        case 3:  // ends on the day of the sweep
          v.start_date = vacat::date_sub_days(12, d1);
          v.end_date = d1;
          v.begun = 1;
          v.keep_flag = static_cast<std::uint8_t>(i % 8 == 3);
          account.flags = kFlagVacation;
          break;
      }
      select_data_file(account_file);
      insert_record(&account);
      restore_data_file();
      select_data_file(vacations);
      insert_record(&v);
      restore_data_file();
    }
    vacat::SweepStamp stamp{0, vacat::pack_date(kYear, kMonth, kDay)};
    select_data_file(stamps);
    insert_record(&stamp);
    restore_data_file();
    close_data_file(stamps);
    close_data_file(vacations);
  });
}

// The sweep board, and the host was down until 06/03/95.
void startup_board(ModuleHost& h) {
  sweep_board(h);
  h.set_today(1995, 6, 3);
}

int logon_and_enter(ModuleHost& h, const char* userid) {
  const int channel = h.host().logon(userid);
  if (channel < 0) throw std::runtime_error(std::string("logon refused for ") + userid);
  h.host().enter_module(channel, 0);
  return channel;
}

void type(ModuleHost& h, int channel, std::initializer_list<const char*> lines) {
  for (const char* line : lines) h.host().input(channel, line);
}

// A sysop's command on the running board's host, as the control socket runs it: what it said
// on its error output is thrown when it exits non-zero.
void sysop_command(ModuleHost& h, const std::function<int(const AdminContext&)>& command) {
  std::ostringstream out;
  std::ostringstream err;
  AdminContext context;
  context.data_dir = h.data_dir() / "data";
  context.host = &h.host();
  // What reads beside the board opens the database as the board does, faults and all.
  context.vfs = h.host().config().vfs;
  context.out = &out;
  context.err = &err;
  const int status = command(context);
  if (status != 0)
    throw std::runtime_error("exit status " + std::to_string(status) + ": " + err.str());
}

// A sysop and ann on line, with the module started; the call is made for nobody on line.
int sysop_and_ann_on_line(ModuleHost& h) {
  h.start();
  if (h.host().logon("ann") < 0) throw std::runtime_error("logon refused for ann");
  return -1;
}

// One host call: its kind, the board in the data files, the session that brings the board to
// the moment before the call (also after a restart, to make the call again) and returns the
// channel the call is made for (-1: none), and the call.
struct CallRow {
  const char* name;
  CallKind kind;
  void (*board)(ModuleHost&);
  int (*session)(ModuleHost&);
  void (*call)(ModuleHost&, int channel);
};

const CallRow kCalls[] = {
    {"the member's end-date answer, charged", CallKind::kModuleForUser, dialogue_board,
     [](ModuleHost& h) {
       h.start();
       const int channel = logon_and_enter(h, "ann");
       type(h, channel, {"P", "06/01/95"});
       return channel;
     },
     [](ModuleHost& h, int channel) { h.host().input(channel, "06/10/95"); }},
    {"the sysop's delete of a running vacation", CallKind::kModuleForUser, running_vacation_board,
     [](ModuleHost& h) {
       h.start();
       const int channel = logon_and_enter(h, "SYSOP");
       type(h, channel, {"E", "ann"});
       return channel;
     },
     [](ModuleHost& h, int channel) { h.host().input(channel, "D"); }},
    {"the sysop's paid vacation for an on-line user", CallKind::kModuleForUser, dialogue_board,
     [](ModuleHost& h) {
       h.start();
       if (h.host().logon("ann") < 0) throw std::runtime_error("logon refused for ann");
       const int channel = logon_and_enter(h, "SYSOP");
       type(h, channel, {"O", "ann", "06/01/95", "06/10/95"});
       return channel;
     },
     [](ModuleHost& h, int channel) { h.host().input(channel, "Y"); }},
    {"the daily sweep", CallKind::kModuleForNoUser, sweep_board,
     [](ModuleHost& h) {
       h.start();
       return -1;
     },
     [](ModuleHost& h, int) {
       h.clock().set(utc_seconds(1995, 6, 1));
       h.host().tick();
     }},
    {"the start-up catch-up", CallKind::kModuleForNoUser, startup_board,
     [](ModuleHost&) { return -1; }, [](ModuleHost& h, int) { h.start(); }},
    {"account deletion", CallKind::kModuleForNoUser, deletion_board,
     [](ModuleHost& h) {
       h.start();
       return -1;
     },
     [](ModuleHost& h, int) { h.host().delete_account("ann"); }},
    // The host's own reads and changes.
    {"a view of the vacations", CallKind::kHostRead, running_vacation_board,
     [](ModuleHost& h) {
       h.start();
       return -1;
     },
     [](ModuleHost& h, int) {
       if (read_vacations(h.host()).size() != 1) throw std::runtime_error("not one vacation");
     }},
    {"the account listing", CallKind::kHostRead, dialogue_board, sysop_and_ann_on_line,
     [](ModuleHost& h, int) { sysop_command(h, account_list); }},
    {"account set for an on-line user", CallKind::kHostWrite, dialogue_board, sysop_and_ann_on_line,
     [](ModuleHost& h, int) {
       AccountChange change;
       change.credits = "900";
       change.keys = "USER,HELPER";
       sysop_command(h, [&](const AdminContext& c) { return account_set(c, "ann", change); });
     }},
    {"a sign-up", CallKind::kHostWrite, dialogue_board,
     [](ModuleHost& h) {
       h.start();
       return -1;
     },
     [](ModuleHost& h, int) {
       static const std::string hash = hash_password("a new secret");
       AccountRecord a{};
       std::strcpy(a.userid, "newcomer");
       std::strcpy(a.class_name, "paid");
       a.days = 30;
       // As the lobby makes it.
       h.host().atomically([&] {
         h.host().create_account(a, hash, {"USER"});
         h.host().clear_public_keys("newcomer");
       });
     }},
};

// ---- The faults -----------------------------------------------------------------------------

struct FaultKind {
  const char* name;
  IoPoint point;
  int error;
  bool from_then_on;
};

const FaultKind kFaults[] = {
    {"write: disk full", IoPoint::kWrite, SQLITE_FULL, false},
    {"write: I/O error", IoPoint::kWrite, SQLITE_IOERR_WRITE, false},
    {"sync: I/O error", IoPoint::kSync, SQLITE_IOERR_FSYNC, false},
    {"every write from then on: disk full", IoPoint::kWrite, SQLITE_FULL, true},
    {"open: cannot open", IoPoint::kOpen, SQLITE_CANTOPEN, false},
    {"lock: I/O error", IoPoint::kLock, SQLITE_IOERR_LOCK, false},
    {"lock: busy", IoPoint::kLock, SQLITE_BUSY, false},
};

// The points to fail out of `count`: all of them up to kAllPoints; beyond, the first and last
// few and a stride through the middle, so that a call with hundreds of points stays quick.
constexpr long kAllPoints = 40;
constexpr long kEnds = 6;
std::vector<long> points_to_fail(long count) {
  std::vector<long> points;
  const long stride = count <= kAllPoints ? 1 : (count - 2 * kEnds) / (kAllPoints - 2 * kEnds) + 1;
  for (long n = 1; n <= count; ++n) {
    if (n <= kEnds || n > count - kEnds || (n - kEnds) % stride == 0) points.push_back(n);
  }
  return points;
}

// ---- Running a call -------------------------------------------------------------------------

std::filesystem::path data_of(ModuleHost& h) {
  return h.data_dir() / "data";
}

std::map<int, AccountRecord> live_accounts(ModuleHost& h) {
  std::map<int, AccountRecord> live;
  for (int c = 0; c < kChannelCount; ++c) {
    if (h.host().is_online(c)) live[c] = *h.host().live_account(c);
  }
  return live;
}

bool same(const AccountRecord& a, const AccountRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n      " + line;
  return out.empty() ? " (none)" : out;
}

// Makes the call; what it throws is the owner's to handle, and is told.
std::string make_call(const CallRow& row, ModuleHost& h, int channel) {
  try {
    row.call(h, channel);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// What the unfailed run did.
struct Reference {
  TableDump before;
  TableDump after;
  std::vector<std::string> audit_after;      // DATA/audit.log after the call
  std::vector<std::string> audit_end;        // the same without start-up entries
  std::vector<std::string> outputs, audits;  // events of the call
  IoCounts counts;
  IoTrace trace;
};

// A fresh board at the moment before the call, on the fault-injecting VFS; returns the channel.
int bring_to_call(const CallRow& row, ModuleHost& h) {
  row.board(h);
  h.reopen(fault_vfs_name());
  const int channel = row.session(h);
  h.take_outputs();
  h.take_audits();
  h.take_warnings();
  return channel;
}

Reference run_unfailed(const CallRow& row) {
  Reference ref;
  ModuleHost h(kYear, kMonth, kDay);
  const int channel = bring_to_call(row, h);
  ref.before = dump_tables(data_of(h));
  reset_faults();
  const std::string thrown = make_call(row, h, channel);
  ref.counts = io_counts();
  ref.trace = io_trace();
  EXPECT_EQ(thrown, "") << row.name;
  EXPECT_EQ(joined(h.take_call_failures()), joined({})) << row.name;
  EXPECT_EQ(joined(h.take_warnings()), joined({})) << row.name;
  ref.after = dump_tables(data_of(h));
  ref.audit_after = audit_lines(data_of(h));
  ref.audit_end = audit_without_startups(data_of(h));
  ref.outputs = h.take_outputs();
  ref.audits = h.take_audits();
  return ref;
}

using Problems = std::vector<std::string>;

// The board just before the call of a trial.
struct Before {
  int channel;
  TableDump tables;
  std::vector<std::string> audit_file;
  std::map<int, AccountRecord> live;
};

// What a call with a fault left behind.
struct Outcome {
  bool failed;  // told through on_call_failed, or thrown by a Host method
  std::vector<std::string> failures;
  std::string thrown;
  std::vector<std::string> warnings;
  TableDump tables;
  std::vector<std::string> outputs, audits, audit_file;
  long injected;
  IoTrace trace;
};

Outcome call_with_fault(const CallRow& row, ModuleHost& h, int channel, const FaultPlan& plan) {
  Outcome o;
  arm_fault(plan);
  o.thrown = make_call(row, h, channel);
  o.injected = injected_failures();
  o.trace = io_trace();
  disarm_fault();
  o.failures = h.take_call_failures();
  o.warnings = h.take_warnings();
  o.failed = !o.failures.empty() || !o.thrown.empty();
  o.tables = dump_tables(data_of(h));
  o.outputs = h.take_outputs();
  o.audits = h.take_audits();
  o.audit_file = audit_lines(data_of(h));
  return o;
}

bool module_call(CallKind kind) {
  return kind == CallKind::kModuleForUser || kind == CallKind::kModuleForNoUser;
}

// A failed call is undone whole and told as its kind says: a module's call for whom it was
// made, the host's own to its caller.
void check_undone(const CallRow& row, const Outcome& o, const Before& before, const Reference& ref,
                  Host& host, Problems& problems) {
  if (module_call(row.kind)) {
    const std::string prefix = "[" + std::to_string(before.channel) + "] ";
    if (o.failures.size() != 1 || !o.failures.front().starts_with(prefix)) {
      problems.push_back("on_call_failed should have been called once for channel " +
                         std::to_string(before.channel) + ", was:" + joined(o.failures) +
                         (o.thrown.empty() ? "" : "\n    (the call threw \"" + o.thrown + "\")"));
    }
  } else {
    if (!o.failures.empty()) {
      problems.push_back("the host's own call failed but on_call_failed was told:" +
                         joined(o.failures));
    }
    if (o.thrown.empty())
      problems.push_back("the host's own call failed but its caller was not told");
  }
  if (o.tables != ref.before) {
    problems.push_back("the call failed but the tables are not as before it:\n" +
                       describe_difference(o.tables, ref.before, ref.after));
  }
  if (!o.outputs.empty()) {
    problems.push_back("the call failed but its output was shown:" + joined(o.outputs));
  }
  if (!o.audits.empty()) {
    problems.push_back("the call failed but its audit entries were handed out:" + joined(o.audits));
  }
  if (o.audit_file != before.audit_file) {
    problems.push_back("the call failed but the audit trail changed:" + joined(o.audit_file));
  }
  if (row.kind == CallKind::kModuleForNoUser && !host.failed()) {
    problems.push_back("a module's call for no user failed but Host::failed() is false");
  }
  if (row.kind != CallKind::kModuleForNoUser && host.failed()) {
    problems.push_back(
        "a call that was no module's for no user failed and Host::failed() is "
        "true: the board stops");
  }
}

// After a failed read the board serves on: a user logs on, the module's logon routine runs, and
// the user leaves again, with nothing failed and nothing written.
void check_serving(ModuleHost& h, Problems& problems) {
  try {
    const TableDump before = dump_tables(data_of(h));
    const int channel = h.host().logon("SYSOP");
    if (channel < 0) problems.push_back("after the failed read, a logon was refused");
    if (channel >= 0) h.host().logoff(channel);
    const std::vector<std::string> failures = h.take_call_failures();
    if (!failures.empty())
      problems.push_back("after the failed read, a logon failed:" + joined(failures));
    if (dump_tables(data_of(h)) != before)
      problems.push_back("after the failed read, a logon wrote");
  } catch (const std::exception& e) {
    problems.push_back(std::string("after the failed read, the board does not serve: ") + e.what());
  }
  h.take_outputs();
  h.take_audits();
}

// A call that did not fail did what the unfailed run did.
void check_done(const Outcome& o, const Before& before, const Reference& ref, ModuleHost& h,
                Problems& problems) {
  if (o.tables != ref.after) {
    problems.push_back(
        std::string(o.injected > 0 ? "a fault was injected, " : "no fault was reached, ") +
        "no failure was told, and the tables are not as after the unfailed call:\n" +
        describe_difference(o.tables, ref.before, ref.after));
  }
  if (o.outputs != ref.outputs) {
    problems.push_back("the call did not fail but showed other output:" + joined(o.outputs) +
                       "\n    the unfailed run showed:" + joined(ref.outputs));
  }
  if (o.audits != ref.audits) {
    problems.push_back("the call did not fail but handed out other audit entries:" +
                       joined(o.audits) + "\n    the unfailed run:" + joined(ref.audits));
  }
  // Entries whose writing to the file failed after the commit stay in the database until a
  // later call or the next start writes them.
  const bool kept_for_later =
      o.audit_file == before.audit_file && staged_audit_entries(data_of(h)) > 0;
  if (o.audit_file != ref.audit_after && !kept_for_later) {
    problems.push_back("the call did not fail but the audit trail is otherwise:" +
                       joined(o.audit_file) + "\n    the unfailed run:" + joined(ref.audit_after));
  }
  if (h.host().failed()) problems.push_back("no failure was told but Host::failed() is true");
}

// Every on-line user's live copy is the stored account; after a failure, as before the call.
void check_live_copies(const Outcome& o, const Before& before, ModuleHost& h, Problems& problems) {
  for (const auto& [c, live] : live_accounts(h)) {
    const std::string userid(live.userid, strnlen(live.userid, sizeof live.userid));
    std::optional<AccountRecord> stored;
    try {
      stored = h.host().find_account(userid);
    } catch (const std::exception& e) {
      problems.push_back("cannot read the account of " + userid + ": " + e.what());
      continue;
    }
    if (!stored || !same(*stored, live)) {
      problems.push_back("the live copy of " + userid + " is not the stored account");
    }
    auto was = before.live.find(c);
    if (o.failed && (was == before.live.end() || !same(was->second, live))) {
      problems.push_back("the call failed but the live copy of " + userid + " changed");
    }
  }
}

// A crash right now, before anything else is written: the database and its WAL as they are,
// without the WAL index, so that SQLite recovers from the WAL alone. After a failed sync of the
// commit that brings the call back (its frames are whole in the WAL), which is no harm to the
// files: the call's audit entries were staged in the same transaction.
void check_crash_now(ModuleHost& h, const Reference& ref, Problems& problems) {
  const std::filesystem::path crashed = h.data_dir() / "crashed";
  std::filesystem::create_directories(crashed);
  for (const char* name : {"bbshost.db", "bbshost.db-wal"}) {
    if (std::filesystem::exists(data_of(h) / name)) {
      std::filesystem::copy_file(data_of(h) / name, crashed / name);
    }
  }
  const TableDump recovered = dump_tables(crashed);
  if (recovered != ref.before && recovered != ref.after) {
    problems.push_back("a crash after the call would leave tables neither before nor after:\n" +
                       describe_difference(recovered, ref.before, ref.after));
  }
}

// A new Host without the fault; the owner makes the step again when it failed. The board ends
// where the unfailed run ended.
void check_restart(const CallRow& row, const Outcome& o, ModuleHost& h, const Reference& ref,
                   Problems& problems) {
  try {
    h.reopen();
    if (o.failed) {
      const TableDump reopened = dump_tables(data_of(h));
      if (reopened != ref.before) {
        problems.push_back("the failed call is back after a clean restart:\n" +
                           describe_difference(reopened, ref.before, ref.after));
      }
      const int again = row.session(h);
      row.call(h, again);
    } else {
      h.start();
    }
  } catch (const std::exception& e) {
    problems.push_back(std::string("the restart failed: ") + e.what());
  }
  const TableDump restarted = dump_tables(data_of(h));
  if (restarted != ref.after) {
    problems.push_back("after the restart the tables are not the unfailed run's:\n" +
                       describe_difference(restarted, ref.before, ref.after));
  }
  const std::vector<std::string> audit_end = audit_without_startups(data_of(h));
  if (audit_end != ref.audit_end) {
    problems.push_back("after the restart the audit trail is not the unfailed run's:" +
                       joined(audit_end) + "\n    the unfailed run:" + joined(ref.audit_end));
  }
  h.take_call_failures();
  h.take_warnings();
}

// What one call with one fault did: whether it failed, and the problems found (none when the
// call was whole).
struct Trial {
  bool failed = false;
  Problems problems;
};

Trial run_with_fault(const CallRow& row, const FaultKind& fault, long nth, const Reference& ref) {
  Trial trial;
  Problems& problems = trial.problems;
  ModuleHost h(kYear, kMonth, kDay);
  Before before;
  before.channel = bring_to_call(row, h);
  before.tables = dump_tables(data_of(h));
  before.audit_file = audit_lines(data_of(h));
  before.live = live_accounts(h);
  if (before.tables != ref.before) {
    problems.push_back("the board before the call is not the unfailed run's:\n" +
                       describe_difference(before.tables, ref.before, ref.before));
  }

  const Outcome o =
      call_with_fault(row, h, before.channel, {fault.point, nth, fault.error, fault.from_then_on});
  if (o.failed) {
    check_undone(row, o, before, ref, h.host(), problems);
    if (row.kind == CallKind::kHostRead) check_serving(h, problems);
  } else {
    check_done(o, before, ref, h, problems);
  }
  check_live_copies(o, before, h, problems);
  check_crash_now(h, ref, problems);
  check_restart(row, o, h, ref, problems);

  if (!problems.empty()) {
    std::string context = o.failed ? "failed:" + joined(o.failures) : "did not fail";
    if (!o.thrown.empty()) context += "; threw: " + o.thrown;
    const auto last = o.trace.begin() + std::max<long>(0, static_cast<long>(o.trace.size()) - 8);
    context += "; warnings:" + joined(o.warnings) +
               "\n    the last I/O points reached:" + joined({last, o.trace.end()});
    problems.push_back(context);
  }
  trial.failed = o.failed;
  return trial;
}

void PrintTo(const CallRow& row, std::ostream* out) {
  *out << row.name;
}

class FaultInjectionTest : public ::testing::TestWithParam<CallRow> {};

TEST_P(FaultInjectionTest, EveryFailedCallIsUndoneWholeAndRedoneAfterARestart) {
  const CallRow& row = GetParam();
  const Reference ref = run_unfailed(row);
  if (row.kind == CallKind::kHostRead) {
    ASSERT_TRUE(ref.before == ref.after) << row.name << " changes something";
    ASSERT_EQ(ref.counts.writes, 0) << row.name;
  } else {
    ASSERT_TRUE(ref.before != ref.after) << row.name << " changes nothing";
    ASSERT_GT(ref.counts.writes, 0) << row.name;
  }
  RecordProperty("writes", static_cast<int>(ref.counts.writes));
  RecordProperty("syncs", static_cast<int>(ref.counts.syncs));
  RecordProperty("opens", static_cast<int>(ref.counts.opens));
  RecordProperty("locks", static_cast<int>(ref.counts.locks));
  int trials = 0;
  int failed = 0;
  for (const FaultKind& fault : kFaults) {
    for (long nth : points_to_fail(ref.counts.of(fault.point))) {
      ++trials;
      const Trial trial = run_with_fault(row, fault, nth, ref);
      failed += trial.failed;
      const std::vector<std::string>& problems = trial.problems;
      if (problems.empty()) continue;
      // The point as the unfailed run reached it: which file it was.
      std::string where;
      for (const std::string& t : ref.trace) {
        if (t.starts_with(std::string(io_point_name(fault.point)) + " " + std::to_string(nth) +
                          " ")) {
          where = t;
          break;
        }
      }
      ADD_FAILURE() << row.name << " | " << fault.name << " | " << io_point_name(fault.point) << " "
                    << nth << " of " << ref.counts.of(fault.point) << " (" << where << ")"
                    << joined(problems);
    }
  }
  RecordProperty("trials", trials);
  RecordProperty("failed_calls", failed);
  // Faults that never make a call fail would prove nothing.
  EXPECT_GT(failed, 0) << row.name;
}

// Each row's name in camel case: "TheDailySweep".
INSTANTIATE_TEST_SUITE_P(Calls, FaultInjectionTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<CallRow>& param) {
                           std::string name;
                           bool word_start = true;
                           for (const char* c = param.param.name; *c; ++c) {
                             const auto byte = static_cast<unsigned char>(*c);
                             if (std::isalnum(byte)) {
                               name += word_start ? static_cast<char>(std::toupper(byte)) : *c;
                               word_start = false;
                             } else if (*c == ' ' || *c == '-') {
                               word_start = true;
                             }
                           }
                           return name;
                         });

// ---- The host's own files -----------------------------------------------------------------
//
// What the host writes beside the database fails at each of its points (host/file_system.h):
// the audit trail, the data directory's lock and the compiled message file.

// Each point of `point` that `reference` reached, with the errors a disk gives there.
std::vector<FileFault> faults_at(const FaultFiles& reference, FilePoint point) {
  std::vector<FileFault> faults;
  for (long n = 1; n <= reference.count(point); ++n) {
    faults.push_back({point, n, ENOSPC, false});
    faults.push_back({point, n, EIO, point == FilePoint::kWrite});
  }
  return faults;
}

std::string fault_name(const FileFault& f) {
  return std::string(file_point_name(f.point)) + " " + std::to_string(f.nth) + " (" +
         std::strerror(f.error) + (f.partial ? ", part written" : "") + ")";
}

long lines_with(const std::vector<std::string>& lines, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A change whose audit entry the file does not take is saved and its entry handed out all the
// same; the entry waits in the database, the board runs on, and the next try (or the next
// start) writes it whole, once.
TEST(HostFileFaults, TheAuditTrailFailingAtEachPointLosesNoEntryAndWritesEachOnce) {
  const auto change = [](ModuleHost& h) {
    h.host().run_call(CallKind::kHostWrite, -1, [&] {
      h.host().put_account(h.account("ann"));
      audit_entry("PROOF", "the entry of %s", "ann");
    });
  };
  FaultFiles reference("audit.log");
  {
    ModuleHost h(kYear, kMonth, kDay);
    dialogue_board(h);
    h.reopen({}, &reference);
    h.take_audits();
    reference.arm({});
    change(h);
    ASSERT_EQ(lines_with(audit_lines(data_of(h)), "| PROOF |"), 1);
  }
  std::vector<FileFault> faults;
  for (FilePoint point : {FilePoint::kOpen, FilePoint::kWrite, FilePoint::kSync}) {
    ASSERT_GT(reference.count(point), 0) << file_point_name(point);
    for (const FileFault& f : faults_at(reference, point)) faults.push_back(f);
  }
  for (const FileFault& fault : faults) {
    SCOPED_TRACE(fault_name(fault));
    FaultFiles files("audit.log");
    ModuleHost h(kYear, kMonth, kDay);
    dialogue_board(h);
    h.reopen({}, &files);
    h.take_audits();
    const std::vector<std::string> before = audit_lines(data_of(h));
    files.arm(fault);
    change(h);
    files.disarm();
    EXPECT_EQ(files.injected(), 1);
    EXPECT_THAT(h.take_audits(), ::testing::ElementsAre("PROOF | the entry of ann"));
    EXPECT_THAT(h.take_warnings(),
                ::testing::ElementsAre(::testing::HasSubstr("cannot append to the audit trail")));
    EXPECT_TRUE(h.take_call_failures().empty());
    EXPECT_FALSE(h.host().failed());
    EXPECT_GT(staged_audit_entries(data_of(h)), 0) << "the entry does not wait";
    // Tried again a second later, by a call that audits nothing.
    h.clock().set(h.clock().now() + 1);
    h.host().run_call(CallKind::kHostWrite, -1, [] {});
    std::vector<std::string> after = audit_lines(data_of(h));
    EXPECT_EQ(lines_with(after, "| PROOF |"), 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "the trail before it";
    EXPECT_EQ(after.size(), before.size() + 1) << "a part of a line was left";
    EXPECT_EQ(staged_audit_entries(data_of(h)), 0);
    h.reopen();
    EXPECT_EQ(audit_lines(data_of(h)), after);
  }
}

// The same when the fault strikes and the board stops before the next try: the next start
// writes the entry, once.
TEST(HostFileFaults, AnAuditEntryLeftWaitingIsWrittenOnceByTheNextStart) {
  for (const FileFault& fault :
       {FileFault{FilePoint::kWrite, 1, EIO, true}, FileFault{FilePoint::kSync, 1, EIO, false}}) {
    SCOPED_TRACE(fault_name(fault));
    FaultFiles files("audit.log");
    ModuleHost h(kYear, kMonth, kDay);
    dialogue_board(h);
    h.reopen({}, &files);
    files.arm(fault);
    h.host().run_call(CallKind::kHostWrite, -1, [] { audit_entry("PROOF", "%d", 1); });
    files.disarm();
    h.take_warnings();
    h.take_audits();
    h.reopen();
    EXPECT_EQ(lines_with(audit_lines(data_of(h)), "| PROOF | 1"), 1);
    EXPECT_EQ(staged_audit_entries(data_of(h)), 0);
  }
}

// A lock that cannot be opened or taken refuses the start, naming the lock file; the data
// directory is as before, and the next start takes it.
TEST(HostFileFaults, ALockThatFailsRefusesTheStartAndLeavesTheDataAsTheyWere) {
  for (const FileFault& fault :
       {FileFault{FilePoint::kOpen, 1, EACCES, false}, FileFault{FilePoint::kOpen, 1, EIO, false},
        FileFault{FilePoint::kLock, 1, EIO, false},
        FileFault{FilePoint::kLock, 1, ENOLCK, false}}) {
    SCOPED_TRACE(fault_name(fault));
    ModuleHost h(kYear, kMonth, kDay);
    dialogue_board(h);
    const TableDump before = dump_tables(data_of(h));
    FaultFiles files("bbshost.lock");
    files.arm(fault);
    try {
      h.reopen({}, &files);
      ADD_FAILURE() << "the host started without its lock";
    } catch (const HostError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("bbshost.lock"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::strerror(fault.error)));
    }
    EXPECT_EQ(files.injected(), 1);
    EXPECT_EQ(dump_tables(data_of(h)), before);
    h.reopen();
    h.start();
    EXPECT_GE(h.host().logon("ann"), 0);
  }
}

// A compiled message file that cannot be written leaves the module running on the texts just
// read, with a warning that names the file; no part of a file is left, and the next start
// writes it.
TEST(HostFileFaults, ACompiledMessageFileThatCannotBeWrittenLeavesTheModuleRunning) {
  const std::string compiled = "hbkvacat.mcv";
  FaultFiles reference(compiled);
  {
    ModuleHost h(kYear, kMonth, kDay);
    dialogue_board(h);
    h.reopen({}, &reference);
    reference.arm({});
    h.start();
    ASSERT_TRUE(std::filesystem::exists(data_of(h) / compiled));
  }
  std::vector<FileFault> faults;
  for (FilePoint point :
       {FilePoint::kOpen, FilePoint::kWrite, FilePoint::kSync, FilePoint::kRename}) {
    ASSERT_GT(reference.count(point), 0) << file_point_name(point);
    for (const FileFault& f : faults_at(reference, point)) faults.push_back(f);
  }
  for (const FileFault& fault : faults) {
    SCOPED_TRACE(fault_name(fault));
    FaultFiles files(compiled);
    ModuleHost h(kYear, kMonth, kDay);
    dialogue_board(h);
    h.reopen({}, &files);
    files.arm(fault);
    h.start();
    files.disarm();
    EXPECT_EQ(files.injected(), 1);
    EXPECT_THAT(h.take_warnings(),
                ::testing::ElementsAre(::testing::HasSubstr(compiled + ": cannot be written")));
    EXPECT_TRUE(h.take_call_failures().empty());
    EXPECT_FALSE(h.host().failed());
    for (const auto& entry : std::filesystem::directory_iterator(data_of(h))) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
          << entry.path() << " was left";
    }
    EXPECT_FALSE(std::filesystem::exists(data_of(h) / compiled));
    const int channel = logon_and_enter(h, "ann");
    EXPECT_FALSE(h.take_outputs().empty()) << "the module does not speak";
    h.host().logoff(channel);
    h.reopen();
    h.start();
    EXPECT_TRUE(std::filesystem::exists(data_of(h) / compiled));
  }
}

}  // namespace
}  // namespace bbs::testing
