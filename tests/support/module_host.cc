#include "tests/support/module_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "host/test_seam.h"
#include "module/module.h"
#include "tests/support/scenario.h"

namespace bbs::testing {

namespace {

LogonHook g_previous_hook = nullptr;

void zero_module_memory() {
  std::memset(vacat::pending_dates, 0, sizeof vacat::pending_dates);
  std::memset(vacat::target_userid, 0, sizeof vacat::target_userid);
  std::memset(vacat::halted_notice, 0, sizeof vacat::halted_notice);
  vacat::last_sweep_date = 0;
  vacat::config = {};
  vacat::message_file = nullptr;
  vacat::vacation_file = nullptr;
  vacat::stamp_file = nullptr;
  vacat::saved_logon_hook = nullptr;
  std::memset(vacat::module_table.description, 0, sizeof vacat::module_table.description);
}

void module_entry() {
  if (g_previous_hook != nullptr) logon_hook_vector = g_previous_hook;
  vacat::vacation_init();
}

template <std::size_t N>
void set_text(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::strncpy(field, text.c_str(), N - 1);
}

}  // namespace

std::int64_t utc_seconds(int year, int month, int day, int hour, int minute) {
  using namespace std::chrono;
  const sys_days d = std::chrono::year{year} / month / day;
  return d.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60;
}

ModuleHost::ModuleHost(int year, int month, int day, std::filesystem::path module_dir)
    : module_dir_(module_dir.empty() ? std::filesystem::path(BBS_MODULE_DIR)
                                     : std::move(module_dir)),
      clock_(utc_seconds(year, month, day)) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  host_ = std::make_unique<Host>(config());
}

HostConfig ModuleHost::config() {
  HostConfig config;
  config.data_dir = dir_.path() / "data";
  config.module_dir = module_dir_;
  config.message_sources["hbkvacat"] = numbered_messages_path();
  config.clock = &clock_;
  config.events = this;
  config.vfs = vfs_;
  config.files = files_;
  return config;
}

void ModuleHost::reopen(const std::string& vfs, FileSystem* files) {
  host_.reset();
  started_ = false;
  vfs_ = vfs;
  files_ = files;
  host_ = std::make_unique<Host>(config());
}

ModuleHost::~ModuleHost() {
  host_.reset();
  // A warning means the module misused a host service (a restore too many, a missing handle).
  for (const auto& w : warnings_) ADD_FAILURE() << "host warning: " << w;
  g_previous_hook = nullptr;
}

void ModuleHost::set_today(int year, int month, int day, int hour) {
  clock_.set(utc_seconds(year, month, day, hour));
  host_->clock_jumped();
}

void ModuleHost::advance(std::int64_t seconds) {
  const std::int64_t end = clock_.now() + seconds;
  for (int guard = 0;; ++guard) {
    if (guard > 100000) throw std::runtime_error("the host's next event does not move on");
    const std::int64_t next = host_->next_event_time();
    if (next > end) break;
    if (next > clock_.now()) clock_.set(next);
    host_->tick();
  }
  clock_.set(end);
  host_->tick();
}

void ModuleHost::start() {
  zero_module_memory();
  g_previous_hook = previous_hook_;
  TestSeam::load_module_entry(*host_, "HBKVACAT", module_entry);
  started_ = true;
}

void ModuleHost::stop() {
  host_->unload_modules();
  started_ = false;
}

void ModuleHost::add_class(const std::string& name, bool counts_days,
                           const std::string& follow_on) {
  ClassRecord record{};
  set_text(record.name, name);
  set_text(record.follow_on_class, follow_on);
  record.flags = counts_days ? kClassCountsDays : 0;
  host_->put_class(record);
}

void ModuleHost::add_account(const std::string& userid, const std::string& class_name,
                             std::uint16_t days, std::uint16_t flags, std::int32_t credits) {
  AccountRecord record{};
  if (auto existing = host_->find_account(userid)) record = *existing;
  set_text(record.userid, userid);
  set_text(record.class_name, class_name);
  record.days = days;
  record.flags = flags;
  record.credits = credits;
  host_->put_account(record);
}

AccountRecord ModuleHost::account(const std::string& userid) {
  auto record = host_->find_account(userid);
  if (!record) throw std::runtime_error("no account " + userid);
  return *record;
}

AccountRecord ModuleHost::live(int channel) {
  const AccountRecord* record = host_->live_account(channel);
  if (record == nullptr) throw std::runtime_error("nobody on line there");
  return *record;
}

template <class Fn>
void ModuleHost::with_file(const char* name, int record_length, DataFile* open_handle, Fn fn) {
  host_->run_call(CallKind::kHostWrite, -1, [&] {
    DataFile* file = started_ ? open_handle : open_data_file(name, record_length);
    select_data_file(file);
    fn();
    restore_data_file();
    if (!started_) close_data_file(file);
  });
}

void ModuleHost::seed_vacation(const std::string& userid, PackedDate start, PackedDate end,
                               std::uint8_t begun, std::uint8_t keep_flag) {
  vacat::VacationRecord record{};
  set_text(record.userid, userid);
  record.start_date = start;
  record.end_date = end;
  record.begun = begun;
  record.keep_flag = keep_flag;
  int inserted = 0;
  with_file("hbkvacat.dat", vacat::kVacationRecordLength, vacat::vacation_file,
            [&] { inserted = insert_record(&record); });
  if (!inserted) throw std::runtime_error("vacation not inserted for " + userid);
}

void ModuleHost::seed_stamp(PackedDate date) {
  vacat::SweepStamp record{0, date};
  with_file("hbkvdate.dat", vacat::kSweepStampLength, vacat::stamp_file, [&] {
    vacat::SweepStamp existing{};
    if (query_data_file(&existing, nullptr, 0, kGetFirst, 0)) {
      update_record(&record);
    } else {
      insert_record(&record);
    }
  });
}

std::vector<vacat::VacationRecord> ModuleHost::vacations() {
  std::vector<vacat::VacationRecord> records;
  with_file("hbkvacat.dat", vacat::kVacationRecordLength, vacat::vacation_file, [&] {
    vacat::VacationRecord record{};
    int found = query_data_file(&record, nullptr, 0, kGetFirst, 0);
    while (found) {
      records.push_back(record);
      char key[kUseridSize];
      std::memcpy(key, record.userid, sizeof key);
      found = query_data_file(&record, key, 0, kGetNextGreater, 0);
    }
  });
  return records;
}

std::optional<vacat::VacationRecord> ModuleHost::vacation(const std::string& userid) {
  std::optional<vacat::VacationRecord> result;
  with_file("hbkvacat.dat", vacat::kVacationRecordLength, vacat::vacation_file, [&] {
    vacat::VacationRecord record{};
    if (query_data_file(&record, userid.c_str(), 0, kGetEqual, 0)) result = record;
  });
  return result;
}

std::optional<vacat::SweepStamp> ModuleHost::stamp() {
  std::optional<vacat::SweepStamp> result;
  with_file("hbkvdate.dat", vacat::kSweepStampLength, vacat::stamp_file, [&] {
    vacat::SweepStamp record{};
    if (query_data_file(&record, nullptr, 0, kGetFirst, 0)) result = record;
  });
  return result;
}

// Nothing is selected when a call begins: a restore of each kind at the end must find its
// stack empty (one warning each), which it does not when `fn` left something selected, while
// a restore too many inside `fn` gives a warning of its own.
bool ModuleHost::leaves_selections(int channel, const std::function<void()>& fn) {
  const std::size_t before = warnings_.size();
  const CallKind kind = channel >= 0 ? CallKind::kModuleForUser : CallKind::kModuleForNoUser;
  host_->run_call(kind, channel, [&] {
    fn();
    restore_data_file();
    restore_message_file();
  });
  const bool balanced = warnings_.size() - before == 2;
  warnings_.resize(before);
  return balanced;
}

std::vector<std::string> ModuleHost::take_audits() {
  return std::exchange(audits_, {});
}
std::vector<std::string> ModuleHost::take_outputs() {
  return std::exchange(outputs_, {});
}
std::vector<std::string> ModuleHost::take_warnings() {
  return std::exchange(warnings_, {});
}
std::vector<std::string> ModuleHost::take_call_failures() {
  return std::exchange(call_failures_, {});
}

void ModuleHost::on_output(int channel, std::string_view text) {
  outputs_.push_back("[" + std::to_string(channel) + "] " + std::string(text));
}

void ModuleHost::on_audit(std::string_view brief, std::string_view detail) {
  audits_.push_back(std::string(brief) + " | " + std::string(detail));
}

void ModuleHost::on_warning(std::string_view text) {
  warnings_.emplace_back(text);
}

void ModuleHost::on_call_failed(int channel, std::string_view reason) {
  call_failures_.push_back("[" + std::to_string(channel) + "] " + std::string(reason));
}

}  // namespace bbs::testing
