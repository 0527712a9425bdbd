// Fuzz target: the dashboard's change of an account with hostile values (NULs, leading dashes,
// huge numbers, unknown fields), as the page's JSON, built into the command line it runs
// (server/web_account_edit.cc) and run by the board's own command path on a host.
//
// Checked: a change refused says why; one taken is "account set", the fields as "--NAME=VALUE",
// then "--" and a user-ID that keeps the rule; run, no value is read as an option (no help text
// appears); a change that succeeds changes the account it names and no other, leaving every
// key within the key rule and every class name printable; one that fails changes nothing; the
// board keeps an account holding the sysop key.
//
// One host serves the whole run, its database in SQLite's memory VFS; what a change did is put
// back before the next input.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "host/runtime.h"
#include "server/control.h"
#include "server/web_account_edit.h"
#include "tools/commands.h"

namespace bbs_fuzz_account_edit {

constexpr const char kName[] = "account_edit";
constexpr std::size_t kMostInput = 64 * 1024;

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

// What the commands may ask of a board; only the host is used by `account set`.
class QuietBoard final : public bbs::BoardControl {
 public:
  explicit QuietBoard(bbs::Host& host) : host_(host) {}
  bbs::Host& host() override { return host_; }
  std::vector<bbs::LineInfo> lines() override { return {}; }
  bool send_notice(std::string_view, std::string_view) override { return false; }
  int broadcast_notice(std::string_view) override { return 0; }
  bool kick(std::string_view, std::string_view) override { return false; }
  bbs::BoardState state() override { return {}; }
  void hash_beside(std::string, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  bbs::WebSessionDesk* web_sessions() override { return nullptr; }

 private:
  bbs::Host& host_;
};

struct Stored {
  ::AccountRecord record;
  std::vector<std::string> keys;
};

class Board {
 public:
  Board() {
    char tmpl[] = "/tmp/bbs-fuzz-account-edit-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) bbs_fuzz::fail(kName, "no temporary directory");
    dir_ = tmpl;
    bbs::HostConfig c;
    c.data_dir = dir_;
    c.module_dir = dir_;
    c.clock = &clock_;
    c.vfs = "memdb";
    c.exclusive = false;
    host_.emplace(std::move(c));
    for (const char* name : {"Member", "Guest", "Sysop"}) {
      ::ClassRecord cls{};
      std::strncpy(cls.name, name, sizeof cls.name - 1);
      host_->put_class(cls);
    }
    add("Sysop", "Sysop", {"USER", "SYSOP"});
    add("Mary Jones", "Member", {"USER"});
    add("-x", "Guest", {});
    board_.emplace(*host_);
  }
  ~Board() {
    board_.reset();
    host_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Every account with its keys, the account file walked as a module walks a data file, in one
  // host read.
  std::map<std::string, Stored> stored() {
    std::vector<::AccountRecord> records;
    host_->run_call(bbs::CallKind::kHostRead, -1, [&] {
      ::DataFile* file = open_data_file("accounts.dat", sizeof(::AccountRecord));
      if (file == nullptr) bbs_fuzz::fail(kName, "the account file cannot be opened");
      select_data_file(file);
      ::AccountRecord r{};
      for (int found = query_data_file(&r, nullptr, 0, kGetFirst, 0); found != 0;
           found = query_data_file(&r, bbs::field_text(r.userid, sizeof r.userid).c_str(), 0,
                                   kGetNextGreater, 0)) {
        records.push_back(r);
      }
      restore_data_file();
      close_data_file(file);
    });
    std::map<std::string, Stored> all;
    for (const ::AccountRecord& r : records) {
      const std::string id = bbs::field_text(r.userid, sizeof r.userid);
      all[id] = {r, host_->account_keys(id)};
    }
    return all;
  }

  void put_back(const std::map<std::string, Stored>& before) {
    for (const auto& [id, s] : before) {
      host_->put_account(s.record);
      host_->set_account_keys(id, s.keys);
    }
  }

  bbs::ControlAnswer run(std::vector<std::string> args) {
    bbs::ControlRequest request;
    request.args = std::move(args);
    request.sysop = bbs::ActingSysop{"Sysop", host_->credentials_version("Sysop")};
    return bbs::run_control_request(request, *board_, dir_, dir_);
  }

 private:
  void add(const char* userid, const char* cls, const std::vector<std::string>& keys) {
    ::AccountRecord r{};
    std::strncpy(r.userid, userid, sizeof r.userid - 1);
    std::strncpy(r.class_name, cls, sizeof r.class_name - 1);
    host_->put_account(r);
    host_->set_account_keys(userid, keys);
  }

  std::filesystem::path dir_;
  bbs::ManualClock clock_{1717243200};
  std::optional<bbs::Host> host_;
  std::optional<QuietBoard> board_;
};

Board& board() {
  static Board b;
  return b;
}

bool same(const Stored& a, const Stored& b) {
  return std::memcmp(&a.record, &b.record, sizeof a.record) == 0 && a.keys == b.keys;
}

bool same_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size > kMostInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<std::vector<std::string>> args = bbs::account_edit_args(body, error);
  if (!args) {
    check(!error.empty(), "a change refused without a reason");
    return 0;
  }
  const std::vector<std::string>& a = *args;
  check(a.size() >= 5 && a[0] == "account" && a[1] == "set" && a[a.size() - 2] == "--",
        "a change taken is not account set ... -- USERID");
  check(bbs::userid_problem(a.back()).empty(), "a change taken names a user-ID against the rule");
  for (std::size_t i = 2; i + 2 < a.size(); ++i) {
    const std::string& f = a[i];
    check(f.starts_with("--class=") || f.starts_with("--days=") || f.starts_with("--credits=") ||
              f.starts_with("--keys="),
          "a change taken carries something that is no field");
  }

  Board& b = board();
  const std::map<std::string, Stored> before = b.stored();
  const bbs::ControlAnswer answer = b.run(a);
  if (std::getenv("BBS_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "%s -> %d %s%s", std::string(body).c_str(), answer.status,
                 answer.out.c_str(), answer.err.c_str());
  }
  check(answer.out.find("Usage") == std::string::npos &&
            answer.err.find("Usage") == std::string::npos,
        "a value from the page was read as an option (the help was printed)");
  const std::map<std::string, Stored> after = b.stored();
  check(after.size() == before.size(), "a change made or removed an account");
  int changed = 0;
  bool sysop_left = false;
  for (const auto& [id, s] : after) {
    const auto old = before.find(id);
    check(old != before.end(), "a change renamed an account");
    if (!same(old->second, s)) {
      ++changed;
      check(answer.status == 0, "a change that failed was saved in part");
      check(same_any_case(id, a.back()), "a change reached an account it does not name");
    }
    for (const std::string& key : s.keys) {
      check(bbs::key_problem(key).empty(), "a key against the key rule was stored");
      if (same_any_case(key, "SYSOP")) sysop_left = true;
    }
    check(printable(bbs::field_text(s.record.class_name, sizeof s.record.class_name)),
          "a class name with hidden bytes was stored");
  }
  check(changed <= 1, "a change reached more than one account");
  check(sysop_left, "the last account holding the sysop key lost it");
  if (changed > 0) b.put_back(before);
  return 0;
}

}  // namespace bbs_fuzz_account_edit

BBS_FUZZ_ENTRY(bbs_fuzz_account_edit)
