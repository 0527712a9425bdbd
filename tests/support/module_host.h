// module_host.h: the vacation module linked into the test binary, run by a real Host on a
// manual clock, with helpers that put records straight into its files.
#ifndef BBSHOST_TESTS_SUPPORT_MODULE_HOST_H_
#define BBSHOST_TESTS_SUPPORT_MODULE_HOST_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "host/runtime.h"
#include "tests/support/scratch_dir.h"

namespace bbs::testing {

// Local dates follow TZ, which the constructor sets to UTC.
std::int64_t utc_seconds(int year, int month, int day, int hour = 12, int minute = 0);

class ModuleHost final : public HostEvents {
 public:
  // A fresh data directory under the build tree and the numbered test messages; the clock
  // stands at noon of `year-month-day`.
  // `module_dir` replaces the build's module directory (for a module-definition file of one's
  // own).
  ModuleHost(int year, int month, int day, std::filesystem::path module_dir = {});
  ~ModuleHost() override;

  Host& host() { return *host_; }
  // Closes the Host (the modules' shutdown routines run) and opens a new one on the same data
  // directory, with the SQLite VFS `vfs` (empty: the default) and the host's own file writes
  // through `files` (nullptr: the process's own); the module is not started.
  void reopen(const std::string& vfs = {}, FileSystem* files = nullptr);
  ManualClock& clock() { return clock_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

  // ---- Time ----
  // Sets the clock without running anything, as if the host had been down.
  void set_today(int year, int month, int day, int hour = 12);
  // Moves the clock forward by `seconds`, stopping at every event on the way (timers,
  // midnights) so that each runs at its own moment.
  void advance(std::int64_t seconds);
  void advance_days(int days) { advance(std::int64_t{days} * 86400); }

  // ---- The module ----
  void option(int number, const std::string& value) { host_->set_option_override(number, value); }
  // The logon routine that the module finds in logon_hook_vector at its start.
  void previous_logon_hook(LogonHook hook) { previous_hook_ = hook; }
  // Loads the module with its memory zeroed, as a fresh load of the library would have it.
  void start();
  void stop();
  // Runs `fn` as one host write with no user (module must be started for its handles).
  void call(const std::function<void()>& fn) { host_->run_call(CallKind::kHostWrite, -1, fn); }

  // ---- Host records ----
  void add_class(const std::string& name, bool counts_days, const std::string& follow_on = "");
  void add_account(const std::string& userid, const std::string& class_name, std::uint16_t days = 0,
                   std::uint16_t flags = 0, std::int32_t credits = 0);
  AccountRecord account(const std::string& userid);
  // The live copy of an on-line user.
  AccountRecord live(int channel);

  // ---- The module's files ----
  // Works before start too: the file is then opened for the insert and closed again.
  void seed_vacation(const std::string& userid, PackedDate start, PackedDate end,
                     std::uint8_t begun = 0, std::uint8_t keep_flag = 0);
  void seed_stamp(PackedDate date);
  std::vector<vacat::VacationRecord> vacations();
  std::optional<vacat::VacationRecord> vacation(const std::string& userid);
  std::optional<vacat::SweepStamp> stamp();

  // Runs `fn` as one module call for `channel` (-1: no user) and tells whether it left the
  // data-file and message-file selections as it found them.
  bool leaves_selections(int channel, const std::function<void()>& fn);

  // ---- What the host made visible ----
  // Warnings left over when the ModuleHost goes fail the test.
  // Audit entries as "BRIEF | DETAIL", outputs as "[CHANNEL] TEXT"; each call takes them away.
  std::vector<std::string> take_audits();
  std::vector<std::string> take_outputs();
  std::vector<std::string> take_warnings();
  // Calls that failed and were rolled back (HostEvents::on_call_failed), as "[CHANNEL] REASON".
  std::vector<std::string> take_call_failures();

  void on_output(int channel, std::string_view text) override;
  void on_audit(std::string_view brief, std::string_view detail) override;
  void on_warning(std::string_view text) override;
  void on_call_failed(int channel, std::string_view reason) override;

 private:
  template <class Fn>
  void with_file(const char* name, int record_length, DataFile* open_handle, Fn fn);

  HostConfig config();

  ScratchDir dir_{"module-host"};
  std::filesystem::path module_dir_;
  std::string vfs_;
  FileSystem* files_ = nullptr;
  ManualClock clock_;
  std::unique_ptr<Host> host_;
  LogonHook previous_hook_ = nullptr;
  bool started_ = false;
  std::vector<std::string> audits_;
  std::vector<std::string> outputs_;
  std::vector<std::string> warnings_;
  std::vector<std::string> call_failures_;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_MODULE_HOST_H_
