// The data directory as a whole: the mark of a board that was set up, transactions that span
// several host operations, and the integrity check.
#include <algorithm>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"

namespace bbs {

bool Host::is_set_up() {
  bool set_up = false;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Statement s(*impl_->store, "SELECT value FROM host_meta WHERE name = 'set_up'");
    set_up = s.step() && s.int64(0) != 0;
  });
  return set_up;
}

void Host::mark_set_up() {
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Statement(*impl_->store, "INSERT OR REPLACE INTO host_meta(name, value) VALUES('set_up', 1)")
        .step();
  });
}

void Host::atomically(const std::function<void()>& fn) {
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, fn);
}

bool Host::has_data_file(std::string_view name) {
  bool made = false;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Statement s(*impl_->store, "SELECT 1 FROM host_files WHERE name = ?");
    s.bind(1, name);
    made = s.step();
  });
  return made;
}

std::vector<std::string> Host::check_integrity() {
  std::vector<std::string> problems;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    // The check may name problems and then meet damage it cannot read past: keep both.
    try {
      Statement s(*impl_->store, "PRAGMA integrity_check");
      while (s.step()) {
        std::string line = s.text(0);
        if (line != "ok") problems.push_back(std::move(line));
      }
    } catch (const HostError& e) {
      problems.push_back(e.what());
      impl_->store->rollback();
    }
  });
  return problems;
}

bool Host::failed() const {
  return impl_->failed;
}

void Host::set_audit_stall_seconds(std::int64_t seconds) {
  impl_->config.audit_stall_seconds = std::max<std::int64_t>(seconds, 1);
}

}  // namespace bbs
