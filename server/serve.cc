#include "server/serve.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include "host/runtime.h"
#include "server/board.h"
#include "server/config.h"
#include "server/setup.h"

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

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  const std::string a = e.address().to_string();
  return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

void report_setup(const SetupResult& setup, const std::filesystem::path& data_dir) {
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
  }
}

int stopped_by_storage() {
  std::fprintf(stderr,
               "bbshost: stopped because storage failed; the files are as before the failed "
               "call, and a restart redoes its work (exit status %d)\n",
               kExitStorageFailed);
  return kExitStorageFailed;
}

// Everything after the host is open: set-up, listening, the modules, the loop.
int run_board(const ServeOptions& options, asio::io_context& io, Board& board, Host& host,
              const std::optional<std::string>& password) {
  const std::filesystem::path config_path = options.data_dir / kConfigFileName;
  if (!std::filesystem::exists(config_path)) {
    write_default_config(config_path);
    std::printf("bbshost: wrote the configuration %s\n", config_path.c_str());
  }
  ServerConfig config = read_server_config(config_path);
  report_setup(set_up_data_dir(host, config, password), options.data_dir);

  const ListenAddress at =
      parse_listen_address(options.listen.empty() ? config.listen : options.listen);
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(at.host, ec);
  if (ec) throw std::runtime_error("listen address \"" + at.host + "\" is not a numeric address");
  const std::vector<std::string> modules = config.modules;
  board.attach(host, std::move(config));
  const asio::ip::tcp::endpoint bound = board.listen({address, at.port});
  for (const std::string& m : modules) {
    host.load_module(m);
    // A module's start-up that could not be saved: serving it would run ahead of its files.
    if (host.failed()) return stopped_by_storage();
  }

  std::printf("bbshost: serving %zu module(s) on %s; connect with: telnet %s %u\n",
              host.module_count(), endpoint_text(bound).c_str(),
              bound.address().to_string().c_str(), static_cast<unsigned>(bound.port()));
  std::fflush(stdout);
  board.start();
  io.run();
  std::printf("bbshost: stopped\n");
  std::fflush(stdout);
  if (board.exit_status() == kExitStorageFailed) return stopped_by_storage();
  return board.exit_status();
}

int run(const ServeOptions& options) {
  const std::filesystem::path module_dir =
      options.module_dir.empty() ? default_module_dir() : options.module_dir;
  const std::optional<std::string> password = sysop_password_source(options.sysop_password_file);
  std::filesystem::create_directories(options.data_dir);

  asio::io_context io;
  SystemClock clock;
  Board board(io);
  HostConfig host_config;
  host_config.data_dir = options.data_dir;
  host_config.module_dir = module_dir;
  host_config.clock = &clock;
  host_config.events = &board;
  host_config.exclusive = true;  // sysop commands that write refuse while the board runs
  Host host(host_config);
  try {
    return run_board(options, io, board, host, password);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: %s\n", e.what());
    if (host.failed()) return stopped_by_storage();
  }
  return 1;
}

}  // namespace

int serve(const ServeOptions& options) {
  try {
    return run(options);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "bbshost: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: %s\n", e.what());
  }
  return 1;
}

}  // namespace bbs
