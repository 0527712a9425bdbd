// The Host: setting up the data directory, its lock and store, and tearing them down again.
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"

namespace bbs {
namespace {

Host::Impl* g_host = nullptr;

int take_lock(FileSystem& files, const std::filesystem::path& data_dir) {
  const auto path = data_dir / "bbshost.lock";
  const int fd = files.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    throw HostError("cannot open " + path.string() + ": " + error_text(error),
                    error == EIO || error == ENOSPC || error == EDQUOT);
  }
  if (files.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    files.close(fd);
    // Held by another process: a later start may find it free.
    if (error == EWOULDBLOCK) {
      throw HostError(
          "data directory " + data_dir.string() + " is in use by another bbshost process", true);
    }
    throw HostError("cannot lock " + path.string() + ": " + error_text(error),
                    error == EIO || error == ENOLCK);
  }
  return fd;
}

void create_host_tables(Store& store) {
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_classes ("
      " name TEXT PRIMARY KEY COLLATE BINARY, record BLOB NOT NULL) WITHOUT ROWID");
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_keys ("
      " userid TEXT NOT NULL COLLATE NOCASE, key TEXT NOT NULL COLLATE NOCASE,"
      " PRIMARY KEY (userid, key)) WITHOUT ROWID");
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_passwords ("
      " userid TEXT PRIMARY KEY COLLATE NOCASE, hash TEXT NOT NULL) WITHOUT ROWID");
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_audit_staged ("
      " sequence INTEGER PRIMARY KEY, line TEXT NOT NULL, brief TEXT, detail TEXT)");
  // Each entry keeps its brief and detail beside the line, to be handed out after the commit;
  // tables of older directories gain the two columns.
  bool has_brief = false;
  {
    Statement columns(store,
                      "SELECT 1 FROM pragma_table_info('host_audit_staged') WHERE name = 'brief'");
    has_brief = columns.step();
  }
  if (!has_brief) {
    store.exec("ALTER TABLE host_audit_staged ADD COLUMN brief TEXT");
    store.exec("ALTER TABLE host_audit_staged ADD COLUMN detail TEXT");
  }
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_audit_base ("
      " id INTEGER PRIMARY KEY CHECK (id = 0), file_size INTEGER NOT NULL)");
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_pubkeys ("
      " userid TEXT NOT NULL COLLATE NOCASE, type TEXT NOT NULL, blob TEXT NOT NULL,"
      " comment TEXT NOT NULL, PRIMARY KEY (userid, blob)) WITHOUT ROWID");
  // A row outlives its account, so that an account made again under the name never takes up
  // a version an open session holds.
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_credentials ("
      " userid TEXT PRIMARY KEY COLLATE NOCASE, version INTEGER NOT NULL) WITHOUT ROWID");
  // A one-time-code secret, sealed (two_factor.cc): `pending` while being set up, `sealed` once
  // on; `last_step` is the newest code's step used, which no code may use again.
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_two_factor ("
      " userid TEXT PRIMARY KEY COLLATE NOCASE, sealed BLOB, pending BLOB,"
      " last_step INTEGER NOT NULL DEFAULT -1) WITHOUT ROWID");
  // When each account last logged on, for its owner to see.
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_logons ("
      " userid TEXT PRIMARY KEY COLLATE NOCASE, at INTEGER NOT NULL) WITHOUT ROWID");
  store.exec(
      "CREATE TABLE IF NOT EXISTS host_recovery_codes ("
      " userid TEXT NOT NULL COLLATE NOCASE, hash BLOB NOT NULL,"
      " PRIMARY KEY (userid, hash)) WITHOUT ROWID");
}

void reset_host_data() {
  current_channel = 0;
  current_channel_record = nullptr;
  current_account = nullptr;
  input_word_count = 0;
  input_words = nullptr;
  logon_hook_vector = host_admit_all;
  account_file = nullptr;
  delivery_channel = 0;
  found_user_account = nullptr;
}

// A start after a stop that never recorded itself (a crash, a kill) checks the database: SQLite
// recovers what was committed, and a file damaged otherwise must not be served from. A clean
// start stays as fast as it is, with no whole-file check.
// True when the stop before was unclean.
bool check_after_unclean_stop(Host::Impl& impl) {
  Store& store = *impl.store;
  bool unclean = false;
  {
    Statement s(store, "SELECT value FROM host_meta WHERE name = 'running'");
    unclean = s.step() && s.int64(0) != 0;
  }
  if (unclean) {
    std::vector<std::string> problems;
    {
      Statement s(store, "PRAGMA quick_check");
      while (s.step()) {
        if (s.text(0) != "ok") problems.push_back(s.text(0));
      }
    }
    if (!problems.empty()) {
      throw HostError("the database " + (impl.config.data_dir / kDatabaseFile).string() +
                      " is damaged (" + problems.front() +
                      "); the board cannot run on it: restore it from a backup, and see "
                      "`bbshost check` for every problem");
    }
  }
  store.exec("INSERT OR REPLACE INTO host_meta(name, value) VALUES('running', 1)");
  return unclean;
}

// A record whose key field no longer matches the key it is stored under (damaged, or edited by
// hand) is handed out with the stored key; the operator hears of it once. A host that only
// reads writes nothing, not even an audit entry: its reader hears of it.
void report_damaged_record(Host::Impl& impl, const DataFile& file, const std::string& key,
                           const std::string& field) {
  const std::string detail = damaged_record_text(file.name, key, field);
  if (impl.config.read_only || (impl.depth > 0 && impl.call_kind == CallKind::kHostRead)) {
    if (impl.config.events != nullptr) impl.config.events->on_damage(detail);
    return;
  }
  host_warning(detail);
  impl.event({HostEvent::kAudit, 0, "damaged record", escape_audit_text(detail), impl.now()});
}

// An unsound record met by a query or by the start's check. Moved, it is told on the console
// and in the audit trail; passed over by a reader, to the reader alone.
void report_unsound_record(Host::Impl& impl, const UnsoundRecord& record, bool moved) {
  if (!moved) {
    if (impl.config.events != nullptr) impl.config.events->on_damage(passed_over_text(record));
    return;
  }
  const std::string what = record.file + ": the record under \"" + escape_output(record.key) +
                           "\" is unsound (" + record.reason + ")";
  const std::string detail = what + ": moved to the quarantine (`bbshost quarantine list`)";
  impl.event({HostEvent::kWarning, 0, detail, {}, impl.now()});
  impl.event({HostEvent::kAudit, 0, "record quarantined", escape_audit_text(detail), impl.now()});
}

// Before any module runs, every unsound record goes to the quarantine, in one transaction: no
// walk of a module meets one. A data file whose table is gone stops the start. After an unclean
// stop every record is read, as the database was checked.
void quarantine_at_start(Host::Impl& impl, bool every_record) {
  impl.call(CallKind::kHostWrite, kNoChannel, kNoModule, [&impl, every_record] {
    for (const UnsoundRecord& r :
         impl.store->quarantine_unsound_records(impl.now(), every_record)) {
      report_unsound_record(impl, r, true);
    }
  });
}

}  // namespace

Host::Impl* running_host() {
  return g_host;
}

Host::Host(HostConfig config) : impl_(std::make_unique<Impl>()) {
  if (g_host != nullptr) throw HostError("a host is already running in this process");
  if (config.clock == nullptr) throw HostError("the host needs a clock");
  if (sodium_init() < 0) throw HostError("cannot initialise libsodium");
  Impl& impl = *impl_;
  impl.config = std::move(config);
  std::error_code error;
  // A new data directory is the owner's alone: it holds the password hashes and the audit trail.
  if (std::filesystem::create_directories(impl.config.data_dir, error)) {
    std::filesystem::permissions(impl.config.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  if (error) {
    throw HostError("cannot create data directory " + impl.config.data_dir.string() + ": " +
                    error.message());
  }
  if (impl.config.exclusive) impl.lock_fd = take_lock(impl.files(), impl.config.data_dir);
  try {
    impl.store = std::make_unique<Store>(impl.config.data_dir,
                                         StoreOptions{impl.config.read_only, impl.config.vfs});
    Store& store = *impl.store;
    if (impl.config.events != nullptr) {
      for (const std::string& notice : store.notices()) impl.config.events->on_warning(notice);
    }
    store.on_damaged_record = [&impl](const DataFile& file, const std::string& key,
                                      const std::string& field) {
      report_damaged_record(impl, file, key, field);
    };
    store.on_unsound_record = [&impl](const DataFile&, const UnsoundRecord& record, bool moved) {
      report_unsound_record(impl, record, moved);
    };
    store.time_now = [&impl] { return impl.now(); };
    store.moves_allowed = [&impl] {
      return impl.depth == 0 || impl.call_kind != CallKind::kHostRead;
    };
    store.begin();
    if (!impl.config.read_only) create_host_tables(store);
    DataFile* accounts = store.open("accounts.dat", sizeof(AccountRecord));
    store.commit();
    const bool unclean =
        impl.config.exclusive && !impl.config.read_only && check_after_unclean_stop(impl);
    accounts->before_write = [](void* host, const std::string& key) {
      static_cast<Impl*>(host)->account_file_written(key);
    };
    accounts->before_write_context = &impl;
    reset_host_data();
    account_file = accounts;
    if (!impl.config.read_only) quarantine_at_start(impl, unclean);
  } catch (...) {
    if (impl.store && impl.store->in_transaction()) impl.store->rollback();
    impl.store.reset();
    if (impl.lock_fd >= 0) impl.files().close(impl.lock_fd);
    throw;
  }
  impl.idle_record.class_record = &impl.idle_class;
  impl.next_midnight = next_local_midnight(impl.now());
  g_host = impl_.get();
  if (impl.config.exclusive) flush_audit(impl);
}

Host::~Host() {
  try {
    unload_modules();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: while unloading modules: %s\n", e.what());
  }
  reset_host_data();
  if (impl_->config.exclusive && !impl_->config.read_only) {
    try {
      impl_->store->rollback();
      impl_->store->exec("UPDATE host_meta SET value = 0 WHERE name = 'running'");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bbshost: cannot record the clean stop: %s\n", e.what());
    }
  }
  impl_->store.reset();
  if (impl_->lock_fd >= 0) impl_->files().close(impl_->lock_fd);
  g_host = nullptr;
}

const HostConfig& Host::config() const {
  return impl_->config;
}
Clock& Host::clock() const {
  return *impl_->config.clock;
}

void Host::set_option_override(int number, std::string value) {
  impl_->option_overrides[number] = std::move(value);
}

void Host::Impl::check_channel(int channel) const {
  if (channel < 0 || channel >= kChannelCount) {
    throw HostError("no channel " + std::to_string(channel));
  }
  if (!channel_at(channel).online) {
    throw HostError("nobody is on line at channel " + std::to_string(channel));
  }
}

std::string error_text(int error) {
  char buffer[256];
  // The GNU strerror_r: returns the text, in `buffer` or a static one of its own.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string field_text(const char* field, std::size_t size) {
  std::size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return std::string(field, n);
}

std::string escape_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// ---- What the other pieces of the host ask of the core ----

Store* host_store() {
  return g_host ? g_host->store.get() : nullptr;
}

void host_output_append(std::string_view text) {
  if (g_host) g_host->output.append(text);  // output without a host goes nowhere
}

std::string host_output_take() {
  if (g_host == nullptr) return {};
  std::string text = g_host->output.text();
  g_host->output.clear();
  return text;
}

void host_warning(std::string text) {
  if (g_host == nullptr) {
    std::fprintf(stderr, "bbshost: %s\n", text.c_str());
    return;
  }
  g_host->event({HostEvent::kWarning, 0, std::move(text), {}, g_host->now()});
}

void service_failed(const char* service, const char* what) noexcept {
  try {
    const std::string reason = std::string(service) + ": " + what;
    if (g_host != nullptr) {
      g_host->fail_call(reason);
    } else {
      std::fprintf(stderr, "bbshost: %s\n", reason.c_str());
    }
  } catch (...) {
    std::fprintf(stderr, "bbshost: %s failed, and so did telling of it\n", service);
  }
}

std::filesystem::path host_data_dir() {
  return g_host ? g_host->config.data_dir : std::filesystem::path{};
}
std::filesystem::path host_module_dir() {
  return g_host ? g_host->config.module_dir : std::filesystem::path{};
}

std::optional<std::filesystem::path> host_message_source_override(std::string_view base_name) {
  if (g_host == nullptr) return std::nullopt;
  const auto it = g_host->config.message_sources.find(std::string(base_name));
  if (it == g_host->config.message_sources.end()) return std::nullopt;
  return it->second;
}

const MessageCatalogue* host_message_catalogue(std::string_view base) {
  if (g_host == nullptr) return nullptr;
  const int m = g_host->calling_module;
  if (m < 0 || m >= static_cast<int>(g_host->modules.size())) return nullptr;
  const std::shared_ptr<const MessageCatalogue>& catalogue = g_host->module_at(m).catalogue;
  if (!catalogue || !equal_ignoring_case(catalogue->message_file, base)) return nullptr;
  return catalogue.get();
}

std::optional<std::string> host_option_override(int number) {
  if (g_host == nullptr) return std::nullopt;
  const auto it = g_host->option_overrides.find(number);
  if (it == g_host->option_overrides.end()) return std::nullopt;
  return it->second;
}

}  // namespace bbs
