// bbshost vacations --on DATE: the modules' own sweep run on a throw-away copy of the database,
// told from a snapshot of the copy held open from before the sweep and one from after it.
#include <fmt/format.h>
#include <stdlib.h>

#include <iostream>

#include "host/runtime.h"
#include "tools/admin.h"
#include "views/views.h"

namespace bbs {

namespace {

// Hears the sweep's audit entries and warnings.
class PreviewEvents final : public HostEvents {
 public:
  void on_audit(std::string_view brief, std::string_view detail) override {
    if (listening) audit.push_back(fmt::format("{} | {}", brief, detail));
  }
  void on_warning(std::string_view text) override {
    if (listening) warnings.push_back(std::string(text));
  }
  bool listening = false;
  std::vector<std::string> audit;
  std::vector<std::string> warnings;
};

// A little after local midnight at the start of `date`, or nullopt when it is no date.
std::optional<std::int64_t> start_of(const std::string& text) {
  int year = 0;
  int month = 0;
  int day = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) {
    return std::nullopt;
  }
  return local_time_at(year, month, day, 0, 0, 1);
}

// A temporary directory, the owner's alone, removed with everything in it.
struct ScratchDirectory {
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bbshost-preview-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw HostError("cannot make a temporary directory");
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// The board's own message files go with the copy, so that the modules start as on the board.
void copy_message_files(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".msg" || extension == ".mcv")) {
      std::filesystem::copy_file(entry.path(), to / entry.path().filename());
    }
  }
}

}  // namespace

int preview_sweep(const AdminContext& context, const std::string& date) {
  try {
    if (context.host != nullptr) {
      throw HostError("vacations --on runs beside the board, not through it");
    }
    const std::optional<std::int64_t> when = start_of(date);
    if (!when) throw HostError(fmt::format("\"{}\" is no date (YYYY-MM-DD)", date));
    SystemClock system;
    const std::int64_t now = context.clock != nullptr ? context.clock->now() : system.now();
    if (packed_date_of(*when) < packed_date_of(now)) {
      throw HostError(fmt::format("{} is past; the sweep of a past day cannot be run again", date));
    }
    if (!std::filesystem::is_directory(context.data_dir)) {
      throw HostError(fmt::format("no board data in {}", context.data_dir.string()));
    }
    const std::vector<std::string> modules = configured_modules(context.data_dir);
    ScratchDirectory scratch;
    copy_database(context.data_dir, scratch.path / kDatabaseFile);
    copy_message_files(context.data_dir, scratch.path);

    ManualClock clock(now);
    PreviewEvents events;
    HostConfig config;
    config.data_dir = scratch.path;
    config.module_dir = context.module_dir;
    config.clock = &clock;
    config.events = &events;
    std::string report;
    {
      Host host(config);
      // The board's start-up catches up on what it missed: the copy does the same first.
      for (const std::string& module : modules) host.load_module(module);
      DatabaseReader before(scratch.path);
      DatabaseReader after(scratch.path);
      before.snapshot([&] {
        events.listening = true;
        if (packed_date_of(*when) > packed_date_of(now)) {
          clock.set(*when);
          host.tick();
        }
        if (host.failed()) throw HostError("the sweep failed on the copy");
        events.listening = false;
        report = sweep_report(before, after, host.list_classes(), events.audit);
      });
    }
    *context.out << "the sweep of " << date << ":\n" << report;
    for (const std::string& warning : events.warnings) {
      *context.err << "bbshost: " << warning << '\n';
    }
    return 0;
  } catch (const std::exception& e) {
    *context.err << "bbshost: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace bbs
