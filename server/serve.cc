#include "server/serve.h"

#include <poll.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "host/runtime.h"
#include "server/accepting.h"
#include "server/board.h"
#include "server/board_clock.h"
#include "server/config.h"
#include "server/console_log.h"
#include "server/control.h"
#include "server/service_notify.h"
#include "server/setup.h"
#include "server/ssh_host_key.h"
#include "server/ssh_server.h"
#include "server/web_hosts.h"
#include "server/web_server.h"
#include "server/web_views.h"
#include "views/views.h"

namespace bbs {

namespace {

// Next to the installed command: BIN/../modules.
std::filesystem::path default_module_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path dir = exe.parent_path().parent_path() / "modules";
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
  return "modules";
}

asio::ip::tcp::endpoint endpoint_of(const std::string& text) {
  const ListenAddress at = parse_listen_address(text);
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(at.host, ec);
  if (ec) throw std::runtime_error("listen address \"" + at.host + "\" is not a numeric address");
  return {address, at.port};
}

// The sysop's first password must not stay readable in /proc/PID/environ for the life of the
// server: unsetenv alone only drops the pointer, so the text itself is wiped first.
void forget_password_variable() {
  if (char* value = std::getenv(kSysopPasswordVariable)) {
    sodium_memzero(value, std::strlen(value));
  }
  // Called before the board starts any thread of its own.
  unsetenv(kSysopPasswordVariable);  // NOLINT(concurrency-mt-unsafe)
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  const std::string a = e.address().to_string();
  return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

void report_setup(const SetupResult& setup, const std::filesystem::path& data_dir,
                  TwoFactorRule rule) {
  if (setup.marked) {
    std::printf("bbshost: %s holds accounts from before the set-up mark: marked as set up\n",
                data_dir.c_str());
  }
  if (setup.made_classes) std::printf("bbshost: made the classes Member, Guest and Sysop\n");
  if (setup.made_sysop) {
    if (!setup.generated_password.empty()) {
      std::printf(
          "bbshost: made the sysop account %s with the password  %s\n"
          "bbshost: (shown only this once; change it with: bbshost account passwd %s)\n",
          kSysopUserid, setup.generated_password.c_str(), kSysopUserid);
    } else {
      std::printf("bbshost: made the sysop account %s with the password given\n", kSysopUserid);
    }
    if (rule == TwoFactorRule::kSysop) {
      std::printf(
          "bbshost: %s turns on two-factor log-on (a code from an authenticator app) at the first "
          "logon, before any sysop function\n",
          kSysopUserid);
    }
  }
}

ControlAnswer advance_clock(asio::io_context& io, const std::string& milliseconds) {
  long long ms = 0;
  const auto [end, ec] =
      std::from_chars(milliseconds.data(), milliseconds.data() + milliseconds.size(), ms);
  if (ec != std::errc() || end != milliseconds.data() + milliseconds.size() || ms < 0) {
    return {2, "", "bbshost: advance-clock takes a number of milliseconds\n"};
  }
  advance_board_clock(io, std::chrono::milliseconds(ms));
  return {0, "", ""};
}

// Holds the host thread, as a long call would, until the file `released` exists (at most a
// minute): for tests of what never waits for the host.
ControlAnswer hold_host(const std::filesystem::path& released) {
  const int changes = inotify_init1(IN_CLOEXEC);
  if (changes < 0) return {1, "", "bbshost: hold-host: no inotify\n"};
  inotify_add_watch(changes, released.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
  log_event(LogPriority::kNotice, "holding the host thread until " + released.string() + " exists");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  while (!std::filesystem::exists(released, ec) && std::chrono::steady_clock::now() < until) {
    pollfd fd{changes, POLLIN, 0};
    if (poll(&fd, 1, 1000) > 0) {
      char events[4096];
      (void)read(changes, events, sizeof events);
    }
  }
  close(changes);
  return {0, "", ""};
}

// A call made for no user failed: a restart redoes it, unless the database said it is damaged,
// which no restart mends.
int stopped_by_storage(const Host& host) {
  if (host.met_damage()) {
    std::fprintf(stderr,
                 "bbshost: stopped because the database is damaged; the files are as before the "
                 "failed call. Run `bbshost check`, and restore bbshost.db from a backup "
                 "(exit status %d)\n",
                 kExitNeedsSysop);
    return kExitNeedsSysop;
  }
  std::fprintf(stderr,
               "bbshost: stopped because storage failed; the files are as before the failed "
               "call, and a restart redoes its work (exit status %d)\n",
               kExitStorageFailed);
  return kExitStorageFailed;
}

// The exit status of a start or a run that `e` ended: 75 only when a restart can succeed.
int status_of(const std::exception& e) {
  const auto* host_error = dynamic_cast<const HostError*>(&e);
  if (host_error != nullptr && host_error->passing()) {
    std::fprintf(stderr, "bbshost: a restart can succeed once that has passed (exit status %d)\n",
                 kExitStorageFailed);
    return kExitStorageFailed;
  }
  return kExitNeedsSysop;
}

// Everything after the host is open: set-up, listening, the modules, the loop.
int run_board(const ServeOptions& options, asio::io_context& io, Board& board, Host& host,
              const std::optional<std::string>& password) {
  const std::filesystem::path config_path = options.data_dir / kConfigFileName;
  if (!std::filesystem::exists(config_path)) {
    write_default_config(config_path);
    std::filesystem::permissions(
        config_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
    std::printf("bbshost: wrote the configuration %s\n", config_path.c_str());
  }
  ServerConfig config = read_server_config(config_path);
  host.set_audit_stall_seconds(std::int64_t{config.audit_stall_minutes} * 60);
  report_setup(set_up_data_dir(host, config, password), options.data_dir, config.two_factor);

  const std::string telnet_at = options.listen ? *options.listen : config.telnet_listen;
  const std::string ssh_at = options.ssh_listen ? *options.ssh_listen : config.ssh_listen;
  const std::vector<std::string> modules = config.modules;
  const std::string web_at = options.web_listen ? *options.web_listen : config.web_listen;
  WebSettings web_settings;
  web_settings.root = options.web_root.empty() ? default_web_root() : options.web_root;
  web_settings.tls_certificate = config.web_tls_certificate;
  web_settings.tls_key = config.web_tls_key;
  web_settings.plain_remote = config.web_plain_remote;
  web_settings.session_idle_minutes = config.web_session_idle_minutes;
  if (!config.web_hosts.empty()) {
    web_settings.hosts = config.web_hosts;
  } else if (!web_at.empty()) {
    web_settings.hosts = default_web_hosts(parse_listen_address(web_at).host);
  }
  web_settings.limits.idle = std::chrono::seconds(config.web_idle_seconds);
  web_settings.limits.request_time = std::chrono::seconds(config.web_request_seconds);
  web_settings.trusted_proxies = config.trusted_proxies;
  web_settings.forwarded_header = config.web_forwarded_header;
  std::error_code no_exe;
  web_settings.command = options.command.empty()
                             ? std::filesystem::read_symlink("/proc/self/exe", no_exe)
                             : options.command;
  web_settings.data_dir = std::filesystem::absolute(options.data_dir);
  web_settings.module_dir = std::filesystem::absolute(host.config().module_dir);
  board.attach(host, std::move(config));
  // The account page's vacation line is read beside the board, as the dashboard's views are.
  auto vacations = std::make_shared<ViewReader>(std::filesystem::absolute(options.data_dir));
  board.set_vacation_line([vacations](const std::string& userid, PackedDate today) {
    try {
      return vacation_line(*vacations, userid, today);
    } catch (const std::exception& e) {
      log_event(LogPriority::kWarning, std::string("account page: ") + e.what());
      return std::string("cannot be read just now");
    }
  });
  std::optional<asio::ip::tcp::endpoint> bound;
  if (!telnet_at.empty()) bound = board.listen(endpoint_of(telnet_at));
  // Destroyed before the board, ending every SSH session still open.
  std::optional<SshServer> ssh;
  std::optional<asio::ip::tcp::endpoint> ssh_bound;
  if (!ssh_at.empty()) {
    const SshHostKey key = load_or_make_host_key(options.data_dir);
    if (key.made) std::printf("bbshost: made the SSH host key %s\n", key.path.c_str());
    std::printf("bbshost: SSH host key fingerprint %s\n", key.fingerprint.c_str());
    ssh.emplace(io, board, key);
    ssh_bound = ssh->listen(endpoint_of(ssh_at));
    board.add_on_stopping([&ssh] { ssh->close(); });
  }
  for (const std::string& m : modules) {
    host.load_module(m);
    // A module's start-up that could not be saved: serving it would run ahead of its files.
    if (host.failed()) return stopped_by_storage(host);
    log_event(
        LogPriority::kInfo,
        fmt::format("loaded module {} ({})", host.module_display_name(host.module_count() - 1), m));
  }
  // Made once, on a board that has none yet. Without them the views answer all the same, only
  // slower: the board serves on.
  try {
    keep_view_indexes(host);
  } catch (const HostError& e) {
    log_event(LogPriority::kWarning, std::string("the views' indexes cannot be made: ") + e.what());
  }

  // The sysop's commands reach the running board here; the socket goes when the board stops.
  std::optional<ControlServer> control;
  if (options.control) {
    try {
      control.emplace(
          io, options.data_dir / kControlSocketName, board, &board.descriptors(),
          [&](const ControlRequest& request, BoardControl& live) -> ControlAnswer {
            // Once stopping, the modules are gone: no command could run whole.
            if (board.stopping() || host.failed()) {
              return {1, "",
                      "bbshost: the board is stopping; run the command again "
                      "once it has stopped\n"};
            }
            if (options.test_clock && request.args.size() == 2 &&
                request.args[0] == "advance-clock") {
              return advance_clock(io, request.args[1]);
            }
            if (options.test_clock && request.args.size() == 2 && request.args[0] == "hold-host") {
              return hold_host(request.args[1]);
            }
            return options.control(request, live);
          });
    } catch (const std::exception& e) {
      // The callers can be served all the same; the sysop's changes wait for a stop.
      log_event(LogPriority::kWarning,
                fmt::format("no control socket ({}): the sysop's commands that change something "
                            "refuse while the board runs",
                            e.what()));
    }
  }

  // The dashboard's changes take the control socket's path.
  std::optional<WebServer> web;
  std::optional<asio::ip::tcp::endpoint> web_bound;
  if (!web_at.empty()) {
    web.emplace(io, board, web_settings,
                [&](const ControlRequest& request, BoardControl& live) -> ControlAnswer {
                  if (board.stopping() || host.failed()) {
                    return {1, "", "bbshost: the board is stopping\n"};
                  }
                  if (!options.control) return {1, "", "bbshost: this board takes no commands\n"};
                  return options.control(request, live);
                });
    try {
      web_bound = web->listen(endpoint_of(web_at));
      board.add_on_stopping([&web] { web->close(); });
    } catch (const std::system_error& e) {
      // The callers of telnet and SSH can be served all the same.
      log_event(LogPriority::kWarning,
                fmt::format("no web pages: cannot listen at {}: {}", web_at, e.what()));
      web.reset();
    }
  }

  if (bound) {
    std::printf("bbshost: serving %zu module(s) on %s; connect with: telnet %s %u\n",
                host.module_count(), endpoint_text(*bound).c_str(),
                bound->address().to_string().c_str(), static_cast<unsigned>(bound->port()));
  }
  if (ssh_bound) {
    std::printf("bbshost: SSH on %s; connect with: ssh -p %u USERID@%s\n",
                endpoint_text(*ssh_bound).c_str(), static_cast<unsigned>(ssh_bound->port()),
                ssh_bound->address().to_string().c_str());
  }
  if (web_bound) {
    const std::string base =
        fmt::format("{}://{}/", web->tls() ? "https" : "http", endpoint_text(*web_bound));
    std::printf("bbshost: web pages at %s (the dashboard) and %sterminal (the terminal page)\n",
                base.c_str(), base.c_str());
  }
  std::fflush(stdout);
  ServiceNotifier notifier(io);
  board.add_on_stopping([&] {
    notifier.stopping();
    if (control) control->close();
  });
  notifier.ready(bound ? "serving on " + endpoint_text(*bound) : std::string("serving"));
  board.start();
  io.run();
  // Everyone's logoff and the modules' shutdown may still wait behind a long call.
  board.finish();
  log_event(LogPriority::kNotice, "stopped");
  if (board.exit_status() == kExitStorageFailed) return stopped_by_storage(host);
  return board.exit_status();
}

int run(const ServeOptions& options) {
  const std::filesystem::path module_dir =
      options.module_dir.empty() ? default_module_dir() : options.module_dir;
  const std::optional<std::string> password = sysop_password_source(options.sysop_password_file);
  forget_password_variable();
  // The data directory holds the password hashes: the owner's alone from the start.
  if (std::filesystem::create_directories(options.data_dir)) {
    std::filesystem::permissions(options.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }

  // Every line, the HTTP connections and the files take a descriptor each: as many as allowed.
  const std::uint64_t descriptors = raise_descriptor_limit();
  log_event(LogPriority::kInfo, fmt::format("open files allowed: {}", descriptors));
  asio::io_context io;
  SystemClock clock;
  BoardTimings timings;
  timings.max_queued_output = options.max_queued_output;
  timings.host_awake = HostThread::awake_time_here();
  Board board(io, timings);
  HostConfig host_config;
  host_config.data_dir = options.data_dir;
  host_config.module_dir = module_dir;
  host_config.clock = &clock;
  host_config.events = &board;
  host_config.exclusive = true;  // sysop commands that write refuse while the board runs
  host_config.vfs = options.vfs;
  Host host(host_config);
  try {
    return run_board(options, io, board, host, password);
  } catch (const std::exception& e) {
    board.finish();  // no call of the host outlives it
    std::fprintf(stderr, "bbshost: %s\n", e.what());
    if (host.failed()) return stopped_by_storage(host);
    return status_of(e);
  }
}

}  // namespace

int serve(const ServeOptions& options) {
  try {
    return run(options);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "bbshost: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: %s\n", e.what());
    return status_of(e);
  }
  return kExitNeedsSysop;
}

}  // namespace bbs
