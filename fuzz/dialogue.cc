// Fuzz target: lines typed through every sub-state of the input routine, by a sysop and by an
// ordinary user working on the same records, with the clock moving between lines.
//
// The input is a script, one step a line; the first character says what happens:
//   a TEXT   the sysop types TEXT (entering the module first when at the host menu)
//   b TEXT   the ordinary user types TEXT (likewise)
//   + N      the clock moves N hours (at most 30 days) and the host runs what fell due
//   l / k    the ordinary user / the sysop logs off and on again
//   d        the account of a third user, who has a vacation, is deleted
// After every step the invariants are checked: at most one vacation per user-ID, spelled as its
// account spells it; every record's dates valid and in order; no data or message file left
// selected; no credit balance below zero.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "data/dates.h"
#include "data/records.h"
#include "fuzz/fuzz_entry.h"
#include "host/bbshost.h"
#include "host/runtime.h"
#include "module/module.h"

namespace bbs_fuzz_dialogue {

namespace fs = std::filesystem;

constexpr const char kName[] = "dialogue";
constexpr const char kSysop[] = "Sysop";
constexpr const char kMember[] = "Member";
constexpr const char kDoomed[] = "Doomed";
constexpr std::int64_t kStart = 1715342400;  // 2024-05-10 12:00 UTC
constexpr std::size_t kMostSteps = 200;

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

struct Events final : bbs::HostEvents {
  void on_warning(std::string_view text) override {
    if (text.starts_with("restore_data_file")) {
      ++unbalanced_data;
    } else if (text.starts_with("restore_message_file")) {
      ++unbalanced_messages;
    } else if (text.find("is selected") != std::string_view::npos) {
      ++nothing_selected;
    }
  }
  int unbalanced_data = 0;
  int unbalanced_messages = 0;
  int nothing_selected = 0;
};

bbs::HostConfig config(const fs::path& dir, bbs::Clock* clock, bbs::HostEvents* events) {
  bbs::HostConfig c;
  c.data_dir = dir;
  c.module_dir = BBS_MODULE_DIR;
  c.clock = clock;
  c.events = events;
  return c;
}

void load(bbs::Host& host) {
  host.set_option_override(2, "VACUSER");
  host.set_option_override(3, "VACSYSOP");
  host.set_option_override(4, "3600");
  host.set_option_override(6, "5");
  host.set_option_override(7, "2");
  host.set_option_override(8, "50");
  host.set_option_override(9, "4");
  host.load_module_entry("HBKVACAT.MDF", vacat::vacation_init);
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

struct Dirs {
  fs::path seed;  // accounts, classes, a few vacations, the compiled message file
  fs::path work;  // a copy of seed for each input
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(seed, ec);
    fs::remove_all(work, ec);
  }
};

const Dirs& dirs() {
  static const Dirs made = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    Dirs d{fresh_dir("dialogue-seed"), fresh_dir("dialogue-work")};
    bbs::ManualClock clock(kStart);
    bbs::Host host(config(d.seed, &clock, nullptr));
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
    host.run_call(-1, [&] {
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
    return d;
  }();
  return made;
}

class Session {
 public:
  Session() : host_(config(dirs().work, &clock_, &events_)) {
    load(host_);
    sysop_ = host_.logon(kSysop);
    member_ = host_.logon(kMember);
    check(sysop_ >= 0 && member_ >= 0, "the seeded users were refused");
  }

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
      case '+': {
        long hours = 0;
        for (char c : rest) {
          if (c >= '0' && c <= '9') hours = std::min<long>(hours * 10 + (c - '0'), 24 * 30);
        }
        clock_.set(clock_.now() + hours * 3600 + 1);
        host_.tick();
        break;
      }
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
    if (std::getenv("BBS_FUZZ_TRACE") != nullptr) {
      std::fprintf(stderr, "%-24.*s sysop %2d  member %2d\n", static_cast<int>(line.size()),
                   line.data(), sub(sysop_), sub(member_));
    }
  }

 private:
  int sub(int channel) const {
    return channel < 0 || host_.current_module(channel) < 0 ? -1 : host_.substate(channel);
  }

  void type(int channel, std::string_view text) {
    if (channel < 0) return;
    if (host_.current_module(channel) < 0 && host_.enter_module(channel, 0) == 0) return;
    host_.input(channel, text);
  }

  int relog(int channel, const char* userid) {
    if (channel >= 0) host_.logoff(channel);
    return host_.logon(userid);
  }

  void check_invariants() {
    check(events_.unbalanced_data == 0, "a routine restored a data file it had not selected");
    check(events_.unbalanced_messages == 0,
          "a routine restored a message file it had not selected");
    check(events_.nothing_selected == 0, "a routine used a file without selecting one");

    // Between calls nothing is selected: one restore of each finds an empty stack.
    host_.run_call(-1, [] {
      restore_data_file();
      restore_message_file();
    });
    check(events_.unbalanced_data == 1, "a data file stayed selected after a call");
    check(events_.unbalanced_messages == 1, "a message file stayed selected after a call");
    events_.unbalanced_data = 0;
    events_.unbalanced_messages = 0;

    host_.run_call(-1, [] {
      std::vector<vacat::VacationRecord> records;
      vacat::VacationRecord r{};
      select_data_file(vacat::vacation_file);
      for (int found = query_data_file(&r, nullptr, 0, kGetFirst, 0); found;
           found = query_data_file(&r, r.userid, 0, kGetNextGreater, 0)) {
        records.push_back(r);
        check(std::memchr(r.userid, 0, sizeof r.userid) != nullptr, "an unterminated user-ID");
      }
      restore_data_file();
      for (std::size_t i = 1; i < records.size(); ++i) {
        check(!same_text(records[i - 1].userid, records[i].userid), "two records of one user");
      }
      for (const auto& v : records) {
        check(vacat::date_is_valid(v.start_date), "a vacation's start date is no date");
        check(vacat::date_is_valid(v.end_date), "a vacation's end date is no date");
        check(v.start_date < v.end_date, "a vacation ends before it starts");
        check(v.begun <= 1, "begun is neither 0 nor 1");
        AccountRecord a{};
        select_data_file(account_file);
        const int found = query_data_file(&a, v.userid, 0, kGetEqual, 0);
        restore_data_file();
        check(found != 0, "a vacation of no account");
        check(std::strcmp(a.userid, v.userid) == 0,
              "a vacation's user-ID is not as the account writes it");
      }
    });
    for (int channel : {sysop_, member_}) {
      if (channel < 0) continue;
      const AccountRecord* live = host_.live_account(channel);
      check(live != nullptr && live->credits >= 0, "credits below zero");
    }
    check(events_.unbalanced_data == 0 && events_.nothing_selected == 0,
          "the check itself left the selection unbalanced");
  }

  bbs::ManualClock clock_{kStart};
  Events events_;
  bbs::Host host_;
  int sysop_ = -1;
  int member_ = -1;
};

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const Dirs& d = dirs();
  std::error_code ec;
  fs::remove_all(d.work, ec);
  fs::copy(d.seed, d.work, fs::copy_options::recursive);
  try {
    Session session;
    std::string_view script(reinterpret_cast<const char*>(data), size);
    for (std::size_t steps = 0; !script.empty() && steps < kMostSteps; ++steps) {
      const std::size_t end = std::min(script.find('\n'), script.size());
      session.step(script.substr(0, end));
      script.remove_prefix(std::min(end + 1, script.size()));
    }
  } catch (const std::exception& e) {
    // The host throws only for what the operator must hear of; none of it should happen here.
    std::fprintf(stderr, "%s: %s\n", kName, e.what());
    std::abort();
  }
  return 0;
}

}  // namespace bbs_fuzz_dialogue

BBS_FUZZ_ENTRY(bbs_fuzz_dialogue)
