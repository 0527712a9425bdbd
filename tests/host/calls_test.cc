// Host calls: their order, their transactions, and the live and stored account copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/internal.h"
#include "host/store.h"
#include "tests/host/host_env.h"

namespace bbs::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Calls : public ::testing::Test {
 protected:
  // 23:00 UTC: the recorder's one-hour timer falls due at midnight itself.
  Calls() : env(utc(2024, 5, 1, 23)), host(env.start()) {
    for (const char* userid : {"Alice", "Bob", "Banned"}) host.put_account(account(userid));
    host.load_module("RECORDER");
    env.events.take();
  }
  HostEnv env;
  Host& host;
};

TEST_F(Calls, LogonRunsTheHookChainBeforeTheLogonRoutines) {
  EXPECT_EQ(host.logon("alice"), 0);
  EXPECT_EQ(host.logon("Banned"), -1);
  EXPECT_FALSE(host.is_online(1));
  EXPECT_EQ(host.logon("BOB"), 1);
  EXPECT_THAT(env.events.take(), ElementsAre("hook 0", "logon 0", "hook 1", "hook 1", "logon 1"));
  EXPECT_EQ(host.channel_of("ALICE"), 0);
  EXPECT_STREQ(host.live_account(1)->userid, "Bob");
  EXPECT_THROW(host.logon("alice"), HostError);
  EXPECT_THROW(host.logon("nobody"), HostError);
}

// The caller's channel is known before any routine runs, and is free again when the hook chain
// refuses the user.
TEST_F(Calls, LogonReservesTheChannelBeforeTheHookChainAndTheLogonRoutines) {
  const auto reserve = [&](int channel) {
    env.events.lines.push_back("reserved " + std::to_string(channel));
  };
  EXPECT_EQ(host.logon("Banned", reserve), -1);
  EXPECT_FALSE(host.is_online(0));
  EXPECT_EQ(host.logon("Alice", reserve), 0);
  EXPECT_THAT(env.events.take(),
              ElementsAre("reserved 0", "hook 0", "reserved 0", "hook 0", "logon 0"));
  // A reservation that fails lets nobody on.
  EXPECT_THROW(host.logon("Bob", [](int) { throw std::runtime_error("no room"); }),
               std::runtime_error);
  EXPECT_FALSE(host.is_online(1));
  EXPECT_EQ(host.logon("Bob"), 1);
}

TEST_F(Calls, MidnightRunsBeforeUserHooksAndTimersDueWithIt) {
  host.logon("Alice");
  host.logon("Bob");
  env.events.take();
  const std::int64_t midnight = utc(2024, 5, 2);
  EXPECT_EQ(host.next_event_time(), midnight);
  env.clock.set(midnight);
  host.tick();
  EXPECT_THAT(env.events.take(), ElementsAre("midnight", "userhook 0", "userhook 1", "timer"));
  EXPECT_EQ(host.next_event_time(), utc(2024, 5, 3));
}

TEST_F(Calls, DaysSkippedAtOnceCountAsOneMidnight) {
  env.clock.set(utc(2024, 5, 5, 6));
  host.tick();
  EXPECT_THAT(env.events.take(), ElementsAre("midnight", "timer"));
  EXPECT_EQ(host.next_event_time(), utc(2024, 5, 6));

  // A jump found by the host runs nothing; the next midnight follows the new date.
  env.clock.set(utc(2024, 5, 9, 6));
  host.clock_jumped();
  EXPECT_EQ(host.next_event_time(), utc(2024, 5, 10));
  host.tick();
  EXPECT_THAT(env.events.take(), IsEmpty());
}

TEST_F(Calls, InputIsSplitAtBlanksAndCutToTheLineLimit) {
  const int c = host.logon("Alice");
  env.events.take();
  EXPECT_EQ(host.enter_module(c, 0), 1);
  EXPECT_EQ(host.current_module(c), 0);
  host.set_substate(c, 4);
  EXPECT_EQ(host.input(c, " \tone  two\tthree "), 1);
  EXPECT_EQ(host.substate(c), 4);
  host.input(c, std::string(300, 'x'));
  EXPECT_EQ(host.input(c, "leave"), 0);
  EXPECT_EQ(host.current_module(c), -1);
  EXPECT_THROW(host.input(c, "again"), HostError);
  EXPECT_THAT(env.events.take(), ElementsAre("input 0 ", "input 3 one",
                                             "input 1 " + std::string(255, 'x'), "input 1 leave"));
}

TEST_F(Calls, BothCopiesAreReconciledFieldByFieldAndLiveWins) {
  const int c = host.logon("Alice");
  host.enter_module(c, 0);
  host.input(c, "both");
  const AccountRecord stored = *host.find_account("Alice");
  const AccountRecord live = *host.live_account(c);
  EXPECT_EQ(live.credits, 7);
  EXPECT_EQ(stored.credits, 7);
  EXPECT_EQ(live.days, 9);
  EXPECT_EQ(stored.days, 9);
  EXPECT_EQ(live.flags, kFlagVacation);
  EXPECT_EQ(stored.flags, kFlagVacation);
  EXPECT_EQ(live.host_30[0], 0x55);
}

TEST_F(Calls, PutAccountReachesTheLiveCopy) {
  const int c = host.logon("Alice");
  host.put_account(account("ALICE", "Gold", 40));
  EXPECT_EQ(host.live_account(c)->credits, 40);
  EXPECT_STREQ(host.live_account(c)->class_name, "Gold");
  EXPECT_THROW(host.delete_account("alice"), HostError);
}

TEST_F(Calls, AFailedCallIsUndoneAndOnlyItsWarningRemains) {
  host.put_account(account("Carol", "", 1));
  env.events.take();
  host.run_call(CallKind::kModuleForNoUser, -1, [&] {
    host.run_call(CallKind::kModuleForNoUser, -1,
                  [&] { host.put_account(account("Carol", "", 2)); });
    audit_entry("undone", "never %d", 1);
    throw HostError("boom");
  });
  EXPECT_EQ(host.find_account("Carol")->credits, 1);
  const std::vector<std::string> lines = env.events.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("boom"));

  // A failure inside a nested call undoes the whole outermost call.
  host.run_call(CallKind::kModuleForNoUser, -1, [&] {
    host.put_account(account("Carol", "", 3));
    host.run_call(CallKind::kModuleForNoUser, -1, [] { throw HostError("inner"); });
  });
  EXPECT_EQ(host.find_account("Carol")->credits, 1);
}

// A service whose statement fails tells the module 0 and lets it go on, but the call is lost
// whole: nothing it wrote before or after is kept, its user's live copy is as before, and
// nothing it said or audited is shown.
TEST_F(Calls, AFailedStatementLosesTheWholeCallThoughTheModuleGoesOn) {
  const int c = host.logon("Alice");
  host.run_call(CallKind::kModuleForNoUser, -1, [] {
    DataFile* f = open_data_file("v.dat", 36);
    select_data_file(f);
    restore_data_file();
  });
  host.run_call(CallKind::kModuleForNoUser, -1, [&] {
    sqlite3_exec(host_store()->db(),
                 "CREATE TRIGGER refuse BEFORE INSERT ON \"v.dat\" WHEN NEW.key = 'boom'"
                 " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END",
                 nullptr, nullptr, nullptr);
  });
  env.events.take();
  int results[3] = {};
  host.run_call(CallKind::kModuleForUser, c, [&] {
    DataFile* f = open_data_file("v.dat", 36);
    select_data_file(f);
    char record[36] = "before";
    results[0] = insert_record(record);
    current_account->credits = 99;
    std::strcpy(record, "boom");
    results[1] = insert_record(record);
    std::strcpy(record, "after");
    results[2] = insert_record(record);
    host_output_append("set up");
    send_output(current_channel);
    audit_entry("vacation", "set up for %s", "Alice");
    restore_data_file();
  });
  EXPECT_THAT(results, ElementsAre(1, 0, 0));
  EXPECT_EQ(host.live_account(c)->credits, 0);
  EXPECT_EQ(host.find_account("Alice")->credits, 0);
  EXPECT_THAT(env.events.failed_calls, ElementsAre(c));
  EXPECT_FALSE(host.failed()) << "a user's call leaves the board running";
  for (const std::string& line : env.events.take()) {
    EXPECT_THAT(line, HasSubstr("warning:")) << "shown though not stored";
  }
  int found = 1;
  host.run_call(CallKind::kModuleForNoUser, -1, [&] {
    select_data_file(open_data_file("v.dat", 36));
    found = query_data_file(nullptr, nullptr, 0, kGetFirst, 0);
    restore_data_file();
  });
  EXPECT_EQ(found, 0);
}

// The kind the caller gives decides what a failure means: a user's step is lost and that user
// logged off; the host's own change or read is an error thrown to its caller; only a module's
// call for no user stops the board. Each is undone whole, its audit entry with it.
TEST_F(Calls, EachKindOfCallFailsAsItsKindSays) {
  const int c = host.logon("Alice");
  const struct {
    CallKind kind;
    int channel;
    bool thrown;
    std::vector<int> told;
    bool stops;
  } rows[] = {
      {CallKind::kModuleForUser, c, false, {c}, false},
      {CallKind::kHostWrite, -1, true, {}, false},
      {CallKind::kHostRead, -1, true, {}, false},
      {CallKind::kHostRead, c, true, {}, false},
      // Last: it stops the board.
      {CallKind::kModuleForNoUser, -1, false, {-1}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    env.events.take();
    env.events.failed_calls.clear();
    bool returned = true;
    bool thrown = false;
    try {
      returned = host.run_call(row.kind, row.channel, [&] {
        if (row.kind != CallKind::kHostRead) host.put_account(account("Bob", "", 5));
        throw HostError("disk I/O error");
      });
    } catch (const HostError& e) {
      thrown = true;
      EXPECT_THAT(e.what(), HasSubstr("disk I/O error"));
    }
    EXPECT_EQ(thrown, row.thrown);
    if (!row.thrown) {
      EXPECT_FALSE(returned);
    }
    EXPECT_EQ(env.events.failed_calls, row.told);
    EXPECT_EQ(host.failed(), row.stops);
    EXPECT_EQ(host.find_account("Bob")->credits, 0);
  }
  // The host's own calls go on after the board has begun to stop; no module's does.
  EXPECT_EQ(host.find_account("Alice")->credits, 0);
  EXPECT_FALSE(host.run_call(CallKind::kModuleForNoUser, -1, [] {}));
}

// A read writes nothing: a change it makes fails it and is undone, it makes no table of a file
// that is not there, and what it would audit reaches its caller as a warning, not staged.
TEST_F(Calls, AReadWritesNothing) {
  const std::filesystem::path log = env.dir / "data" / "audit.log";
  const auto audit_size = std::filesystem::file_size(log);
  EXPECT_THROW(
      host.run_call(CallKind::kHostRead, -1, [&] { host.put_account(account("Bob", "", 5)); }),
      HostError);
  EXPECT_EQ(host.find_account("Bob")->credits, 0);
  EXPECT_THROW(host.run_call(CallKind::kHostRead, -1,
                             [] { EXPECT_EQ(open_data_file("new.dat", 36), nullptr); }),
               HostError);
  EXPECT_FALSE(host.has_data_file("new.dat"));
  env.events.take();
  host.run_call(CallKind::kHostRead, -1, [] { audit_entry("damaged record", "%s", "x.dat"); });
  EXPECT_THAT(env.events.take(),
              ElementsAre("warning: not audited by a read: damaged record | x.dat"));
  EXPECT_EQ(std::filesystem::file_size(log), audit_size);
  host.run_call(CallKind::kHostWrite, -1, [] {});
  EXPECT_EQ(std::filesystem::file_size(log), audit_size) << "nothing was staged to write later";
  // A write makes the file on first use, as a module's open does.
  host.run_call(CallKind::kHostWrite, -1, [] { close_data_file(open_data_file("new.dat", 36)); });
  EXPECT_TRUE(host.has_data_file("new.dat"));
}

// A call that fails while the live and stored copies are brought together leaves the host
// bringing them together in later calls.
TEST_F(Calls, AFailedReconciliationLeavesLaterCallsReconciled) {
  const int c = host.logon("Alice");
  host.run_call(CallKind::kModuleForUser, c,
                [&] { std::strcpy(current_account->userid, "Bob"); });  // onto Bob's key
  EXPECT_STREQ(host.live_account(c)->userid, "Alice") << "the live copy is as before the call";
  EXPECT_THAT(env.events.failed_calls, ElementsAre(c));
  host.run_call(CallKind::kModuleForNoUser, -1, [&] {
    AccountRecord record{};
    select_data_file(account_file);
    ASSERT_EQ(query_data_file(&record, "Alice", 0, kGetEqual, 0), 1);
    record.credits = 12;
    update_record(&record);
    restore_data_file();
  });
  EXPECT_EQ(host.live_account(c)->credits, 12);
}

// A call for no user that walks the account file and writes every record, as the midnight
// sweep does: each on-line user's live copy takes what was written to its own record, whatever
// channel the user holds and however often channels were taken and given back.
TEST_F(Calls, AWalkWritingEveryAccountReachesEachOnlineOwnersLiveCopy) {
  for (const char* userid : {"Carol", "Dave"}) host.put_account(account(userid));
  const int alice = host.logon("Alice");
  const int bob = host.logon("bob");
  host.logoff(alice);
  const int dave = host.logon("DAVE");  // takes the channel Alice gave back
  const int carol = host.logon("Carol");
  ASSERT_EQ(dave, alice);
  host.run_call(CallKind::kModuleForNoUser, -1, [&] {
    AccountRecord record{};
    select_data_file(account_file);
    for (int found = query_data_file(&record, nullptr, 0, kGetFirst, 0); found != 0;
         found = query_data_file(&record, record.userid, 0, kGetNextGreater, 0)) {
      record.credits = static_cast<std::int32_t>(std::strlen(record.userid) * 10);
      record.days = 3;
      update_record(&record);
    }
    restore_data_file();
  });
  EXPECT_EQ(host.live_account(bob)->credits, 30);
  EXPECT_EQ(host.live_account(dave)->credits, 40);
  EXPECT_EQ(host.live_account(carol)->credits, 50);
  for (const int c : {bob, dave, carol}) EXPECT_EQ(host.live_account(c)->days, 3);
  EXPECT_EQ(host.find_account("Alice")->credits, 50) << "off line: only the stored copy";
}

// A live copy renamed in a call still owns the record it came from: what the call writes to that
// record reaches the live copy, and later calls find the account by its new name.
TEST_F(Calls, ALiveCopyRenamedInACallKeepsItsStoredRecord) {
  const int c = host.logon("Alice");
  const auto set_credits = [](const char* userid, std::int32_t credits) {
    AccountRecord record{};
    select_data_file(account_file);
    ASSERT_EQ(query_data_file(&record, userid, 0, kGetEqual, 0), 1) << userid;
    record.credits = credits;
    update_record(&record);
    restore_data_file();
  };
  host.run_call(CallKind::kModuleForUser, c, [&] {
    std::strcpy(current_account->userid, "Alicia");
    set_credits("Alice", 21);
  });
  EXPECT_STREQ(host.live_account(c)->userid, "Alicia");
  EXPECT_EQ(host.live_account(c)->credits, 21);
  EXPECT_FALSE(host.find_account("Alice"));
  EXPECT_EQ(host.find_account("Alicia")->credits, 21);
  host.run_call(CallKind::kModuleForNoUser, -1, [&] { set_credits("ALICIA", 22); });
  EXPECT_EQ(host.live_account(c)->credits, 22);
}

TEST_F(Calls, OutputAndAuditAppearAfterTheCallInOrder) {
  const int c = host.logon("Alice");
  env.events.take();
  host.run_call(CallKind::kModuleForUser, c, [&] {
    host_output_append("hello");
    send_output(current_channel);
    audit_entry("line\nbreak", "tab%s", "\there");
    host_output_append("unsent");
  });
  EXPECT_THAT(env.events.take(),
              ElementsAre("[0] hello", "line\\x0abreak | tab\\x09here",
                          "warning: output that was never sent was dropped: unsent"));
  std::ifstream log(env.dir / "data" / "audit.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("2024-05-01 23:00:00 | line\\x0abreak | tab\\x09here\n"));
  EXPECT_THAT(text.str(), HasSubstr("2024-05-01 23:00:00 | recorder | init 1\n"));
}

// Entries the audit file would not take wait in the database, and the next call writes them,
// even one that audits nothing.
TEST_F(Calls, AuditEntriesTheFileRefusedAreWrittenByALaterCall) {
  const std::filesystem::path log = env.dir / "data" / "audit.log";
  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  host.run_call(CallKind::kModuleForNoUser, -1, [] { audit_entry("waited", "%d", 1); });
  EXPECT_THAT(env.events.take(), ElementsAre("waited | 1", HasSubstr("cannot append")));
  std::filesystem::remove(log);
  // Tried again after a pause, not after every call.
  env.clock.set(env.clock.now() + 1);
  host.run_call(CallKind::kModuleForNoUser, -1, [] {});
  std::ifstream file(log);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("| waited | 1\n"));
}

// The entries an audit file refuses wait in the database, but not for ever: once it has taken
// none for the time allowed, the host stops as after a failed call for no user, saying why. It
// is tried again after growing pauses, not after every call. The next start writes every entry
// that waited, once.
TEST_F(Calls, AnAuditFileThatTakesNothingTooLongStopsTheBoardAndTheNextStartWritesEachEntryOnce) {
  const std::filesystem::path log = env.dir / "data" / "audit.log";
  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  host.set_audit_stall_seconds(60);
  const std::int64_t t0 = env.clock.now();
  int entries = 0;
  int warned = 0;
  while (!host.failed() && env.clock.now() - t0 <= 200) {
    host.run_call(CallKind::kHostWrite, -1, [&] { audit_entry("kept", "%d", entries); });
    ++entries;
    for (const std::string& line : env.events.take())
      warned += line.find("cannot append") != std::string::npos;
    env.clock.set(env.clock.now() + 1);
  }
  ASSERT_TRUE(host.failed()) << "the board runs on with entries it cannot write";
  const std::int64_t stopped_after = env.clock.now() - 1 - t0;
  EXPECT_GE(stopped_after, 60);
  EXPECT_LE(stopped_after, 60 + 60) << "the longest pause between two tries";
  EXPECT_LT(warned, 10) << "the file was tried after every call";
  EXPECT_THAT(env.events.failed_calls, ElementsAre(-1));
  EXPECT_FALSE(host.run_call(CallKind::kModuleForNoUser, -1, [] {})) << "no module runs";

  env.host.reset();
  std::filesystem::remove(log);
  env.start();
  std::ifstream file(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (line.find("| kept |") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    EXPECT_THAT(lines[static_cast<std::size_t>(i)],
                ::testing::EndsWith("| kept | " + std::to_string(i)));
  }
}

// A call that audits thousands of entries (a sweep) holds only the first of them in memory; every
// entry is still handed out, in order with the output, and written once.
TEST_F(Calls, EveryAuditEntryOfALongCallIsHandedOutInOrderAndWritten) {
  const int c = host.logon("Alice");
  env.events.take();
  constexpr int kEntries = 3000;
  host.run_call(CallKind::kModuleForUser, c, [&] {
    for (int i = 0; i < kEntries; ++i) {
      audit_entry("entry", "%d", i);
      if (i % 1000 == 999) {
        host_output_append("after " + std::to_string(i));
        send_output(current_channel);
      }
    }
  });
  std::vector<std::string> expected;
  for (int i = 0; i < kEntries; ++i) {
    expected.push_back("entry | " + std::to_string(i));
    if (i % 1000 == 999) expected.push_back("[0] after " + std::to_string(i));
  }
  EXPECT_EQ(env.events.take(), expected);
  std::ifstream log(env.dir / "data" / "audit.log");
  int written = 0;
  for (std::string line; std::getline(log, line);)
    written += line.find("| entry |") != std::string::npos;
  EXPECT_EQ(written, kEntries);
}

TEST_F(Calls, DeletingAnAccountRunsTheModulesFirst) {
  host.set_account_keys("Bob", {"USER"});
  host.set_password("Bob", "secret");
  ASSERT_TRUE(host.add_public_key("Bob", {"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAA", "bob@home"}));
  EXPECT_TRUE(host.delete_account("bob"));
  EXPECT_THAT(env.events.take(), ElementsAre("delete Bob"));
  EXPECT_FALSE(host.find_account("Bob"));
  EXPECT_FALSE(host.delete_account("Bob"));
  // A new account of the same name inherits nothing.
  host.put_account(account("Bob"));
  EXPECT_THAT(host.account_keys("Bob"), IsEmpty());
  EXPECT_FALSE(host.check_password("Bob", "secret"));
  EXPECT_TRUE(host.public_keys("Bob").empty());
}

TEST_F(Calls, TheChannelsClassIsTheOneNamedAtLogon) {
  ClassRecord gold{};
  std::strcpy(gold.name, "Gold");
  gold.flags = kClassCountsDays;
  host.put_class(gold);
  host.put_account(account("Alice", "Gold"));
  host.put_account(account("Bob", "gold"));  // names match exactly: no such class
  const int a = host.logon("Alice");
  const int b = host.logon("Bob");
  env.events.take();
  host.enter_module(a, 0);
  host.input(a, "class");
  host.enter_module(b, 0);
  host.input(b, "class");
  EXPECT_THAT(env.events.take(), ElementsAre("input 0 ", "input 1 class", "class Gold flags 32",
                                             "input 0 ", "input 1 class", "class  flags 0"));

  // A class changed while its users are on line counts from their next step; a change undone
  // does not.
  gold.flags = 0;
  host.put_class(gold);
  host.input(a, "class");
  gold.flags = kClassCountsDays;
  EXPECT_THROW(host.atomically([&] {
    host.put_class(gold);
    host.run_call(CallKind::kModuleForUser, a, [] {});  // reads the class as changed
    throw HostError("undone");
  }),
               HostError);
  host.input(a, "class");
  EXPECT_THAT(env.events.take(), ElementsAre("input 1 class", "class Gold flags 0", "input 1 class",
                                             "class Gold flags 0"));
}

}  // namespace
}  // namespace bbs::testing

namespace bbs::testing {
namespace {

// A call that runs across midnight sees one day throughout.
TEST(CallTime, TodayIsReadOncePerCall) {
  HostEnv env(utc(2024, 5, 1, 23, 59));
  Host& host = env.start();
  PackedDate first = 0;
  PackedDate second = 0;
  host.run_call(CallKind::kModuleForNoUser, -1, [&] {
    first = today();
    env.clock.set(utc(2024, 5, 2, 0, 1));
    second = today();
  });
  EXPECT_EQ(first, second);
  host.run_call(CallKind::kModuleForNoUser, -1, [&] { second = today(); });
  EXPECT_EQ(second, first + 1) << "the next call reads the clock again";
}

}  // namespace
}  // namespace bbs::testing

namespace bbs::testing {
namespace {

// What a module leaves open goes with its host: a later host does not read the old one's file.
TEST(HostLifetime, MessageFilesLeftOpenGoWithTheirHost) {
  HostEnv env(utc(2024, 5, 1, 12));
  const auto source = env.dir / "t.msg";
  std::ofstream(source) << "[options]\n4 = 77\n";
  HostConfig config = env.config();
  config.message_sources["t"] = source;
  {
    Host first(config);
    int value = 0;
    first.run_call(CallKind::kModuleForNoUser, -1, [&] {
      open_message_file("t.mcv");
      value = numeric_option(4, 0, 100);
    });
    EXPECT_EQ(value, 77);
  }
  Host second(env.config());
  int value = -1;
  second.run_call(CallKind::kModuleForNoUser, -1, [&] { value = numeric_option(4, 0, 100); });
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace bbs::testing
