// host_env.h: a Host on a manual clock in a fresh directory, with the fixture modules' definition
// files in a module directory of its own, and the events it made visible as lines.
#ifndef BBSHOST_TESTS_HOST_HOST_ENV_H_
#define BBSHOST_TESTS_HOST_HOST_ENV_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/runtime.h"

namespace bbs::testing {

// Sets TZ for as long as it lives.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TzScope(const TzScope&) = delete;
  TzScope& operator=(const TzScope&) = delete;

 private:
  std::optional<std::string> old_;
};

inline std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Audit entries of the recorder fixture as their detail ("hook 0"), other audit entries as
// "BRIEF | DETAIL", outputs as "[CHANNEL] TEXT", warnings as "warning: TEXT".
class EventLines final : public HostEvents {
 public:
  void on_output(int channel, std::string_view text) override {
    lines.push_back("[" + std::to_string(channel) + "] " + std::string(text));
  }
  void on_audit(std::string_view brief, std::string_view detail) override {
    lines.push_back(brief == "recorder" ? std::string(detail)
                                        : std::string(brief) + " | " + std::string(detail));
  }
  void on_warning(std::string_view text) override {
    lines.push_back("warning: " + std::string(text));
  }
  void on_call_failed(int channel, std::string_view /*reason*/) override {
    failed_calls.push_back(channel);
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
  std::vector<int> failed_calls;  // the channel of each failed call, -1 for none
};

inline AccountRecord account(const char* userid, const char* class_name = "",
                             std::int32_t credits = 0) {
  AccountRecord a{};
  std::strncpy(a.userid, userid, sizeof a.userid - 1);
  std::strncpy(a.class_name, class_name, sizeof a.class_name - 1);
  a.credits = credits;
  return a;
}

class HostEnv {
 public:
  explicit HostEnv(std::int64_t start, const char* tz = "UTC") : tz_(tz), clock(start) {
    const auto base = std::filesystem::path(BBS_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(base);
    std::string pattern = (base / "host-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    module_dir = dir / "modules";
    std::filesystem::create_directories(module_dir);
    write_file("RECORDER.MDF", "name = \"Recorder fixture\"\nlibrary = \"" + fixture("recorder") +
                                   "\"\nentry = \"_INIT__RECORD\"\n");
    write_file("NOENTRY.MDF", "name = \"No entry\"\nlibrary = \"" + fixture("noentry") +
                                  "\"\nentry = \"_INIT__NOENTRY\"\n");
  }
  ~HostEnv() {
    host.reset();
    std::filesystem::remove_all(dir);
  }

  static std::string fixture(const char* name) {
    return (std::filesystem::path(BBS_BINARY_DIR) / "fixture_modules" / (std::string(name) + ".so"))
        .string();
  }
  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(module_dir / name) << text;
  }
  HostConfig config(bool exclusive = true) {
    HostConfig c;
    c.data_dir = dir / "data";
    c.module_dir = module_dir;
    c.clock = &clock;
    c.events = &events;
    c.exclusive = exclusive;
    return c;
  }
  Host& start() {
    host = std::make_unique<Host>(config());
    return *host;
  }

  TzScope tz_;
  std::filesystem::path dir;
  std::filesystem::path module_dir;
  ManualClock clock;
  EventLines events;
  std::unique_ptr<Host> host;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_HOST_HOST_ENV_H_
