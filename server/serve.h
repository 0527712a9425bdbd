// serve.h: the telnet front end of the host.
#ifndef BBSHOST_SERVER_SERVE_H_
#define BBSHOST_SERVER_SERVE_H_

#include <filesystem>
#include <optional>
#include <string>

namespace bbs {

struct ServeOptions {
  std::filesystem::path data_dir = "bbsdata";
  std::string listen;                // ADDR:PORT; empty: the configuration's, else 127.0.0.1:2323
  std::filesystem::path module_dir;  // where the modules are
  std::optional<std::filesystem::path> sysop_password_file;
};

// Serves the board until SIGINT or SIGTERM. Returns the process exit status.
int serve(const ServeOptions& options);

}  // namespace bbs

#endif  // BBSHOST_SERVER_SERVE_H_
