// The audit trail: entries made by modules and by the host, kept one a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"

namespace bbs {

std::string escape_audit_text(std::string_view text) {
  const auto plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c != '\\' && byte >= 0x20 && byte != 0x7f;
  };
  if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (plain(c)) {
      out += c;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

}  // namespace bbs

extern "C" void audit_entry_args(const char* brief, const char* detail_format, const HostArg* args,
                                 int count) noexcept {
  bbs::guard_service("audit_entry", [&] {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr) return;
    std::string problem;
    const std::string detail =
        bbs::format_printf(detail_format ? detail_format : "", args, count, &problem);
    if (!problem.empty())
      bbs::host_warning("audit entry \"" + std::string(brief ? brief : "") + "\": " + problem);
    host->event({bbs::HostEvent::kAudit, 0, bbs::escape_audit_text(brief ? brief : ""),
                 bbs::escape_audit_text(detail), host->now()});
  });
}

namespace bbs {
namespace {

std::filesystem::path audit_path(const Host::Impl& host) {
  return host.config.data_dir / "audit.log";
}

std::int64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

std::int64_t stage_audit_entry(Host::Impl& host, std::int64_t time, const std::string& brief,
                               const std::string& detail) {
  Store& db = *host.store;
  host.audit_waiting = true;
  if (!host.audit_based) {
    Statement base(db, "INSERT OR IGNORE INTO host_audit_base(id, file_size) VALUES(0, ?1)");
    base.bind_int64(1, file_size_or_zero(audit_path(host)));
    base.step();
    host.audit_based = host.depth > 0;
  }
  // The entries of a call bear its time: a sweep's thousands format it once.
  std::string text;
  if (host.depth > 0 && time == host.call_time) {
    if (host.audit_time_text.empty()) host.audit_time_text = local_time_text(time);
    text = host.audit_time_text;
  } else {
    text = local_time_text(time);
  }
  text.append(" | ").append(brief).append(" | ").append(detail).append("\n");
  Statement line(db, "INSERT INTO host_audit_staged(line, brief, detail) VALUES(?1, ?2, ?3)");
  line.bind(1, text).bind(2, brief).bind(3, detail);
  line.step();
  return sqlite3_last_insert_rowid(db.db());
}

void emit_staged_audits(Host::Impl& host, std::int64_t first, std::int64_t last) {
  if (host.config.events == nullptr) return;
  try {
    Statement staged(*host.store,
                     "SELECT brief, detail FROM host_audit_staged WHERE sequence BETWEEN ?1 AND ?2"
                     " ORDER BY sequence");
    staged.bind_int64(1, first).bind_int64(2, last);
    while (staged.step()) host.config.events->on_audit(staged.text(0), staged.text(1));
  } catch (const std::exception& e) {
    host_warning(std::string("cannot read the staged audit entries: ") + e.what());
  }
}

namespace {

// The longest pause between two tries of an audit file that refuses entries.
constexpr std::int64_t kLongestAuditRetryPause = 60;

// The audit file refused the waiting entries: try again after a pause that grows, and once it
// has refused them for longer than the host may wait, stop as after a failed call for no user.
void audit_refused(Host::Impl& host, const std::filesystem::path& path, int error) {
  const std::int64_t now = host.config.clock->now();
  if (!host.audit_refused_since) {
    host.audit_refused_since = now;
    host.audit_retry_pause = 1;
  } else {
    host.audit_retry_pause = std::min(host.audit_retry_pause * 2, kLongestAuditRetryPause);
  }
  host.audit_retry_at = now + host.audit_retry_pause;
  const std::int64_t refused_for = now - *host.audit_refused_since;
  if (refused_for < host.config.audit_stall_seconds) {
    host_warning("cannot append to the audit trail " + path.string() + ": " + error_text(error) +
                 "; the entries are kept and written later");
    return;
  }
  if (host.failed) return;
  host.failed = true;
  const std::string reason =
      "the audit trail " + path.string() + " has taken no entries for " +
      std::to_string(refused_for) + " seconds (" + error_text(error) +
      "); the board stops, and its next start writes the entries that wait in the database";
  if (host.config.events != nullptr) host.config.events->on_call_failed(kNoChannel, reason);
}

}  // namespace

std::int64_t read_audit_backwards(
    const std::filesystem::path& path, std::int64_t end,
    const std::function<bool(std::string_view line, std::int64_t at)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;  // nothing audited yet
    throw HostError(path.string() + ": cannot be read: " + error_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw HostError(path.string() + ": cannot be read: " + error_text(errno));
  }
  if (end < 0 || end > st.st_size) end = st.st_size;
  constexpr std::int64_t kBlock = 64 * 1024;
  std::int64_t bytes_read = 0;
  std::string buffer;  // the bytes from `from` on that are not handed out yet
  bool whole = false;  // buffer ends with the newline of a line not handed out yet
  std::string block;
  for (std::int64_t at = end; at > 0;) {
    const std::int64_t from = std::max<std::int64_t>(0, at - kBlock);
    block.resize(static_cast<std::size_t>(at - from));
    for (std::size_t done = 0; done < block.size();) {
      const ssize_t n = ::pread(fd, block.data() + done, block.size() - done,
                                from + static_cast<std::int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw HostError(path.string() + ": cannot be read: " + error_text(errno));
      if (n == 0) return bytes_read;  // cut short meanwhile: what is left was handed out
      done += static_cast<std::size_t>(n);
      bytes_read += n;
    }
    buffer.insert(0, block);
    at = from;
    if (!whole) {
      const std::size_t last = buffer.rfind('\n');
      // All of it belongs to the line not ended yet, which is never handed out.
      if (last == std::string::npos) {
        buffer.clear();
        continue;
      }
      buffer.resize(last + 1);
      whole = true;
    }
    for (;;) {
      const std::size_t line_end = buffer.size() - 1;
      const std::size_t previous =
          line_end == 0 ? std::string::npos : buffer.rfind('\n', line_end - 1);
      if (previous == std::string::npos && from > 0) break;  // its start is in an earlier block
      const std::size_t begin = previous == std::string::npos ? 0 : previous + 1;
      if (!each(std::string_view(buffer).substr(begin, line_end - begin),
                from + static_cast<std::int64_t>(begin))) {
        return bytes_read;
      }
      if (begin == 0) return bytes_read;
      buffer.resize(begin);
    }
  }
  return bytes_read;
}

void flush_audit(Host::Impl& host) {
  if (!host.audit_waiting) return;
  if (host.audit_refused_since && host.config.clock->now() < host.audit_retry_at) return;
  Store& db = *host.store;
  std::int64_t base_size = -1;
  try {
    Statement base(db, "SELECT file_size FROM host_audit_base WHERE id = 0");
    if (base.step()) base_size = base.int64(0);
  } catch (const std::exception& e) {
    host_warning(std::string("cannot read the staged audit entries: ") + e.what());
    return;
  }
  if (base_size < 0) {
    host.audit_waiting = false;
    return;
  }

  const auto path = audit_path(host);
  int error = 0;
  // Each step keeps the errno of its own failure: a later call must not report a stale one.
  auto step = [&](bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
    return ok;
  };
  FileSystem& files = host.files();
  const int fd = files.open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool written = step(fd >= 0);
  // Whatever lies behind the recorded size is a part of these entries that an earlier attempt
  // wrote before it was stopped.
  if (written && file_size_or_zero(path) > base_size) {
    written = step(files.ftruncate(fd, base_size) == 0);
  }
  if (written) written = step(::lseek(fd, 0, SEEK_END) >= 0);
  // Written in pieces as the entries are read: a sweep's thousands of lines never sit in memory
  // at once.
  std::string lines;
  auto write_out = [&] {
    for (std::size_t done = 0; written && done < lines.size();) {
      errno = 0;
      const ssize_t n = files.write(fd, lines.data() + done, lines.size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = step(n > 0);
      if (written) done += static_cast<std::size_t>(n);
    }
    lines.clear();
  };
  if (written) {
    try {
      Statement staged(db, "SELECT line FROM host_audit_staged ORDER BY sequence");
      while (written && staged.step()) {
        lines += staged.text(0);
        if (lines.size() >= 64 * 1024) write_out();
      }
    } catch (const std::exception& e) {
      host_warning(std::string("cannot read the staged audit entries: ") + e.what());
      written = false;
      error = EIO;
    }
    write_out();
  }
  if (written) written = step(files.fsync(fd) == 0);
  if (fd >= 0) files.close(fd);
  if (!written) {
    audit_refused(host, path, error);
    return;
  }
  host.audit_refused_since.reset();
  try {
    // Both in one transaction: a base size left without its entries would cut the file back.
    host.store->run_kept("BEGIN");
    host.store->run_kept("DELETE FROM host_audit_staged");
    host.store->run_kept("DELETE FROM host_audit_base");
    host.store->run_kept("COMMIT");
    host.audit_waiting = false;
  } catch (const std::exception& e) {
    host.store->rollback();
    host_warning(std::string("cannot forget the written audit entries: ") + e.what());
  }
}

}  // namespace bbs
