// admin_data.cc: the commands on the data directory as a whole: the vacations, the database
// check, the audit trail and the backup.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "host/runtime.h"
#include "tools/admin.h"
#include "tools/admin_host.h"
#include "tools/quarantine.h"
#include "tools/show.h"
#include "views/views.h"

namespace bbs {

int list_vacations(const AdminContext& context) {
  return guarded(context, [&] {
    if (!std::filesystem::is_directory(context.data_dir)) {
      refuse(fmt::format("no board data in {} (`bbshost serve --data {}` sets it up)",
                         context.data_dir.string(), context.data_dir.string()));
    }
    const SystemClock system;
    const PackedDate now =
        packed_date_of(context.clock != nullptr ? context.clock->now() : system.now());
    // Beside the board, on a connection of its own, a page at a time: nothing of the file is
    // held but the line being written.
    DatabaseReader reader(context.data_dir, context.vfs);
    reader.on_damage = [&](std::string_view text) {
      *context.err << "bbshost: damaged: " << text << '\n';
    };
    for_each_vacation(reader, [&](const Vacation& v) {
      *context.out << fmt::format("{:<29} {} {} {}{}\n", escape_output(v.userid), iso_date(v.start),
                                  iso_date(v.end), state_text(vacation_state(v, now)),
                                  v.keeps_flag ? " (keeps the vacation bit)" : "");
    });
  });
}

int check_data_dir(const AdminContext& context) {
  return guarded(context, [&] {
    const std::string db = (context.data_dir / kDatabaseFile).string();
    std::vector<std::string> problems;
    std::vector<Host::QuarantinedRecord> quarantined;
    try {
      AdminHost admin(context, Access::kRead);
      problems = admin.host->check_integrity();
      // The host's own judgement of each record, read past what SQLite finds: both are told.
      try {
        for (std::string& p : admin.host->check_records()) problems.push_back(std::move(p));
        quarantined = admin.host->quarantined();
      } catch (const HostError& e) {
        problems.emplace_back(e.what());
      }
    } catch (const AdminError&) {
      throw;
    } catch (const std::exception& e) {
      refuse(fmt::format("{} cannot be checked: {}", db, e.what()));
    }
    if (problems.empty() && quarantined.empty()) {
      *context.out << db << ": ok\n";
      return;
    }
    for (const std::string& problem : problems) *context.out << db << ": " << problem << '\n';
    for (const Host::QuarantinedRecord& r : quarantined) {
      *context.out << db << ": " << quarantine_line(r) << '\n';
    }
    if (!problems.empty()) {
      refuse(fmt::format(
          "{} is damaged ({} problem{}); stop the board and restore it from a backup, or start "
          "it to move unsound records to the quarantine",
          db, problems.size(), problems.size() == 1 ? "" : "s"));
    }
    refuse(
        fmt::format("{} record{} in the quarantine: `bbshost quarantine show ID`, then restore "
                    "or drop each",
                    quarantined.size(), quarantined.size() == 1 ? " is" : "s are"));
  });
}

int show_audit(const AdminContext& context, std::optional<std::size_t> tail) {
  return guarded(context, [&] {
    if (!std::filesystem::is_directory(context.data_dir)) {
      refuse(fmt::format("no board data in {}", context.data_dir.string()));
    }
    const auto path = context.data_dir / "audit.log";
    if (tail && *tail == 0) return;
    // Whole lines only, found from the end backwards (a line the board is writing at this moment
    // is not one yet), then written out as they stand: what is read and held is the lines asked
    // for, however long the history before them.
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::size_t found = 0;
    read_audit_backwards(path, -1, [&](std::string_view line, std::int64_t at) {
      if (found == 0) to = at + static_cast<std::int64_t>(line.size()) + 1;
      if (tail) from = at;
      ++found;
      return tail && found < *tail;
    });
    if (to == 0) return;  // nothing audited yet
    std::ifstream in(path, std::ios::binary);
    in.seekg(from);
    std::string block(64 * 1024, '\0');
    for (std::int64_t left = to - from; left > 0 && in;) {
      in.read(block.data(),
              static_cast<std::streamsize>(std::min<std::int64_t>(left, std::ssize(block))));
      context.out->write(block.data(), in.gcount());
      left -= in.gcount();
    }
    if (!in) refuse(fmt::format("{}: cannot be read", path.string()));
  });
}

int backup_database(const AdminContext& context, const std::filesystem::path& file) {
  return guarded(context, [&] {
    if (!std::filesystem::is_directory(context.data_dir)) {
      refuse(fmt::format("no board data in {}", context.data_dir.string()));
    }
    copy_database(context.data_dir, file);
    *context.out << (context.data_dir / kDatabaseFile).string() << " copied to " << file.string()
                 << '\n';
  });
}

}  // namespace bbs
